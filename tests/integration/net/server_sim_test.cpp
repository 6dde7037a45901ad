// The server simulator itself: it must accept exactly the client's request layout, reject every
// deviation loudly, and produce each broken reply the sign-in tests rely on.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/Deployment.h"
#include "tests/support/Process.h"
#include "tests/support/ServerAddresses.h"
#include "sim/servers/ServerSim.h"
#include "tests/support/TestCertificate.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;
using sim::ServerKind;

// This is the exact Content-Type the simulator accepts. Both the charset parameter and the
// unquoted boundary are required, as the first two deviation cases show.
constexpr const char* kType = "multipart/form-data; charset=UTF-8; boundary=*****";

// One multipart field. isFile adds a filename to the disposition line, and the simulator treats
// that as an upload; the same value sent without it is rejected as a text part.
struct Part {
  std::string name;
  std::string value;
  bool isFile = false;
};

// Builds a body in the client's layout. Each part is a delimiter line, one Content-Disposition
// line ending in ';' for text or '; filename=cert.txt' for a file, a blank line, the value and
// CRLF; the closing delimiter with a final CRLF ends the body. For example, {{"tid","X"}} gives
// '--*****', the line 'Content-Disposition: form-data; name="tid";', an empty line, 'X' and
// '--*****--', each ended by CRLF. No part header is ever written, and the filename is never
// quoted.
std::string body(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--*****\r\n";
    b += "Content-Disposition: form-data; name=\"" + p.name + "\"" + (p.isFile ? "; filename=cert.txt" : ";") +
         "\r\n\r\n";
    b += p.value + "\r\n";
  }
  return b + "--*****--\r\n";
}

// Fields are in the order system_cd, api_key, hash, inforequest. The deviation cases edit this
// text with find-and-replace, so each fragment they replace must occur in it.
std::string confirmBody(const std::string& hash) {
  return body({{"system_cd", "5919"}, {"api_key", "Qm9IjV0hEa0WtS0sUn5L"}, {"hash", hash}, {"inforequest", "2"}});
}

// Copies the bytes one for one, so a DER certificate can travel as a part value unchanged.
std::string asString(const Bytes& b) { return {b.begin(), b.end()}; }

// The client's cipher written out here with OpenSSL, not taken from the product or the
// simulator: AES-128-CBC with PKCS#7 padding over upper-case hex, key and IV used as text bytes.
// No value when the hex or the padding is wrong.
std::optional<std::string> decipherAes128Cbc(const std::string& hex, const std::string& key, const std::string& iv) {
  // AES-128 needs a 16-byte key and a 16-byte IV, and hex needs whole pairs. Any other length
  // gives no value before OpenSSL is called.
  if (hex.size() % 2 != 0 || key.size() != 16 || iv.size() != 16) return std::nullopt;
  std::vector<unsigned char> in;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    // Reads the pair at i as up to two hex digits. When sscanf can read none, the whole value is
    // rejected; it also accepts lower case, which is why the confirmation test checks the
    // upper-case alphabet itself.
    if (std::sscanf(hex.c_str() + i, "%2X", &value) != 1) return std::nullopt;
    in.push_back(static_cast<unsigned char>(value));
  }
  // The context is freed by EVP_CIPHER_CTX_free on every return, including the early nullopt
  // below.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // OpenSSL wants room for the input plus one block when decrypting, hence the 16 spare bytes.
  std::vector<unsigned char> out(in.size() + 16);
  int n1 = 0;
  int n2 = 0;
  // Any failing step gives no value. This includes DecryptFinal_ex rejecting PKCS#7 padding, which
  // is where a wrong key or IV mostly shows.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
    return std::nullopt;
  // The plaintext is n1 bytes from Update plus n2 bytes from Final. For two blocks ending in four
  // padding bytes, Update returns 16 because it holds back the last block, and Final returns 12:
  // 28 bytes in all.
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n1 + n2));
}

// code is curl's transfer result and status is the HTTP status, which stays 0 when none arrived.
// body keeps whatever was received, even when the transfer failed.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// One request to one simulated server. The kind picks the port and the default host. The defaults
// are the client's content type, POST, the deployment host and a 20-second timeout.
struct Call {
  Call(ServerKind s, std::string p, std::string b, std::string type = kType, std::string m = "POST", std::string h = "",
       long timeout = 20000)
      : server(s), path(std::move(p)), body(std::move(b)), contentType(std::move(type)), method(std::move(m)),
        host(std::move(h)), timeoutMs(timeout) {}
  ServerKind server;
  std::string path;
  std::string body;
  std::string contentType;
  std::string method;
  std::string host;  // empty: the server's deployment host
  long timeoutMs;
};

// These deleters release the curl handle and header lists on every way out of send and the tests.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl's write callback appends size*n bytes to the std::string given as WRITEDATA. It returns
// that count because any other return makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Maps each server kind to its deployment host name. The trailing empty string is reached only by
// a value outside the three enumerators.
const char* hostOf(ServerKind kind) {
  switch (kind) {
    case ServerKind::Rurez: return deployment::kVemraHost;
    case ServerKind::Dodar: return deployment::kNorlHost;
    case ServerKind::Boshi: return deployment::kBoshiHost;
  }
  return "";
}

Reply send(const sim::ServerSim& server, const Call& call, CURL* reuse = nullptr) {
  std::unique_ptr<CURL, CurlFree> own;
  CURL* curl = reuse;
  if (curl == nullptr) {
    own.reset(curl_easy_init());
    curl = own.get();
  }
  std::string host = call.host.empty() ? hostOf(call.server) : call.host;
  std::string url = "https://" + host + "/" + call.path;
  std::string connectTo = host + ":443:127.0.0.1:" + std::to_string(server.port(call.server));
  std::unique_ptr<curl_slist, SlistFree> connect(curl_slist_append(nullptr, connectTo.c_str()));
  std::string typeHeader = "Content-Type: " + call.contentType;
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, typeHeader.c_str()));
  // The empty "Expect:" header stops curl from sending Expect: 100-continue for larger bodies, so
  // the body follows the headers at once.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  Reply r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect.get());
  // The server's certificate is verified against the test CA file. A server with another
  // certificate fails before any request is sent.
  curl_easy_setopt(curl, CURLOPT_CAINFO, DODAR_TESTPKI_DIR "/ca.pem");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  // Only POST sets the Content-Type header and a body. Any other method goes out as a plain GET
  // with neither.
  if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // An explicit size sends bodies holding NUL or other raw bytes, such as DER certificates,
    // whole instead of stopping at the first NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  // The status is read even when perform failed, so a fault that cuts the reply short still
  // reports whatever status arrived.
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

