#pragma once
// Three HTTPS servers on loopback standing in for the certificate-authentication server
// ("base/ext/…"), the study's application server ("app/api/…", portal pages "app/pc/…") and the
// mother-and-child service ("vevizevad/dodar/api/…"). Every request is read by one strict reader
// of the client's multipart layout against the endpoint's exact field list, and every deviation is
// rejected loudly: HTTP 400, a record entry with the reason and a stderr line. Answers come from
// the fixtures; per-endpoint scenarios replace them with result codes, broken replies, delays or
// connection resets. The endpoints of each server live in their own source file (Endpoints.h).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dodar::sim {

enum class ServerKind { Rurez, Dodar, Boshi };
const char* serverName(ServerKind kind);

enum class Fault {
  None,
  Http500,    // status 500 with an HTML body
  NotJson,    // status 200, an HTML maintenance page
  NotUtf8,    // a JSON object whose result value holds bytes that are not UTF-8
  NotObject,  // valid JSON whose top level is an array
  Truncated,  // a complete HTTP reply whose JSON text is cut in the middle
  Huge,       // the normal reply padded to more than 1 MiB with an extra key
  ShortBody,  // Content-Length promises more than is sent, then the connection closes
  Reset,      // the TCP connection is reset before any reply byte
  Close,      // the connection closes (TLS close, then FIN) before any reply byte
};
std::optional<Fault> faultFromName(const std::string& name);
const char* faultName(Fault fault);

struct Scenario {
  // Merged into the reply object; a null value removes the key ({"result": null}), a non-text
  // value stays what it is ({"result": 0}).
  nlohmann::json set = nlohmann::json::object();
  // Authentication confirmation only: plaintexts enciphered instead of the fixture's, by key
  // ("EncID", "personalinfo", "extentinfo").
  std::map<std::string, std::string> plain;
  std::chrono::milliseconds delay{0};
  // The reply waits (after the request is recorded) until release() names its path, or the
  // simulator stops: a test orders a reply after other events without guessing a time.
  bool hold = false;
  Fault fault = Fault::None;
  int times = -1;  // how many requests it applies to; -1: every one until cleared
};
// {"set":{…}, "plain":{…}, "delay_ms":N, "hold":true, "fault":"reset", "times":N}; {"fault":"close","times":1}
// drops the connection once after reading the request.
Scenario scenarioFromJson(const nlohmann::json& j);

struct RecordedField {
  std::string name;
  std::string value;  // raw bytes for files
  bool isFile = false;
};

struct RecordEntry {
  std::size_t seq = 0;
  ServerKind server = ServerKind::Rurez;
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  std::string host;
  int clientPort = 0;  // the client's end of the connection: equal ports, the same connection
  std::string contentType;
  std::string body;
  std::vector<RecordedField> fields;  // parsed request fields, or decoded query of a page
  int status = 0;
  std::string error;  // why the request was rejected; empty when accepted
  std::string fault = "none";
  std::string participant;  // fixture id the request was matched to

  bool accepted() const { return error.empty(); }
  std::optional<std::string> field(const std::string& name) const;
  std::vector<std::string> fieldNames() const;
  nlohmann::json toJson() const;
};

enum class CertChoice { Server, WrongHost, Untrusted };

struct ServerSimOptions {
  std::string pkiDir;                  // default: the build's testpki
  CertChoice cert = CertChoice::Server;
  std::string certPem;                 // overrides `cert`: a PEM file, its key beside it (.key)
  int rurezPort = 0;                   // 0: an ephemeral port
  int dodarPort = 0;
  int boshiPort = 0;
  int controlPort = -1;                // plain-HTTP control port; -1: none, 0: ephemeral
  std::string fixturesPath;            // default: fixtures/participants.json of the sources
  std::string recordPath;              // JSON lines, one per request; empty: memory only
  std::chrono::milliseconds latency{0};  // added to every reply
  std::chrono::seconds lifetime{300};    // stops by itself after this
  bool checkHost = true;               // Host must name the server's deployment host
  bool verbose = false;                // a stderr line for every accepted request, not only rejections
};

class ServerSim {
 public:
  explicit ServerSim(ServerSimOptions options = {});  // starts listening; throws on failure
  ~ServerSim();
  ServerSim(const ServerSim&) = delete;
  ServerSim& operator=(const ServerSim&) = delete;

  int port(ServerKind kind) const;
  int controlPort() const;  // -1 without a control server
  std::string portsJson() const;

  void setScenario(const std::string& endpointPath, Scenario scenario);
  void clearScenarios();

  std::vector<RecordEntry> record() const;
  std::vector<RecordEntry> record(const std::string& endpointPath) const;
  void clearRecord();
  // Waits until at least n requests are recorded; false on time-out.
  bool waitForRecord(std::size_t n, std::chrono::milliseconds timeout) const;

  // Lets every reply held for the endpoint (scenario "hold") go; later ones are held again while
  // the scenario applies.
  void release(const std::string& endpointPath);
  // Waits until at least n replies of the endpoint are being held; false on time-out.
  bool waitForHeld(const std::string& endpointPath, std::size_t n, std::chrono::milliseconds timeout) const;

  // Completed TLS handshakes per server since start (connection reuse shows here).
  std::size_t handshakes(ServerKind kind) const;

  // Asks the servers to stop (any thread); wait() returns once asked; stop() ends them.
  void requestStop();
  void wait();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Endpoint paths without the leading "/".
inline constexpr const char* kCertificateAuthentication = "base/ext/CertificateAuthentication.php";
inline constexpr const char* kAuthConfirm = "base/ext/AuthConfirm.php";
inline constexpr const char* kUserIDRegistEx2 = "base/ext/UserIDRegist_ex2.php";
inline constexpr const char* kWriteUserExtension = "base/ext/WriteUserExtension.php";
inline constexpr const char* kUserIDJoin = "base/ext/UserIDJoin.php";
inline constexpr const char* kCheckRegist = "app/api/check_regist.php";
inline constexpr const char* kCheckLoginKiyaku = "app/api/checklogin_kiyaku.php";
inline constexpr const char* kCheckCohortV2 = "app/api/check_cohort_v2.php";
inline constexpr const char* kLinkCohortNo = "app/api/linkcohortno.php";
inline constexpr const char* kLinkCohortNoV2 = "app/api/linkcohortno_v2.php";
inline constexpr const char* kCheckKiyaku = "app/api/check_kiyaku.php";
inline constexpr const char* kLinkParentV2 = "app/api/link_parent_v2.php";
inline constexpr const char* kCheckUser = "vevizevad/dodar/api/check_user.php";
// Portal pages (GET on the application server).
inline constexpr const char* kMyPage = "app/pc/mypage.php";
inline constexpr const char* kFinishPage = "app/pc/finish.php";
inline constexpr const char* kFinishLinkPage = "app/pc/finish_link.php";

}  // namespace dodar::sim
