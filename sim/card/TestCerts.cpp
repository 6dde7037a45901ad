/*
 * Creates a self-signed RSA test CA and issues two RSA-2048 certificates for a persona with
 * OpenSSL. The authentication certificate has a subject of only C and auth_cn. The signature
 * certificate carries card-face items as UTF-8 otherName entries in subjectAltName.
 * makePersonaCerts is the entry point: with an empty cache directory it builds a new CA on every
 * call. Otherwise it loads or creates card-ca.pem and card-ca.key, and reuses DER files named from
 * the persona id and an FNV-1a hash of its identity fields. Failures caught by check become
 * std::runtime_error.
 */
#include "sim/card/TestCerts.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace dodar::sim {
namespace {

// Deleters that let std::unique_ptr release OpenSSL objects with their matching free function, so
// an exception thrown by check between creation and return still releases them.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct FileClose { void operator()(FILE* f) const { std::fclose(f); } };
struct NamesFree { void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The message names only the failed step, e.g. "OpenSSL: extension", and nothing from the OpenSSL
// error queue.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// Each call gives a new 2048-bit RSA key pair, so the CA and every issued certificate have keys of
// their own.
Pkey newKey() {
  Pkey key(EVP_RSA_gen(2048));
  check(key != nullptr, "RSA key generation");
  return key;
}

// Adds the entry as UTF-8 with an explicit byte length, so non-ASCII text keeps its bytes; loc -1
// appends, so call order is subject order.
void addName(X509_NAME* name, const char* field, const std::string& value) {
  check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) == 1,
        "subject entry");
}

// The context names the issuer certificate, which keyid:always in authorityKeyIdentifier reads for
// the issuer's subject key identifier, and the subject certificate, which the "hash" form of
// subjectKeyIdentifier needs. X509_add_ext stores its own copy, so the local extension is freed.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* subjectKey, X509_NAME* subject, X509* issuerCert, X509_NAME* issuerName) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field is zero-based: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  // At most 63 random bits keep the serial positive and no longer than 8 bytes in DER.
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Valid from one day before issue until 5 × 365 days after (157,680,000 seconds), so a verifier
  // whose clock is slightly behind still accepts a new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 5L * 365 * 24 * 3600);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuerName);
  X509_set_pubkey(cert.get(), subjectKey);
  (void)issuerCert;
  return cert;
}

// Two-pass encoding: the first call with a null pointer returns only the length, and the second
// writes into the sized buffer and advances p.
Bytes der(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  check(n > 0, "i2d_X509");
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// Writes through a temporary file and a rename, so parallel test processes never see half a file.
void writeAtomically(const std::filesystem::path& path, const std::string& content) {
  // The process id in the temporary name keeps two processes from sharing one temporary; whichever
  // rename comes last leaves a complete file.
  const auto tmp = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::filesystem::rename(tmp, path);
}

// Gives no value only when the file cannot be opened; an existing empty file yields an empty
// string, which callers check separately.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Ca {
  Pkey key;
  Cert cert;
};

// Self-signed: subject and issuer are one name, the extension context uses the certificate as its
// own issuer, and its own key signs it. The subject key identifier added here is what issued
// certificates reference through keyid:always.
Ca makeCa() {
  Ca ca{newKey(), nullptr};
  X509_NAME* name = X509_NAME_new();
  addName(name, "C", "JP");
  addName(name, "O", "Dodar Test");
  addName(name, "CN", "DODAR TEST JPKI CA");
  ca.cert = newCert(ca.key.get(), name, nullptr, name);
  addExt(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) > 0, "CA signature");
  // The certificate keeps its own copies of the name, so the local one can be freed.
  X509_NAME_free(name);
  return ca;
}

// The data pointer refers into the memory BIO's buffer, so it is copied into the string before
// BIO_free.
std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is stored as plain PEM, which loadCa reads back without a
  // password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Both files must exist and both must parse; otherwise there is no value, and the caller makes and
// writes a new CA.
std::optional<Ca> loadCa(const std::filesystem::path& dir) {
  auto certPem = readFile(dir / "card-ca.pem");
  auto keyPem = readFile(dir / "card-ca.key");
  if (!certPem || !keyPem) return std::nullopt;
  BIO* cb = BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size()));
  BIO* kb = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
  Ca ca{Pkey(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr)), Cert(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr))};
  BIO_free(cb);
  BIO_free(kb);
  if (!ca.key || !ca.cert) return std::nullopt;
  return ca;
}

// OBJ_txt2obj with 1 accepts only the dotted numeric OID form. The text and type pass into the
// general name, and the push hands that to names.
void addOtherName(GENERAL_NAMES* names, const char* oid, const std::string& value) {
  ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
  ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
  ASN1_TYPE* type = ASN1_TYPE_new();
  ASN1_TYPE_set(type, V_ASN1_UTF8STRING, text);
  GENERAL_NAME* gn = GENERAL_NAME_new();
  check(GENERAL_NAME_set0_othername(gn, OBJ_txt2obj(oid, 1), type) == 1, "otherName");
  sk_GENERAL_NAME_push(names, gn);
}