// Every test builds its own simulator with default options and a DER authentication certificate.
// The first test shows that the simulator maps this certificate to a registered participant.
class ServerSimTest : public ::testing::Test {
 protected:
  sim::ServerSim server{sim::ServerSimOptions{}};
  std::string cert = asString(makeAuthCertificate("DODAR TEST SATO-HANAKO"));

  // The certificate goes as the file part certfile, after system_cd and api_key, in the order the
  // simulator checks.
  std::string uploadBody(const std::string& certBytes) {
    return body({{"system_cd", "5919"}, {"api_key", "Qm9IjV0hEa0WtS0sUn5L"}, {"certfile", certBytes, true}});
  }
};

TEST_F(ServerSimTest, AcceptsTheClientLayoutAndAnswersFromTheFixture) {
  Reply r = send(server, {ServerKind::Rurez, endpoint::kCertificateAuthentication, uploadBody(cert)});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  auto reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply, (nlohmann::json{{"result", "00"}, {"Hash", "a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b"}}));

  // One record entry per request, in arrival order. The participant comes from the certificate's
  // common name without its "DODAR TEST " prefix, and fields keep their order and exact bytes.
  auto record = server.record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_TRUE(record[0].accepted()) << record[0].error;
  EXPECT_EQ(record[0].participant, "SATO-HANAKO");
  EXPECT_EQ(record[0].fieldNames(), (std::vector<std::string>{"system_cd", "api_key", "certfile"}));
  EXPECT_EQ(record[0].field("certfile"), cert);

  // A certificate nobody registered: the server answers "02" (not registered).
  r = send(server, {ServerKind::Rurez, endpoint::kCertificateAuthentication,
                    uploadBody(asString(makeAuthCertificate("DODAR TEST NOBODY")))});
  EXPECT_EQ(nlohmann::json::parse(r.body).at("result"), "02");
}

TEST_F(ServerSimTest, RejectsEveryDeviationFromTheLayoutLoudly) {
  const std::string good = confirmBody("a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b");
  // Replaces the first occurrence of from in the good body. from must occur, since find's npos
  // would make replace throw out_of_range.
  auto replace = [&](std::string from, std::string to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    const char* what;
    Call call;
    long status;
    const char* reason;
  };
  // Each case changes one thing in an otherwise valid request. It names the expected status and a
  // fragment of the simulator's error text, so the check is on the reason and not the full
  // wording.
  const std::vector<Case> cases = {
      {"no charset", {ServerKind::Rurez, endpoint::kAuthConfirm, good, "multipart/form-data; boundary=*****"}, 400,
       "Content-Type"},
      {"quoted boundary", {ServerKind::Rurez, endpoint::kAuthConfirm, good, "multipart/form-data; charset=UTF-8; boundary=\"*****\""},
       400, "Content-Type"},
      {"no semicolon after a name",
       {ServerKind::Rurez, endpoint::kAuthConfirm, replace("name=\"hash\";", "name=\"hash\"")}, 400, "disposition line"},
      {"a part header", {ServerKind::Rurez, endpoint::kAuthConfirm, replace("name=\"hash\";\r\n", "name=\"hash\";\r\nContent-Type: text/plain\r\n")},
       400, "blank line"},
      {"fields out of order",
       {ServerKind::Rurez, endpoint::kAuthConfirm,
        body({{"system_cd", "5919"}, {"api_key", "Qm9IjV0hEa0WtS0sUn5L"}, {"inforequest", "2"}, {"hash", "x"}})},
       400, "instead of system_cd,api_key,hash,inforequest"},
      {"a field missing",
       {ServerKind::Rurez, endpoint::kAuthConfirm, body({{"system_cd", "5919"}, {"api_key", "Qm9IjV0hEa0WtS0sUn5L"}, {"hash", "x"}})},
       400, "fields"},
      {"bytes after the end", {ServerKind::Rurez, endpoint::kAuthConfirm, good + "\r\n"}, 400, "after the closing delimiter"},
      {"no closing delimiter", {ServerKind::Rurez, endpoint::kAuthConfirm, good.substr(0, good.size() - 4)}, 400, "delimiter"},
      {"wrong api key", {ServerKind::Rurez, endpoint::kAuthConfirm, replace("Qm9IjV0hEa0WtS0sUn5L", "Qm8BiM5bFj3EjB7mGg9V")}, 400,
       "api_key"},
      {"inforequest not 2", {ServerKind::Rurez, endpoint::kAuthConfirm, replace("\r\n\r\n2\r\n", "\r\n\r\n1\r\n")}, 400,
       "inforequest"},
      {"value not UTF-8", {ServerKind::Dodar, endpoint::kCheckRegist, body({{"tid", "\x93\xFA"}})}, 400, "not UTF-8"},
      {"quoted file name",
       {ServerKind::Rurez, endpoint::kCertificateAuthentication,
        replace("name=\"hash\";\r\n\r\na3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b", "name=\"certfile\"; filename=\"cert.txt\"\r\n\r\nX")},
       400, "disposition line"},
      {"certificate with trailing bytes",
       {ServerKind::Rurez, endpoint::kCertificateAuthentication, uploadBody(cert + std::string(4, '\xFF'))}, 400,
       "after the DER certificate"},
      {"endpoint on the wrong server", {ServerKind::Dodar, endpoint::kAuthConfirm, good}, 404, "no such endpoint"},
      {"GET on an API", {ServerKind::Dodar, endpoint::kCheckRegist, "", kType, "GET"}, 405, "instead of POST"},
      {"another host name", {ServerKind::Rurez, endpoint::kAuthConfirm, good, kType, "POST", "localhost"}, 400, "Host"},
  };
  // The cases run in one simulator, so each clears the record first, which makes record[0] that
  // case's own request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRecord();
    Reply r = send(server, c.call);
    // Rejections are ordinary HTTP replies, so the transfer itself must succeed. Even a rejected
    // request is recorded, with accepted() false and an error.
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto record = server.record();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_FALSE(record[0].accepted());
    EXPECT_NE(record[0].error.find(c.reason), std::string::npos) << record[0].error;
  }
}

