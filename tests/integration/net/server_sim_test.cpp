// The server simulator itself: it must accept exactly the client's request layout, reject every
// deviation loudly, and produce each broken reply the sign-in tests rely on.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "app/Cipher.h"
#include "app/Deployment.h"
#include "tests/support/Process.h"
#include "sim/servers/ServerSim.h"
#include "tests/integration/net/TestCertificate.h"

namespace dodar::test {
namespace {

using namespace std::chrono_literals;
using sim::ServerKind;

constexpr const char* kType = "multipart/form-data; charset=UTF-8; boundary=*****";

struct Part {
  std::string name;
  std::string value;
  bool isFile = false;
};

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

std::string confirmBody(const std::string& hash) {
  return body({{"system_cd", "5919"}, {"api_key", "Qm7RvT2xLp9WcN4kHs8D"}, {"hash", hash}, {"inforequest", "2"}});
}

std::string asString(const Bytes& b) { return {b.begin(), b.end()}; }

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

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

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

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
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  Reply r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect.get());
  curl_easy_setopt(curl, CURLOPT_CAINFO, DODAR_TESTPKI_DIR "/ca.pem");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

class ServerSimTest : public ::testing::Test {
 protected:
  sim::ServerSim server{sim::ServerSimOptions{}};
  std::string cert = asString(makeAuthCertificate("DODAR TEST SATO-HANAKO"));

  std::string uploadBody(const std::string& certBytes) {
    return body({{"system_cd", "5919"}, {"api_key", "Qm7RvT2xLp9WcN4kHs8D"}, {"certfile", certBytes, true}});
  }
};

TEST_F(ServerSimTest, AcceptsTheClientLayoutAndAnswersFromTheFixture) {
  Reply r = send(server, {ServerKind::Rurez, sim::kCertificateAuthentication, uploadBody(cert)});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  auto reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply, (nlohmann::json{{"result", "00"}, {"Hash", "a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b"}}));

  auto record = server.record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_TRUE(record[0].accepted()) << record[0].error;
  EXPECT_EQ(record[0].participant, "SATO-HANAKO");
  EXPECT_EQ(record[0].fieldNames(), (std::vector<std::string>{"system_cd", "api_key", "certfile"}));
  EXPECT_EQ(record[0].field("certfile"), cert);

  // A certificate nobody registered: the server answers "02" (not registered).
  r = send(server, {ServerKind::Rurez, sim::kCertificateAuthentication,
                    uploadBody(asString(makeAuthCertificate("DODAR TEST NOBODY")))});
  EXPECT_EQ(nlohmann::json::parse(r.body).at("result"), "02");
}