// Key usage is digitalSignature and extended usage is clientAuth. The new private key is dropped
// on return, and only the DER certificate leaves.
Bytes issueAuth(const Persona& p, Ca& ca) {
  Pkey key = newKey();
  X509_NAME* name = X509_NAME_new();
  addName(name, "C", "JP");
  addName(name, "CN", p.auth_cn);
  Cert cert = newCert(key.get(), name, ca.cert.get(), X509_get_subject_name(ca.cert.get()));
  X509_NAME_free(name);
  addExt(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
  addExt(cert.get(), ca.cert.get(), NID_ext_key_usage, "clientAuth");
  addExt(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca.key.get(), EVP_sha256()) > 0, "auth signature");
  return der(cert.get());
}

Bytes issueSign(const Persona& p, Ca& ca) {
  Pkey key = newKey();
  X509_NAME* name = X509_NAME_new();
  addName(name, "C", "JP");
  addName(name, "CN", "DODAR TEST SIGN " + p.id);
  Cert cert = newCert(key.get(), name, ca.cert.get(), X509_get_subject_name(ca.cert.get()));
  X509_NAME_free(name);
  addExt(cert.get(), ca.cert.get(), NID_key_usage, "critical,nonRepudiation");
  // GENERAL_NAMES_free releases the stack and its entries at scope exit; X509_add1_ext_i2d encodes
  // its own copy into the certificate.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  // Name, date of birth (era digit + YYYYMMDD), gender, address, alternative name, alternative
  // address: the order of a real signature certificate.
  addOtherName(names.get(), "1.2.392.200149.8.5.5.1", p.name);
  // For example, era "4" and "19900101" give "419900101".
  addOtherName(names.get(), "1.2.392.200149.8.5.5.4", p.dob_era + p.dob);
  addOtherName(names.get(), "1.2.392.200149.8.5.5.3", p.gender);
  addOtherName(names.get(), "1.2.392.200149.8.5.5.5", p.address);
  addOtherName(names.get(), "1.2.392.200149.8.5.5.2", p.name);
  addOtherName(names.get(), "1.2.392.200149.8.5.5.6", p.address);
  // Non-critical, and flags 0 append the extension; the call fails if subjectAltName is already
  // present.
  check(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, 0) == 1, "subjectAltName");
  check(X509_sign(cert.get(), ca.key.get(), EVP_sha256()) > 0, "sign signature");
  return der(cert.get());
}

// Only identity fields used in the certificates enter the hash, so editing a PIN or a retry
// counter keeps the cached files. Newlines between fields make "ab"+"c" and "a"+"bc" hash
// differently.
std::string personaHash(const Persona& p) {
  const std::string all = p.id + '\n' + p.auth_cn + '\n' + p.name + '\n' + p.address + '\n' + p.dob_era + p.dob +
                          '\n' + p.gender;
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a: stable across runs and builds
  for (unsigned char c : all) h = (h ^ c) * 1099511628211ULL;
  char buf[17];
  // Gives 16 lower-case hex digits with zero padding, e.g. h = 0x1f gives "000000000000001f".
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

PersonaCerts makePersonaCerts(const Persona& persona, const std::string& cacheDir) {
  namespace fs = std::filesystem;
  // Without a cache, every call makes a new CA and new certificates and writes nothing.
  if (cacheDir.empty()) {
    Ca ca = makeCa();
    return PersonaCerts{issueAuth(persona, ca), issueSign(persona, ca)};
  }
  const fs::path dir(cacheDir);
  fs::create_directories(dir);
  // The stem is, e.g., "p01-" followed by the 16-digit hash, so an edited persona never picks up
  // old files.
  const std::string stem = persona.id + "-" + personaHash(persona);
  bool freshCa = false;
  std::optional<Ca> ca = loadCa(dir);
  // A new CA makes every cached certificate stale, since those were signed with the previous key,
  // so freshCa forces reissue.
  if (!ca) {
    ca = makeCa();
    writeAtomically(dir / "card-ca.key", pemOf(ca->key.get()));
    writeAtomically(dir / "card-ca.pem", pemOf(ca->cert.get()));
    freshCa = true;
  }
  if (!freshCa) {
    auto auth = readFile(dir / (stem + "-auth.der"));
    auto sign = readFile(dir / (stem + "-sign.der"));
    // Empty files count as missing, so a truncated cache entry is issued again.
    if (auth && sign && !auth->empty() && !sign->empty())
      return PersonaCerts{Bytes(auth->begin(), auth->end()), Bytes(sign->begin(), sign->end())};
  }
  PersonaCerts certs{issueAuth(persona, *ca), issueSign(persona, *ca)};
  writeAtomically(dir / (stem + "-auth.der"), std::string(certs.auth.begin(), certs.auth.end()));
  writeAtomically(dir / (stem + "-sign.der"), std::string(certs.sign.begin(), certs.sign.end()));
  return certs;
}

}  // namespace dodar::sim