TEST_F(ServerSimTest, ConfirmationDeciphersWithTheClientsKeyAndCipher) {
  Reply r = send(server, {ServerKind::Rurez, endpoint::kAuthConfirm, confirmBody("a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b")});
  ASSERT_EQ(r.code, CURLE_OK);
  auto reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply.at("Result"), "00");
  // The IV comes as a 16-character string, used directly as the 16 IV bytes, the same way the key
  // is used as text.
  const std::string iv = reply.at("IV");
  EXPECT_EQ(iv.size(), 16u);
  // The three enciphered values must be upper-case hex. decipherAes128Cbc alone would also take
  // lower case.
  for (const char* key : {"EncID", "personalinfo", "extentinfo"}) {
    const std::string hex = reply.at(key);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
  }
  // Each value is deciphered with kEncKey and this reply's IV. A wrong key, IV or padding gives
  // nullopt, which fails the comparisons below.
  auto decipher = [&](const char* key) { return decipherAes128Cbc(reply.at(key).get<std::string>(), kEncKey, iv); };
  EXPECT_EQ(decipher("EncID"), std::optional<std::string>("VR1000000001"));
  auto personal = decipher("personalinfo");
  ASSERT_TRUE(personal);
  EXPECT_NE(personal->find("<commonName>佐藤 さくら</commonName>"), std::string::npos);
  // The newline and four-space indent check the plaintext's exact formatting, not only that the
  // element is present.
  EXPECT_NE(personal->find("\n    <userid>VR1000000001</userid>\n"), std::string::npos);
  auto extent = decipher("extentinfo");
  ASSERT_TRUE(extent);
  EXPECT_NE(extent->find("<extension>D0012346</extension>"), std::string::npos);

  // Every reply has its own IV.
  Reply again = send(server, {ServerKind::Rurez, endpoint::kAuthConfirm, confirmBody("a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b")});
  // A second identical request must get a different IV, so equal plaintexts do not give equal
  // ciphertexts.
  EXPECT_NE(nlohmann::json::parse(again.body).at("IV"), iv);
}

TEST_F(ServerSimTest, FaultsProduceTheBrokenRepliesTheyName) {
  struct Case {
    const char* fault;
    std::function<void(const Reply&)> check;
  };
  // Each fault is judged by what a client sees. That is an HTTP status, a body that is not valid
  // JSON, a JSON array, an oversized body, or a curl error for a connection cut or reset.
  const std::vector<Case> cases = {
      {"http500", [](const Reply& r) { EXPECT_EQ(r.status, 500); }},
      {"not_json", [](const Reply& r) { EXPECT_FALSE(nlohmann::json::accept(r.body)); }},
      {"not_utf8",
       [](const Reply& r) {
         EXPECT_FALSE(nlohmann::json::accept(r.body));
         // The body keeps the JSON shape, but the result value is bytes that are not valid UTF-8.
         // That is why accept fails above although the text otherwise parses.
         EXPECT_NE(r.body.find("\"result\":\"\x8C\x8B\x89\xCA\""), std::string::npos) << r.body;
       }},
      {"not_object", [](const Reply& r) { EXPECT_TRUE(nlohmann::json::parse(r.body).is_array()); }},
      {"truncated", [](const Reply& r) { EXPECT_FALSE(nlohmann::json::accept(r.body)); }},
      {"huge",
       [](const Reply& r) {
         // More than 1 MiB (1024*1024 = 1,048,576 bytes), yet still complete JSON with a normal
         // result.
         EXPECT_GT(r.body.size(), 1024u * 1024u);
         EXPECT_EQ(nlohmann::json::parse(r.body).at("result"), "SUCCESS");
       }},
      {"short_body", [](const Reply& r) { EXPECT_EQ(r.code, CURLE_PARTIAL_FILE); }},
      {"reset", [](const Reply& r) { EXPECT_EQ(r.code, CURLE_RECV_ERROR); }},
      {"close", [](const Reply& r) { EXPECT_EQ(r.code, CURLE_GOT_NOTHING); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    server.setScenario(endpoint::kCheckRegist, sim::scenarioFromJson({{"fault", c.fault}}));
    Reply r = send(server, {ServerKind::Dodar, endpoint::kCheckRegist, body({{"tid", "VR1000000001"}})});
    // Only the three connection faults end in a curl error. Every other fault must arrive as a
    // complete transfer, with the damage in the status or body.
    if (std::string(c.fault) != "short_body" && std::string(c.fault) != "reset" && std::string(c.fault) != "close") {
      ASSERT_EQ(r.code, CURLE_OK);
    }
    c.check(r);
  }
}

TEST_F(ServerSimTest, ScenarioSetsKeysAndExpiresAfterItsCount) {
  // set overrides result, adds error and removes id_flg, since null deletes a key. times 1 limits
  // this to one reply.
  server.setScenario(endpoint::kCheckRegist, sim::scenarioFromJson({{"set", {{"result", "NG"}, {"error", "005"}, {"id_flg", nullptr}}},
                                                               {"times", 1}}));
  auto call = Call{ServerKind::Dodar, endpoint::kCheckRegist, body({{"tid", "VR1000000001"}})};
  EXPECT_EQ(nlohmann::json::parse(send(server, call).body), (nlohmann::json{{"result", "NG"}, {"error", "005"}}));
  // The scenario is used up, so the fixture's own reply returns.
  EXPECT_EQ(nlohmann::json::parse(send(server, call).body), (nlohmann::json{{"result", "SUCCESS"}, {"id_flg", "1"}}));
  // Unknown fault names and unknown top-level keys are rejected when the scenario is parsed, not
  // when a request meets it.
  EXPECT_THROW(sim::scenarioFromJson({{"fault", "bogus"}}), std::invalid_argument);
  EXPECT_THROW(sim::scenarioFromJson({{"sett", {}}}), std::invalid_argument);
}

TEST_F(ServerSimTest, PortalPageShowsTheDecodedQueryInOrder) {
  // The query is split on '&' and at the first '=' only, so id keeps "abc=def". Percent escapes
  // are decoded, and commas stay as they are.
  Reply r = send(server, {ServerKind::Dodar,
                          "app/pc/mypage.php?id=abc=def&myname=%E4%BD%90%E8%97%A4%20%E8%8A%B1%E5%AD%90&cid=A,B&bs=1", "",
                          kType, "GET"});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<td id=\"myname\">佐藤 花子</td>"), std::string::npos) << r.body;
  auto record = server.record();
  ASSERT_EQ(record.size(), 1u);
  // Query parameters are recorded as fields in their order in the URL.
  EXPECT_EQ(record[0].fieldNames(), (std::vector<std::string>{"id", "myname", "cid", "bs"}));
  EXPECT_EQ(record[0].field("id"), "abc=def");
  EXPECT_EQ(record[0].field("cid"), "A,B");
}