TEST_F(ServerSimTest, RejectsEveryDeviationFromTheLayoutLoudly) {
  const std::string good = confirmBody("a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b");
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
  const std::vector<Case> cases = {
      {"no charset", {ServerKind::Rurez, sim::kAuthConfirm, good, "multipart/form-data; boundary=*****"}, 400,
       "Content-Type"},
      {"quoted boundary", {ServerKind::Rurez, sim::kAuthConfirm, good, "multipart/form-data; charset=UTF-8; boundary=\"*****\""},
       400, "Content-Type"},
      {"no semicolon after a name",
       {ServerKind::Rurez, sim::kAuthConfirm, replace("name=\"hash\";", "name=\"hash\"")}, 400, "disposition line"},
      {"a part header", {ServerKind::Rurez, sim::kAuthConfirm, replace("name=\"hash\";\r\n", "name=\"hash\";\r\nContent-Type: text/plain\r\n")},
       400, "blank line"},
      {"fields out of order",
       {ServerKind::Rurez, sim::kAuthConfirm,
        body({{"system_cd", "5919"}, {"api_key", "Qm7RvT2xLp9WcN4kHs8D"}, {"inforequest", "2"}, {"hash", "x"}})},
       400, "instead of system_cd,api_key,hash,inforequest"},
      {"a field missing",
       {ServerKind::Rurez, sim::kAuthConfirm, body({{"system_cd", "5919"}, {"api_key", "Qm7RvT2xLp9WcN4kHs8D"}, {"hash", "x"}})},
       400, "fields"},
      {"bytes after the end", {ServerKind::Rurez, sim::kAuthConfirm, good + "\r\n"}, 400, "after the closing delimiter"},
      {"no closing delimiter", {ServerKind::Rurez, sim::kAuthConfirm, good.substr(0, good.size() - 4)}, 400, "delimiter"},
      {"wrong api key", {ServerKind::Rurez, sim::kAuthConfirm, replace("Qm7RvT2xLp9WcN4kHs8D", "Qm7RvT2xLp9WcN4kHs8E")}, 400,
       "api_key"},
      {"inforequest not 2", {ServerKind::Rurez, sim::kAuthConfirm, replace("\r\n\r\n2\r\n", "\r\n\r\n1\r\n")}, 400,
       "inforequest"},
      {"value not UTF-8", {ServerKind::Dodar, sim::kCheckRegist, body({{"tid", "\x93\xFA"}})}, 400, "not UTF-8"},
      {"quoted file name",
       {ServerKind::Rurez, sim::kCertificateAuthentication,
        replace("name=\"hash\";\r\n\r\na3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b", "name=\"certfile\"; filename=\"cert.txt\"\r\n\r\nX")},
       400, "disposition line"},
      {"certificate with trailing bytes",
       {ServerKind::Rurez, sim::kCertificateAuthentication, uploadBody(cert + std::string(4, '\xFF'))}, 400,
       "after the DER certificate"},
      {"endpoint on the wrong server", {ServerKind::Dodar, sim::kAuthConfirm, good}, 404, "no such endpoint"},
      {"GET on an API", {ServerKind::Dodar, sim::kCheckRegist, "", kType, "GET"}, 405, "instead of POST"},
      {"another host name", {ServerKind::Rurez, sim::kAuthConfirm, good, kType, "POST", "localhost"}, 400, "Host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRecord();
    Reply r = send(server, c.call);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto record = server.record();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_FALSE(record[0].accepted());
    EXPECT_NE(record[0].error.find(c.reason), std::string::npos) << record[0].error;
  }
}

TEST_F(ServerSimTest, ConfirmationDeciphersWithTheClientsKeyAndCipher) {
  Reply r = send(server, {ServerKind::Rurez, sim::kAuthConfirm, confirmBody("a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b")});
  ASSERT_EQ(r.code, CURLE_OK);
  auto reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply.at("Result"), "00");
  const std::string iv = reply.at("IV");
  EXPECT_EQ(iv.size(), 16u);
  for (const char* key : {"EncID", "personalinfo", "extentinfo"}) {
    const std::string hex = reply.at(key);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
  }
  auto decipher = [&](const char* key) { return decrypt(dataFromHex(reply.at(key).get<std::string>()), "Z3pXw8KfR2tYb6Lq", iv); };
  EXPECT_EQ(decipher("EncID"), "VR1000000001");
  auto personal = decipher("personalinfo");
  ASSERT_TRUE(personal);
  EXPECT_NE(personal->find("<commonName>佐藤 さくら</commonName>"), std::string::npos);
  EXPECT_NE(personal->find("\n    <userid>VR1000000001</userid>\n"), std::string::npos);
  auto extent = decipher("extentinfo");
  ASSERT_TRUE(extent);
  EXPECT_NE(extent->find("<extension>D0012346</extension>"), std::string::npos);

  // Every reply has its own IV.
  Reply again = send(server, {ServerKind::Rurez, sim::kAuthConfirm, confirmBody("a3f1c9e07b2d4e6f8a1b3c5d7e9f0a2b")});
  EXPECT_NE(nlohmann::json::parse(again.body).at("IV"), iv);
}

TEST_F(ServerSimTest, FaultsProduceTheBrokenRepliesTheyName) {
  struct Case {
    const char* fault;
    std::function<void(const Reply&)> check;
  };
  const std::vector<Case> cases = {
      {"http500", [](const Reply& r) { EXPECT_EQ(r.status, 500); }},
      {"not_json", [](const Reply& r) { EXPECT_FALSE(nlohmann::json::accept(r.body)); }},
      {"not_utf8",
       [](const Reply& r) {
         EXPECT_FALSE(nlohmann::json::accept(r.body));
         EXPECT_NE(r.body.find("\"result\":\"\x8C\x8B\x89\xCA\""), std::string::npos) << r.body;
       }},
      {"not_object", [](const Reply& r) { EXPECT_TRUE(nlohmann::json::parse(r.body).is_array()); }},
      {"truncated", [](const Reply& r) { EXPECT_FALSE(nlohmann::json::accept(r.body)); }},
      {"huge",
       [](const Reply& r) {
         EXPECT_GT(r.body.size(), 1024u * 1024u);
         EXPECT_EQ(nlohmann::json::parse(r.body).at("result"), "SUCCESS");
       }},
      {"short_body", [](const Reply& r) { EXPECT_EQ(r.code, CURLE_PARTIAL_FILE); }},
      {"reset", [](const Reply& r) { EXPECT_NE(r.code, CURLE_OK); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    server.setScenario(sim::kCheckRegist, sim::scenarioFromJson({{"fault", c.fault}}));
    Reply r = send(server, {ServerKind::Dodar, sim::kCheckRegist, body({{"tid", "VR1000000001"}})});
    if (std::string(c.fault) != "short_body" && std::string(c.fault) != "reset") {
      ASSERT_EQ(r.code, CURLE_OK);
    }
    c.check(r);
  }
}

TEST_F(ServerSimTest, ScenarioSetsKeysAndExpiresAfterItsCount) {
  server.setScenario(sim::kCheckRegist, sim::scenarioFromJson({{"set", {{"result", "NG"}, {"error", "005"}, {"id_flg", nullptr}}},
                                                               {"times", 1}}));
  auto call = Call{ServerKind::Dodar, sim::kCheckRegist, body({{"tid", "VR1000000001"}})};
  EXPECT_EQ(nlohmann::json::parse(send(server, call).body), (nlohmann::json{{"result", "NG"}, {"error", "005"}}));
  EXPECT_EQ(nlohmann::json::parse(send(server, call).body), (nlohmann::json{{"result", "SUCCESS"}, {"id_flg", "1"}}));
  EXPECT_THROW(sim::scenarioFromJson({{"fault", "bogus"}}), std::invalid_argument);
  EXPECT_THROW(sim::scenarioFromJson({{"sett", {}}}), std::invalid_argument);
}

TEST_F(ServerSimTest, PortalPageShowsTheDecodedQueryInOrder) {
  Reply r = send(server, {ServerKind::Dodar,
                          "app/pc/mypage.php?id=abc=def&myname=%E4%BD%90%E8%97%A4%20%E8%8A%B1%E5%AD%90&cid=A,B&bs=1", "",
                          kType, "GET"});
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<td id=\"myname\">佐藤 花子</td>"), std::string::npos) << r.body;
  auto record = server.record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0].fieldNames(), (std::vector<std::string>{"id", "myname", "cid", "bs"}));
  EXPECT_EQ(record[0].field("id"), "abc=def");
  EXPECT_EQ(record[0].field("cid"), "A,B");
}

