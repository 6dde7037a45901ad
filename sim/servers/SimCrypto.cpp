/*
 * Implements the server side of the reply cipher and the certificate look-up on top of OpenSSL's
 * EVP and X509 calls. encipher picks AES-128, AES-192 or AES-256 in CBC mode from the key's length
 * and is meant to be paired with randomIvText, whose 16 printable characters serve directly as the
 * IV bytes. The two hex encoders and the SHA-256 helper are independent of each other.
 * certificateCommonName accepts only bytes that are exactly one DER certificate, and it reports a
 * reason instead of a name when they are not.
 */
#include "sim/servers/SimCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace dodar::sim {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The key's byte count alone chooses the AES variant; any other length yields nullptr, which
// encipher turns into an empty result.
const EVP_CIPHER* cipherFor(std::size_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::string> encipher(std::string_view plain, std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  // CBC needs an IV of exactly one 16-byte AES block, whatever the key size.
  if (cipher == nullptr || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, v) != 1) return std::nullopt;
  // PKCS#7 padding adds 1 to 16 bytes, so plain + 16 always fits the output; for example, 20 plain
  // bytes become 32 cipher bytes in a buffer of 36.
  std::vector<unsigned char> out(plain.size() + 16);
  int len1 = 0;
  int len2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  // Final writes the padded last block right after the len1 bytes that Update produced, and the
  // result is the sum of both lengths.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len1 + len2));
}

std::string randomIvText() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string iv;
  // Each random byte is mapped to one of the 62 letters and digits by its remainder, so the IV is
  // 16 printable characters.
  for (unsigned char b : raw) iv += alphabet[b % alphabet.size()];
  return iv;
}

std::string hexUpper(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // The high nibble comes first, so the byte 0x3A becomes "3A".
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string out;
  static constexpr char digits[] = "0123456789abcdef";
  // SHA-256 gives len = 32, which yields 64 lower-case characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0x0F];
  }
  return out;
}

CertSubject certificateCommonName(std::string_view der, std::string_view field) {
  CertSubject out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  // d2i_X509 advances p past the bytes it parsed, and that is what lets the check below detect
  // trailing data.
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    out.error = std::string(field) + " is not a DER certificate (" + std::to_string(der.size()) + " bytes)";
    return out;
  }
  if (p != end) {
    // For example, a 1200-byte upload holding a 1100-byte certificate is rejected with "carries
    // 100 bytes after the DER certificate".
    out.error = std::string(field) + " carries " + std::to_string(end - p) + " bytes after the DER certificate";
    return out;
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Searching from -1 finds the first CN entry; any later CN entries are ignored.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    out.error = "certificate subject has no CN";
    return out;
  }
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer, which is copied into the result and then released
  // with OPENSSL_free.
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (len < 0) {
    out.error = "certificate CN is not convertible to UTF-8";
    return out;
  }
  out.commonName.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace dodar::sim