// Registration ids of the fixture personas (the card simulator's certificates carry these CNs).
constexpr const char* kYamadaUserId = "RZ1000000000070";
// These ids must equal what the registration reply gives for this certificate. The linking cases
// expect a different hash or user id to fail.
constexpr const char* kYamadaHash = "38317d2a3e721c14849323d292edaf0cfd704707e1593b0dd6ac57a1cc83cf4e";
// These are the account and cohort numbers used as owner and parent in the join and parent-link
// requests.
constexpr const char* kSatoVemraid = "VR1000000001";
constexpr const char* kSatoCohortNo = "D0012345";

// A registration request in the client's field order. authfile is the only file part and comes
// last, holding the raw DER certificate.
std::vector<Part> registBody(const std::string& certBytes) {
  return {{"system_cd", "5919"},
          {"api_key", "Qm9IjV0hEa0WtS0sUn5L"},
          {"commonName", "山田　太郎"},
          {"dateOfBirth", "19800315"},
          {"gender", "1"},
          {"address", "東京都千代田区霞が関一丁目１番１号"},
          {"commonNameKana", "ヤマダ　タロウ"},
          {"mailaddress", "taro@example.jp"},
          {"authfile", certBytes, true}};
}

// Each new endpoint with the exact request the client sends.
struct ExactRequest {
  ServerKind server;
  const char* path;
  std::vector<Part> parts;
};

// One accepted request per registration and linking endpoint, each with its exact field order. The
// certificate enters only the first request. LinkParentV2 must stay last, because a later test
// takes back().
std::vector<ExactRequest> registrationRequests(const std::string& cert) {
  return {
      {ServerKind::Rurez, endpoint::kUserIDRegistEx2, registBody(cert)},
      {ServerKind::Rurez,
       endpoint::kWriteUserExtension,
       {{"system_cd", "5919"},
        {"api_key", "Qm9IjV0hEa0WtS0sUn5L"},
        {"user_id", kYamadaUserId},
        {"hash", kYamadaHash},
        {"extension1", "VAV100001"},
        {"extension2", "taro@example.jp"},
        {"extension3", "0312345678"},
        {"extension4", "ヤマダ　タロウ"}}},
      {ServerKind::Rurez,
       endpoint::kUserIDJoin,
       {{"system_cd", "5919"},
        {"api_key", "Qm9IjV0hEa0WtS0sUn5L"},
        {"link_flg", "1"},
        {"user_id", kSatoVemraid},
        {"combine_user_id", kYamadaUserId}}},
      {ServerKind::Dodar, endpoint::kCheckCohortV2, {{"cohort_no", "VAV100001"}, {"birth_ym", "19800315"}, {"linkflg", "0"}}},
      {ServerKind::Dodar,
       endpoint::kLinkCohortNo,
       {{"cohort_no", "VAV100001"},
        {"user_id", kYamadaUserId},
        {"mail_address", ""},
        {"hash", kYamadaHash},
        {"name", "佐藤 さくら"},
        {"gender", "1"}}},
      {ServerKind::Dodar,
       endpoint::kLinkCohortNoV2,
       {{"cohort_no", "VAV100001"},
        {"user_id", kYamadaUserId},
        {"mail_address", "taro@example.jp"},
        {"hash", kYamadaHash},
        {"name", "山田　太郎"},
        {"gender", "1"},
        {"tel", "0312345678"}}},
      {ServerKind::Dodar, endpoint::kCheckKiyaku, {{"cohort_no", "VAV100001"}}},
      {ServerKind::Dodar,
       endpoint::kLinkParentV2,
       {{"cohortno", kSatoCohortNo},
        {"cohortno_chd", "VAV100001"},
        {"tid", kYamadaUserId},
        {"pid", kSatoVemraid},
        {"hash", kYamadaHash}}},
  };
}