TEST_F(ServerSimTest, OneTlsHandshakeForRequestsOnOneConnection) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  auto call = Call{ServerKind::Boshi, sim::kCheckUser, body({{"user_id", "VR1000000001"}})};
  EXPECT_EQ(nlohmann::json::parse(send(server, call, curl.get()).body).at("result"), "SUCCESS");
  EXPECT_EQ(nlohmann::json::parse(send(server, call, curl.get()).body).at("result"), "SUCCESS");
  EXPECT_EQ(server.handshakes(ServerKind::Boshi), 1u);
  EXPECT_EQ(server.handshakes(ServerKind::Rurez), 0u);
}

TEST_F(ServerSimTest, StopEndsAReplyThatIsStillBeingDelayed) {
  server.setScenario(sim::kCheckUser, sim::scenarioFromJson({{"delay_ms", 600000}}));
  Reply r;
  std::thread client([&] {
    r = send(server, {ServerKind::Boshi, sim::kCheckUser, body({{"user_id", "VR1000000001"}}), kType, "POST", "", 30000});
  });
  bool received = server.waitForRecord(1, 10s);
  server.stop();  // returns although the scenario still had ten minutes to wait
  client.join();
  EXPECT_TRUE(received);
  EXPECT_EQ(server.record().size(), 1u);
}

TEST(ServerSimCertificates, ClientsRejectTheWrongHostAndTheUntrustedServerBeforeAnyRequest) {
  for (auto choice : {sim::CertChoice::WrongHost, sim::CertChoice::Untrusted}) {
    sim::ServerSimOptions options;
    options.cert = choice;
    sim::ServerSim server(options);
    Reply r = send(server, {ServerKind::Dodar, sim::kCheckRegist, body({{"tid", "VR1000000001"}})});
    EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(server.record().empty());
  }
}

TEST(ServerSimProcess, ServesUntilShutdownAndWritesTheRecordFile) {
  TempDir dir;
  const std::string recordPath = dir.path() + "/record.jsonl";
  ChildProcess child(DODAR_SERVER_SIM_EXE, {"--rurez-port", "0", "--dodar-port", "0", "--boshi-port", "0", "--record",
                                            recordPath, "--lifetime-s", "60", "--scenario",
                                            std::string(sim::kCheckUser) + "={\"set\":{\"result\":\"SUCCESS\"}}"});
  // The ports arrive as one JSON line; stderr may come in pieces, so wait for its end.
  ASSERT_TRUE(child.waitForOutput("dodar-server-sim: listening", 10s)) << child.output();
  ASSERT_TRUE(child.waitForOutput("}\n", 10s)) << child.output();
  std::string out = child.output();
  auto ports = nlohmann::json::parse(out.substr(out.find('{'), out.find('}') - out.find('{') + 1));

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::string connectTo = std::string(deployment::kBoshiHost) + ":443:127.0.0.1:" + std::to_string(ports.at("boshi").get<int>());
  std::unique_ptr<curl_slist, SlistFree> connect(curl_slist_append(nullptr, connectTo.c_str()));
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Content-Type: multipart/form-data; charset=UTF-8; boundary=*****"));
  std::string url = std::string("https://") + deployment::kBoshiHost + "/" + sim::kCheckUser;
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

  std::string shutdownUrl = "http://127.0.0.1:" + std::to_string(ports.at("control").get<int>()) + "/shutdown";
  std::unique_ptr<CURL, CurlFree> control(curl_easy_init());
  curl_easy_setopt(control.get(), CURLOPT_URL, shutdownUrl.c_str());
  curl_easy_setopt(control.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(control.get(), CURLOPT_TIMEOUT, 20L);
  ASSERT_EQ(curl_easy_perform(control.get()), CURLE_OK);
  EXPECT_EQ(child.waitForExit(20s), 0);

  std::ifstream in(recordPath);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry.at("path"), std::string("/") + sim::kCheckUser);
  EXPECT_EQ(entry.at("fields").at(0).at("value"), "VR1000000010");
  EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
}  // namespace dodar::test