TEST_F(ServerSimTest, RegistrationEndpointsTakeExactlyTheClientsFieldsInOrder) {
  const std::string yamada = asString(makeAuthCertificate("DODAR TEST YAMADA-TARO"));
  for (const auto& request : registrationRequests(yamada)) {
    SCOPED_TRACE(request.path);
    auto dropped = request.parts;
    // Removes the middle part at index size/2, for example the fifth of the nine registration
    // fields. For the one-field terms request it removes the only part, which leaves a body with
    // no parts.
    dropped.erase(dropped.begin() + static_cast<long>(dropped.size() / 2));
    auto extra = request.parts;
    extra.push_back({"extra", "1"});
    auto renamed = request.parts;
    // Appending '_' to the last field's name keeps the count and order, so only the name is wrong.
    renamed.back().name += "_";
    struct Case {
      const char* what;
      std::vector<Part> parts;
    };
    std::vector<Case> deviations = {{"a field missing", dropped}, {"a field added", extra}, {"a field renamed", renamed}};
    // Swapping needs two fields, so the one-field request gets no swapped case.
    if (request.parts.size() > 1) {
      auto swapped = request.parts;
      std::swap(swapped[0], swapped[1]);
      deviations.push_back({"two fields swapped", swapped});
    }

    server.clearRecord();
    // The exact request must still be accepted before its deviations are sent. Otherwise a 400
    // below could come from the request itself.
    Reply good = send(server, {request.server, request.path, body(request.parts)});
    ASSERT_EQ(good.code, CURLE_OK);
    EXPECT_EQ(good.status, 200) << good.body;
    for (const auto& d : deviations) {
      SCOPED_TRACE(d.what);
      Reply r = send(server, {request.server, request.path, body(d.parts)});
      ASSERT_EQ(r.code, CURLE_OK);
      EXPECT_EQ(r.status, 400) << r.body;
    }
    auto record = server.record();
    // One entry for the accepted request plus one per deviation, all recorded since the clear
    // above.
    ASSERT_EQ(record.size(), 1 + deviations.size());
    EXPECT_TRUE(record[0].accepted()) << record[0].error;
    EXPECT_FALSE(record[0].participant.empty());
    for (std::size_t i = 1; i < record.size(); ++i) {
      EXPECT_FALSE(record[i].accepted());
      // Every deviation must be caught by the field check, whose message starts with "fields ".
      // The emptied body is instead reported as having no parts.
      EXPECT_TRUE(record[i].error.starts_with("fields ") || record[i].error.find("no parts") != std::string::npos)
          << record[i].error;
    }
  }

  // Values the client always sends the same way, and the uploaded certificate.
  auto registWith = [&](const std::string& certBytes) { return body(registBody(certBytes)); };
  struct Case {
    const char* what;
    Call call;
    const char* reason;
  };
  // Value checks on requests with the right fields. They cover fixed flag values, the system code,
  // the certificate's form (raw DER, no trailing bytes, sent as a file part) and UTF-8 in text
  // values.
  const std::vector<Case> cases = {
      {"linkflg neither 0 nor 1",
       {ServerKind::Dodar, endpoint::kCheckCohortV2, body({{"cohort_no", "VAV100001"}, {"birth_ym", "19800315"}, {"linkflg", "8"}})},
       "linkflg is \"8\", not \"0\" or \"1\""},
      {"link_flg not 1",
       {ServerKind::Rurez, endpoint::kUserIDJoin,
        body({{"system_cd", "5919"},
              {"api_key", "Qm9IjV0hEa0WtS0sUn5L"},
              {"link_flg", "0"},
              {"user_id", kSatoVemraid},
              {"combine_user_id", kYamadaUserId}})},
       "link_flg is \"0\""},
      {"another system code",
       {ServerKind::Rurez, endpoint::kWriteUserExtension,
        body({{"system_cd", "5920"},
              {"api_key", "Qm9IjV0hEa0WtS0sUn5L"},
              {"user_id", kYamadaUserId},
              {"hash", kYamadaHash},
              {"extension1", "VAV100001"},
              {"extension2", ""},
              {"extension3", ""},
              {"extension4", ""}})},
       "system_cd"},
      {"certificate padded as on the card",
       {ServerKind::Rurez, endpoint::kUserIDRegistEx2, registWith(yamada + std::string(8, '\xFF'))},
       "authfile carries 8 bytes after the DER certificate"},
      {"certificate in hexadecimal",
       {ServerKind::Rurez, endpoint::kUserIDRegistEx2, registWith(bytesConvertToHexstring(Bytes(yamada.begin(), yamada.end())))},
       "authfile is not a DER certificate"},
      {"certificate as a text part",
       {ServerKind::Rurez, endpoint::kUserIDRegistEx2,
        [&] {
          // The same parts, but authfile loses its filename, so it arrives as a text part.
          auto parts = registBody(yamada);
          parts.back().isFile = false;
          return body(parts);
        }()},
       "authfile instead of"},
      {"a value not UTF-8",
       {ServerKind::Dodar, endpoint::kLinkCohortNoV2,
        body({{"cohort_no", "VAV100001"},
              {"user_id", kYamadaUserId},
              {"mail_address", ""},
              {"hash", kYamadaHash},
              {"name", "\x8E\x52\x93\x63"},
              {"gender", "1"},
              {"tel", ""}})},
       "value of name is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRecord();
    Reply r = send(server, c.call);
    ASSERT_EQ(r.code, CURLE_OK);
    // Every value fault is a 400 reply, and the recorded error names the reason.
    EXPECT_EQ(r.status, 400) << r.body;
    auto record = server.record();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_NE(record[0].error.find(c.reason), std::string::npos) << record[0].error;
  }
}

TEST_F(ServerSimTest, CohortCheckGivesEveryOutcomeOfItsFixtures) {
  struct Case {
    const char* cohortNo;
    const char* birth;
    const char* linkflg;
    nlohmann::json reply;
  };
  const nlohmann::json success{{"result", "SUCCESS"}};
  auto error = [](const char* code) { return nlohmann::json{{"result", "ERROR"}, {"error", code}}; };
  // birth must match the fixture's full eight characters. A six-character prefix of the right date
  // gives error 003, the same as a wrong date.
  const std::vector<Case> cases = {
      {"VAV100001", "19800315", "0", success},                                                // YAMADA-TARO's date of birth
      {"VAV100001", "19800315", "1", success},      {"VAV100002", "19921105", "0", success},  // SATO-HANAKO
      {"VAV100003", "20010704", "0", success},                                                // TAKAHASHI-KAORU
      {"QRV100001", "19800315", "0", success},      {"VAV200001", "19800315", "0", {{"result", "ALREADY"}}},
      {"VAV300001", "19800315", "0", error("001")}, {"VAV300001", "20010704", "0", error("001")},
      {"VAV999999", "19800315", "0", error("002")}, {"", "19800315", "0", error("002")},
      {"VAV100001", "19921105", "0", error("003")}, {"VAV100001", "198003", "0", error("003")},
      {"VAV300005", "19921105", "1", error("003")},  // the date of birth is checked before the state
      {"VAV300004", "19800315", "0", error("004")}, {"VAV300005", "19800315", "1", error("005")},
      {"VAV300006", "19800315", "0", error("006")}, {"VAV300007", "19800315", "0", error("007")},
      {"VAV300008", "19800315", "1", error("008")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cohortNo) + " " + c.birth);
    Reply r = send(server, {ServerKind::Dodar, endpoint::kCheckCohortV2,
                            body({{"cohort_no", c.cohortNo}, {"birth_ym", c.birth}, {"linkflg", c.linkflg}})});
    ASSERT_EQ(r.code, CURLE_OK);
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole reply is compared, so an extra key also fails the case.
    EXPECT_EQ(nlohmann::json::parse(r.body), c.reply);
  }
}

TEST_F(ServerSimTest, RegistrationReplyPutsItsValuesWhereTheClientReadsThem) {
  auto regist = [&](const std::string& cn) {
    Reply r = send(server, {ServerKind::Rurez, endpoint::kUserIDRegistEx2, body(registBody(asString(makeAuthCertificate(cn))))});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  // Characters from 0: result 13-14, user id 28-42, hash 53-116; the same values as the JSON keys.
  auto expectLayout = [](const std::string& text, const std::string& result, const std::string& userId, const std::string& hash) {
    // Counting from the leading CRLF, '\r\n{"result":"' is 13 characters, so the result sits at
    // 13-14. Then '","user_id":"' puts the 15-character id at 28, and '","Hash":"' puts the hash
    // at 53. 53 + 64 = 117 characters is the least that holds it all.
    ASSERT_GE(text.size(), 117u) << text;
    EXPECT_EQ(text.substr(13, 2), result);
    EXPECT_EQ(text.substr(28, 15), userId);
    EXPECT_EQ(text.substr(53, 64), hash);
    // The positions and the JSON keys must agree, so a client reading by position and one parsing
    // JSON get the same values.
    EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json{{"result", result}, {"user_id", userId}, {"Hash", hash}}));
  };

  expectLayout(regist("DODAR TEST YAMADA-TARO"), "21", kYamadaUserId, kYamadaHash);
  expectLayout(regist("DODAR TEST SATO-HANAKO"), "21", "RZ1000000000001",
               "75123b20333129648246e9db6d1a556199095a2640c4f746969a146cc34815fa");

  // A certificate the servers do not know registers a new participant, with the same ids every time.
  const std::string first = regist("DODAR TEST NEWCOMER");
  auto newcomer = nlohmann::json::parse(first);
  const std::string newId = newcomer.at("user_id");
  const std::string newHash = newcomer.at("Hash");
  // New participants get ids starting with "RZ9", and the same check holds for the registration
  // chain's newcomer.
  EXPECT_TRUE(newId.starts_with("RZ9")) << newId;
  expectLayout(first, "00", newId, newHash);
  // Registering the same common name again gives the identical reply, ids included. A different
  // name gives another reply.
  EXPECT_EQ(regist("DODAR TEST NEWCOMER"), first);
  EXPECT_NE(regist("DODAR TEST NEWCOMER 2"), first);
  // For an unknown certificate, the recorded participant is "new " followed by the full common
  // name, prefix included.
  EXPECT_EQ(server.record(endpoint::kUserIDRegistEx2).back().participant, "new DODAR TEST NEWCOMER 2");

  // A revoked certificate: "24" and no ids.
  EXPECT_EQ(nlohmann::json::parse(regist("DODAR TEST WATANABE-REVOKED")),
            (nlohmann::json{{"result", "24"}, {"user_id", ""}, {"Hash", ""}}));

  // A scenario's result keeps the layout; taking keys away gives the short reply a client must survive.
  server.setScenario(endpoint::kUserIDRegistEx2, sim::scenarioFromJson({{"set", {{"result", "00"}}}, {"times", 1}}));
  // The scenario replaces only the result, so the ids keep their fixed positions.
  expectLayout(regist("DODAR TEST YAMADA-TARO"), "00", kYamadaUserId, kYamadaHash);
  server.setScenario(endpoint::kUserIDRegistEx2,
                     sim::scenarioFromJson({{"set", {{"user_id", nullptr}, {"Hash", nullptr}}}, {"times", 1}}));
  // With both id keys removed, the reply is only CRLF and the result object. The result still sits
  // at 13-14, but nothing reaches 28 or 53.
  EXPECT_EQ(regist("DODAR TEST YAMADA-TARO"), "\r\n{\"result\":\"21\"}");

  // The new participant's ids are good for the whole chain, like a fixture participant's.
  Reply extension = send(server, {ServerKind::Rurez, endpoint::kWriteUserExtension,
                                  body({{"system_cd", "5919"},
                                        {"api_key", "Qm9IjV0hEa0WtS0sUn5L"},
                                        {"user_id", newId},
                                        {"hash", newHash},
                                        {"extension1", "VAV100002"},
                                        {"extension2", "a@example.jp"},
                                        {"extension3", "09012345678"},
                                        {"extension4", "ニュー"}})});
  // The extension write answers "00" on success, not the "SUCCESS" the cohort server uses.
  EXPECT_EQ(nlohmann::json::parse(extension.body), (nlohmann::json{{"result", "00"}}));
}

TEST_F(ServerSimTest, LinkingEndpointsAnswerFromTheRegistrationAndTheCohortFixtures) {
  auto requests = registrationRequests(asString(makeAuthCertificate("DODAR TEST YAMADA-TARO")));
  // Looks up the exact request by path. A path not in the list throws logic_error, which fails the
  // test.
  auto requestFor = [&](const char* path) {
    for (auto& r : requests)
      if (std::string(r.path) == path) return r;
    throw std::logic_error(path);
  };
  // Copies the request and sets every part with that name to value. An unknown name changes
  // nothing.
  auto with = [](ExactRequest r, const std::string& field, const std::string& value) {
    for (auto& p : r.parts)
      if (p.name == field) p.value = value;
    return r;
  };
  const nlohmann::json ok{{"result", "00"}};
  const nlohmann::json notRegistered{{"result", "02"}};
  const nlohmann::json success{{"result", "SUCCESS"}};
  auto error = [](const char* code) { return nlohmann::json{{"result", "ERROR"}, {"error", code}}; };
  const auto extension = requestFor(endpoint::kWriteUserExtension);
  const auto join = requestFor(endpoint::kUserIDJoin);
  const auto link = requestFor(endpoint::kLinkCohortNo);
  const auto link2 = requestFor(endpoint::kLinkCohortNoV2);
  const auto terms = requestFor(endpoint::kCheckKiyaku);
  const auto parent = requestFor(endpoint::kLinkParentV2);
  // A well-formed 64-character hash that is not the registration's.
  const std::string otherHash(64, 'a');
  struct Case {
    const char* what;
    ExactRequest request;
    nlohmann::json reply;
  };
  // The registration server answers "00" or "02". The cohort server answers "SUCCESS", or "ERROR"
  // with a code; the terms reply also carries a revision.
  const std::vector<Case> cases = {
      {"extension write", extension, ok},
      {"extension write, another hash", with(extension, "hash", otherHash), notRegistered},
      {"extension write, unknown user", with(extension, "user_id", "RZ1000000099999"), notRegistered},
      {"extension write, the sign-in id instead of the registration's", with(extension, "user_id", "VR1000000070"),
       notRegistered},
      {"join", join, ok},
      {"join with a registration id as owner", with(join, "user_id", "RZ1000000000001"), ok},
      {"join, unknown owner", with(join, "user_id", "VR9999999999"), notRegistered},
      {"join, unknown registration", with(join, "combine_user_id", "RZ1000000099999"), notRegistered},
      {"join of a registration with itself", with(join, "user_id", kYamadaUserId), notRegistered},
      {"cohort link", link, success},
      {"cohort link, another hash", with(link, "hash", otherHash), error("101")},
      {"cohort link, unknown cohort number", with(link, "cohort_no", "VAV999999"), error("002")},
      {"cohort link v2", link2, success},
      {"cohort link v2 of an ALREADY number", with(link2, "cohort_no", "VAV200001"), success},
      {"cohort link v2, another user", with(link2, "user_id", "RZ1000000000020"), error("101")},
      {"terms", terms, {{"result", "SUCCESS"}, {"revision", "2.0"}}},
      {"terms, unknown cohort number", with(terms, "cohort_no", "VAV999999"), error("002")},
      {"parent link", parent, success},
      {"parent link, another hash", with(parent, "hash", otherHash), error("101")},
      {"parent link, parent's cohort number not theirs", with(parent, "cohortno", "D0080001"), error("102")},
      {"parent link, unknown parent", with(parent, "pid", "VR9999999999"), error("102")},
      {"parent link, unknown child number", with(parent, "cohortno_chd", "VAV999999"), error("002")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = send(server, {c.request.server, c.request.path, body(c.request.parts)});
    ASSERT_EQ(r.code, CURLE_OK);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body), c.reply);
  }
  // The parent link's record names both participants, parent first, joined by " + ".
  EXPECT_EQ(server.record(endpoint::kLinkParentV2).front().participant, "SATO-HANAKO + YAMADA-TARO");
}

TEST_F(ServerSimTest, ScenariosAndFaultsApplyToTheNewEndpoints) {
  const auto check = body({{"cohort_no", "VAV100001"}, {"birth_ym", "19800315"}, {"linkflg", "0"}});
  server.setScenario(endpoint::kCheckCohortV2,
                     sim::scenarioFromJson({{"set", {{"result", "ERROR"}, {"error", "003"}}}, {"times", 1}}));
  EXPECT_EQ(nlohmann::json::parse(send(server, {ServerKind::Dodar, endpoint::kCheckCohortV2, check}).body),
            (nlohmann::json{{"result", "ERROR"}, {"error", "003"}}));
  // times 1 is used up, so the fixture's SUCCESS returns for the same body.
  EXPECT_EQ(nlohmann::json::parse(send(server, {ServerKind::Dodar, endpoint::kCheckCohortV2, check}).body),
            (nlohmann::json{{"result", "SUCCESS"}}));

  server.setScenario(endpoint::kLinkParentV2, sim::scenarioFromJson({{"fault", "not_json"}}));
  // back() is the parent link, the last entry of registrationRequests.
  auto parent = registrationRequests(asString(makeAuthCertificate("DODAR TEST YAMADA-TARO"))).back();
  Reply r = send(server, {ServerKind::Dodar, endpoint::kLinkParentV2, body(parent.parts)});
  // not_json keeps status 200, so only the body is broken.
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(nlohmann::json::accept(r.body));

  // The fixed layout survives a fault that keeps the text: the Shift_JIS result takes the first key.
  server.setScenario(endpoint::kUserIDRegistEx2, sim::scenarioFromJson({{"fault", "not_utf8"}}));
  r = send(server,
           {ServerKind::Rurez, endpoint::kUserIDRegistEx2, body(registBody(asString(makeAuthCertificate("DODAR TEST YAMADA-TARO"))))});
  EXPECT_TRUE(r.body.starts_with("\r\n{\"result\":\"\x8C\x8B\x89\xCA\",\"user_id\":\"RZ1000000000070\",")) << r.body;
  // The record also names the fault applied to each request.
  EXPECT_EQ(server.record(endpoint::kUserIDRegistEx2).back().fault, "not_utf8");
}

TEST_F(ServerSimTest, FinishPagesOpenWithoutAQuery) {
  // Each finish page answers a GET with its heading and no query, and a POST with 405.
  for (auto [path, title] : {std::pair{endpoint::kFinishPage, "登録完了"}, std::pair{endpoint::kFinishLinkPage, "連携完了"}}) {
    SCOPED_TRACE(path);
    Reply r = send(server, {ServerKind::Dodar, path, "", kType, "GET"});
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string("<h1>") + title + "</h1>"), std::string::npos) << r.body;
    Reply post = send(server, {ServerKind::Dodar, path, ""});
    EXPECT_EQ(post.status, 405);
  }
  auto pages = server.record();
  // Four entries: one GET and one POST for each of the two pages, because rejected POSTs are
  // recorded too.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_TRUE(pages[0].accepted());
  // A page opened without a query records no fields.
  EXPECT_TRUE(pages[0].fields.empty());
}

TEST_F(ServerSimTest, OneTlsHandshakeForRequestsOnOneConnection) {
  // Both sends share this handle, so curl keeps the connection open between them and TLS is
  // negotiated once.
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  auto call = Call{ServerKind::Boshi, endpoint::kCheckUser, body({{"user_id", "VR1000000001"}})};
  EXPECT_EQ(nlohmann::json::parse(send(server, call, curl.get()).body).at("result"), "SUCCESS");
  EXPECT_EQ(nlohmann::json::parse(send(server, call, curl.get()).body).at("result"), "SUCCESS");
  // Handshakes are counted per server kind, so a server never contacted counts zero.
  EXPECT_EQ(server.handshakes(ServerKind::Boshi), 1u);
  EXPECT_EQ(server.handshakes(ServerKind::Rurez), 0u);
}

TEST_F(ServerSimTest, StopEndsAReplyThatIsStillBeingDelayed) {
  server.setScenario(endpoint::kCheckUser, sim::scenarioFromJson({{"delay_ms", 600000}}));
  Reply r;
  std::thread client([&] {
    // A 30-second client timeout bounds the join even if stop were not to end the reply.
    r = send(server, {ServerKind::Boshi, endpoint::kCheckUser, body({{"user_id", "VR1000000001"}}), kType, "POST", "", 30000});
  });
  // stop is called only once the request has been recorded, so it meets a reply already being
  // delayed, not a request still on its way.
  bool received = server.waitForRecord(1, 10s);
  server.stop();  // returns although the scenario still had ten minutes to wait
  client.join();
  // received is checked only after the join, so a failure here cannot leave the client thread
  // running when the test returns.
  EXPECT_TRUE(received);
  EXPECT_EQ(server.record().size(), 1u);
}

TEST(ServerSimCertificates, ClientsRejectTheWrongHostAndTheUntrustedServerBeforeAnyRequest) {
  // For each bad server certificate, curl must fail verification. TLS fails before any HTTP
  // request, so the simulator records nothing.
  for (auto choice : {sim::CertChoice::WrongHost, sim::CertChoice::Untrusted}) {
    sim::ServerSimOptions options;
    options.cert = choice;
    sim::ServerSim server(options);
    Reply r = send(server, {ServerKind::Dodar, endpoint::kCheckRegist, body({{"tid", "VR1000000001"}})});
    EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(server.record().empty());
  }
}

TEST(ServerSimProcess, ServesUntilShutdownAndWritesTheRecordFile) {
  TempDir dir;
  const std::string recordPath = dir.path() + "/record.jsonl";
  // Port 0 for each server lets the system choose free ports, which the child then prints.
  // --scenario takes a path, '=' and a scenario as JSON.
  ChildProcess child(DODAR_SERVER_SIM_EXE, {"--rurez-port", "0", "--dodar-port", "0", "--boshi-port", "0", "--record",
                                            recordPath, "--lifetime-s", "60", "--scenario",
                                            std::string(endpoint::kCheckUser) + "={\"set\":{\"result\":\"SUCCESS\"}}"});
  // The ports arrive as one JSON line; stderr may come in pieces, so wait for its end.
  ASSERT_TRUE(child.waitForOutput("dodar-server-sim: listening", 10s)) << child.output();
  ASSERT_TRUE(child.waitForOutput("}\n", 10s)) << child.output();
  std::string out = child.output();
  // The ports are the text from the first '{' to the first '}' of the output, so that JSON must be
  // flat and come before any other brace.
  auto ports = nlohmann::json::parse(out.substr(out.find('{'), out.find('}') - out.find('{') + 1));

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  // The ports JSON has at least the keys boshi and control, both used here.
  std::string connectTo = std::string(deployment::kBoshiHost) + ":443:127.0.0.1:" + std::to_string(ports.at("boshi").get<int>());
  std::unique_ptr<curl_slist, SlistFree> connect(curl_slist_append(nullptr, connectTo.c_str()));
  // This repeats send's setup by hand. Without POSTFIELDSIZE curl takes the body's strlen, which
  // is enough for this text-only body.
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Content-Type: multipart/form-data; charset=UTF-8; boundary=*****"));
  std::string url = std::string("https://") + deployment::kBoshiHost + "/" + endpoint::kCheckUser;
  std::string b = body({{"user_id", "VR1000000010"}});
  std::string replyBody;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, connect.get());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, DODAR_TESTPKI_DIR "/ca.pem");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, b.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &replyBody);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  EXPECT_EQ(nlohmann::json::parse(replyBody).at("result"), "SUCCESS");  // from the --scenario option

  // Shutdown goes over plain HTTP to the control port. An empty POSTFIELDS makes it a POST.
  std::string shutdownUrl = "http://127.0.0.1:" + std::to_string(ports.at("control").get<int>()) + "/shutdown";
  std::unique_ptr<CURL, CurlFree> control(curl_easy_init());
  curl_easy_setopt(control.get(), CURLOPT_URL, shutdownUrl.c_str());
  curl_easy_setopt(control.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(control.get(), CURLOPT_TIMEOUT, 20L);
  ASSERT_EQ(curl_easy_perform(control.get()), CURLE_OK);
  // After the shutdown request the child must exit within 20 seconds with status 0.
  EXPECT_EQ(child.waitForExit(20s), 0);

  // The record file holds one JSON object per line. Exactly one request was sent, so exactly one
  // line must be there.
  std::ifstream in(recordPath);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry.at("path"), std::string("/") + endpoint::kCheckUser);
  // fields is an array of name/value objects in arrival order, the same as the in-process record.
  EXPECT_EQ(entry.at("fields").at(0).at("value"), "VR1000000010");
  EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
}  // namespace dodar::test
