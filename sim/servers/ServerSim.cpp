#include "sim/servers/ServerSim.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "sim/servers/Multipart.h"
#include "sim/servers/Participants.h"
#include "sim/servers/SimCrypto.h"

#ifndef DODAR_SIM_PKI_DIR
#define DODAR_SIM_PKI_DIR ""
#endif
#ifndef DODAR_SIM_FIXTURES
#define DODAR_SIM_FIXTURES ""
#endif
#ifndef DODAR_SIM_VEMRA_HOST
#define DODAR_SIM_VEMRA_HOST ""
#endif
#ifndef DODAR_SIM_NORL_HOST
#define DODAR_SIM_NORL_HOST ""
#endif
#ifndef DODAR_SIM_NORL_DEV_HOST
#define DODAR_SIM_NORL_DEV_HOST ""
#endif
#ifndef DODAR_SIM_BOSHI_HOST
#define DODAR_SIM_BOSHI_HOST ""
#endif

namespace dodar::sim {
namespace {

// What the client is configured with; the servers insist on the same values.
constexpr std::string_view kSystemCd = "5919";
constexpr std::string_view kApiKey = "Qm7RvT2xLp9WcN4kHs8D";
constexpr std::string_view kEncKey = "Z3pXw8KfR2tYb6Lq";

constexpr const char* kStashedContentType = "X-Dodar-Sim-Content-Type";

struct FieldSpec {
  const char* name;
  bool isFile;
};

struct Answer {
  nlohmann::json reply = nlohmann::json::object();
  std::string reject;  // a request the real server would not understand
  std::string participant;
};

struct Endpoint {
  ServerKind server;
  const char* path;
  std::vector<FieldSpec> fields;
  std::function<Answer(const std::vector<FormPart>&, const Scenario*)> answer;
};

std::string fieldValue(const std::vector<FormPart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return p.value;
  return {};
}

std::string describeFields(const std::vector<FieldSpec>& fields) {
  std::string out;
  for (const auto& f : fields) out += std::string(out.empty() ? "" : ",") + f.name + (f.isFile ? "(file)" : "");
  return out;
}

std::string describeFields(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + escapeBytes(p.name) + (p.isFile ? "(file)" : "");
  return out;
}

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}


void countHandshake(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0 || SSL_is_server(const_cast<SSL*>(ssl)) == 0) return;
  auto* counter = static_cast<std::atomic<std::size_t>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (counter != nullptr) counter->fetch_add(1);
}

}  // namespace

const char* serverName(ServerKind kind) {
  switch (kind) {
    case ServerKind::Rurez: return "rurez";
    case ServerKind::Dodar: return "dodar";
    case ServerKind::Boshi: return "boshi";
  }
  return "?";
}

namespace {
constexpr std::pair<Fault, const char*> kFaultNames[] = {
    {Fault::None, "none"},           {Fault::Http500, "http500"},     {Fault::NotJson, "not_json"},
    {Fault::NotUtf8, "not_utf8"},    {Fault::NotObject, "not_object"}, {Fault::Truncated, "truncated"},
    {Fault::Huge, "huge"},           {Fault::ShortBody, "short_body"}, {Fault::Reset, "reset"},
};
}  // namespace

std::optional<Fault> faultFromName(const std::string& name) {
  for (const auto& [f, n] : kFaultNames)
    if (name == n) return f;
  return std::nullopt;
}

const char* faultName(Fault fault) {
  for (const auto& [f, n] : kFaultNames)
    if (f == fault) return n;
  return "?";
}

Scenario scenarioFromJson(const nlohmann::json& j) {
  Scenario s;
  if (!j.is_object()) throw std::invalid_argument("a scenario is a JSON object");
  for (const auto& [key, value] : j.items()) {
    if (key == "set") {
      if (!value.is_object()) throw std::invalid_argument("\"set\" must be an object");
      s.set = value;
    } else if (key == "plain") {
      s.plain = value.get<std::map<std::string, std::string>>();
    } else if (key == "delay_ms") {
      s.delay = std::chrono::milliseconds(value.get<long>());
    } else if (key == "fault") {
      auto f = faultFromName(value.get<std::string>());
      if (!f) throw std::invalid_argument("unknown fault " + value.dump());
      s.fault = *f;
    } else if (key == "times") {
      s.times = value.get<int>();
    } else {
      throw std::invalid_argument("unknown scenario key \"" + key + "\"");
    }
  }
  return s;
}

std::optional<std::string> RecordEntry::field(const std::string& name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

std::vector<std::string> RecordEntry::fieldNames() const {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

nlohmann::json RecordEntry::toJson() const {
  nlohmann::json fj = nlohmann::json::array();
  for (const auto& f : fields) {
    nlohmann::json one{{"name", isUtf8(f.name) ? f.name : escapeBytes(f.name)}, {"file", f.isFile}};
    if (f.isFile || !isUtf8(f.value))
      one["hex"] = hexUpper(f.value);
    else
      one["value"] = f.value;
    fj.push_back(std::move(one));
  }
  return nlohmann::json{{"seq", seq},
                        {"server", serverName(server)},
                        {"method", method},
                        {"path", path},
                        {"target", isUtf8(target) ? target : escapeBytes(target)},
                        {"host", host},
                        {"content_type", contentType},
                        {"body_bytes", body.size()},
                        {"fields", std::move(fj)},
                        {"status", status},
                        {"accepted", accepted()},
                        {"error", error},
                        {"fault", fault},
                        {"participant", participant}};
}

struct ServerSim::Impl {
  struct Listener {
    ServerKind kind;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    std::atomic<std::size_t> handshakes{0};
  };

  ServerSimOptions options;
  std::vector<Participant> participants;
  std::vector<Endpoint> endpoints;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<httplib::Server> control;
  std::thread controlThread;
  int controlPortValue = -1;
  std::thread watchdog;

  mutable std::mutex mutex;
  mutable std::condition_variable recordCv;
  std::map<std::string, Scenario> scenarios;
  std::vector<RecordEntry> entries;
  std::size_t nextSeq = 1;
  std::ofstream recordFile;

  std::mutex stopMutex;
  std::condition_variable stopCv;
  bool stopRequested = false;
  std::mutex lifecycleMutex;  // serialises stop()
  bool stopped = false;

  explicit Impl(ServerSimOptions o) : options(std::move(o)) {
    if (options.pkiDir.empty()) options.pkiDir = DODAR_SIM_PKI_DIR;
    if (options.fixturesPath.empty()) options.fixturesPath = DODAR_SIM_FIXTURES;
    participants = loadParticipants(options.fixturesPath);
    defineEndpoints();
    if (!options.recordPath.empty()) {
      recordFile.open(options.recordPath, std::ios::out | std::ios::app);
      if (!recordFile) throw std::runtime_error("cannot write the record file " + options.recordPath);
    }
  }

  // --- fixture look-ups -------------------------------------------------------------------

  template <class Pred>
  const Participant* find(Pred pred) const {
    for (const auto& p : participants)
      if (pred(p)) return &p;
    return nullptr;
  }

  const Participant* byVemraid(const std::string& v) const {
    return find([&](const Participant& p) { return !v.empty() && p.vemraid == v; });
  }

  // --- endpoints ----------------------------------------------------------------------------

  void defineEndpoints() {
    endpoints.push_back({ServerKind::Rurez, kCertificateAuthentication,
                         {{"system_cd", false}, {"api_key", false}, {"certfile", true}},
                         [this](const std::vector<FormPart>& parts, const Scenario*) {
                           Answer a;
                           CertSubject subject = certificateCommonName(fieldValue(parts, "certfile"));
                           if (!subject.error.empty()) {
                             a.reject = subject.error;
                             return a;
                           }
                           const Participant* p =
                               find([&](const Participant& q) { return q.cn == subject.commonName; });
                           if (p == nullptr) {
                             a.reply = {{"result", "02"}, {"Hash", ""}};
                             a.participant = "unknown CN " + subject.commonName;
                             return a;
                           }
                           a.participant = p->id;
                           a.reply = {{"result", p->uploadResult}, {"Hash", p->hash}};
                           return a;
                         }});
    endpoints.push_back(
        {ServerKind::Rurez, kAuthConfirm,
         {{"system_cd", false}, {"api_key", false}, {"hash", false}, {"inforequest", false}},
         [this](const std::vector<FormPart>& parts, const Scenario* scenario) {
           Answer a;
           if (fieldValue(parts, "inforequest") != "2") {
             a.reject = "inforequest is \"" + escapeBytes(fieldValue(parts, "inforequest")) + "\", not \"2\"";
             return a;
           }
           std::string hash = fieldValue(parts, "hash");
           const Participant* p = find([&](const Participant& q) { return !hash.empty() && q.hash == hash; });
           if (p == nullptr) {
             a.reply = {{"Result", "10"}};
             a.participant = "unknown hash";
             return a;
           }
           a.participant = p->id;
           if (p->confirmResult != "00") {
             a.reply = {{"Result", p->confirmResult}};
             return a;
           }
           std::map<std::string, std::string> plain{
               {"EncID", p->vemraid}, {"personalinfo", personalInfoXml(*p)}, {"extentinfo", extentInfoXml(*p)}};
           if (scenario != nullptr)
             for (const auto& [k, v] : scenario->plain) plain[k] = v;
           std::string iv = randomIvText();
           a.reply = {{"Result", "00"}, {"IV", iv}};
           for (const auto& [k, v] : plain) {
             auto enciphered = encipher(v, kEncKey, iv);
             if (!enciphered) throw std::runtime_error("enciphering failed");
             a.reply[k] = hexUpper(*enciphered);
           }
           return a;
         }});
    endpoints.push_back({ServerKind::Dodar, kCheckRegist, {{"tid", false}},
                         [this](const std::vector<FormPart>& parts, const Scenario*) {
                           Answer a;
                           const Participant* p = byVemraid(fieldValue(parts, "tid"));
                           if (p == nullptr) {
                             a.reply = {{"result", "NG"}, {"error", "002"}};
                             a.participant = "unknown tid";
                           } else if (p->registered) {
                             a.reply = {{"result", "SUCCESS"}, {"id_flg", p->idFlg}};
                             a.participant = p->id;
                           } else {
                             a.reply = {{"result", "NG"}, {"error", p->registError}};
                             a.participant = p->id;
                           }
                           return a;
                         }});
    endpoints.push_back({ServerKind::Dodar, kCheckLoginKiyaku, {{"cohort_no", false}},
                         [this](const std::vector<FormPart>& parts, const Scenario*) {
                           Answer a;
                           std::string cohort = fieldValue(parts, "cohort_no");
                           const Participant* p =
                               find([&](const Participant& q) { return !cohort.empty() && q.cohortNo() == cohort; });
                           if (p == nullptr) {
                             a.reply = {{"result", "ERROR"}, {"error", "100"}};
                             a.participant = "unknown cohort_no";
                           } else {
                             a.reply = {{"result", p->termsResult}, {"error", p->termsError}};
                             a.participant = p->id;
                           }
                           return a;
                         }});
    endpoints.push_back({ServerKind::Boshi, kCheckUser, {{"user_id", false}},
                         [this](const std::vector<FormPart>& parts, const Scenario*) {
                           Answer a;
                           const Participant* p = byVemraid(fieldValue(parts, "user_id"));
                           a.reply = {{"result", p != nullptr && p->boshiLinked ? "SUCCESS" : "NG"}};
                           a.participant = p != nullptr ? p->id : "unknown user_id";
                           return a;
                         }});
  }

  const Endpoint* endpointFor(ServerKind kind, std::string_view path) const {
    for (const auto& e : endpoints)
      if (e.server == kind && path.size() > 1 && path.substr(1) == e.path) return &e;
    return nullptr;
  }

  // --- scenario and record --------------------------------------------------------------------

  static std::string normalise(std::string path) {
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return path;
  }

  std::optional<Scenario> takeScenario(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scenarios.find(normalise(path));
    if (it == scenarios.end()) return std::nullopt;
    Scenario s = it->second;
    if (it->second.times > 0 && --it->second.times == 0) scenarios.erase(it);
    return s;
  }

  void addRecord(RecordEntry& entry) {
    std::lock_guard lock(mutex);
    entry.seq = nextSeq++;
    if (recordFile) {
      recordFile << entry.toJson().dump() << '\n';
      recordFile.flush();
    }
    entries.push_back(entry);
    recordCv.notify_all();
  }

  // Interruptible pause: a stopping simulator never keeps a reply hanging.
  void pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lock(stopMutex);
    stopCv.wait_for(lock, d, [this] { return stopRequested; });
  }

  bool hostMatches(ServerKind kind, const std::string& host) const {
    if (!options.checkHost) return true;
    auto bare = host.substr(0, host.find(':'));
    if (host.find(':') != std::string::npos &&
        host.find_first_not_of("0123456789", host.find(':') + 1) != std::string::npos)
      return false;
    switch (kind) {
      case ServerKind::Rurez: return bare == DODAR_SIM_VEMRA_HOST;
      case ServerKind::Dodar: return bare == DODAR_SIM_NORL_HOST || bare == DODAR_SIM_NORL_DEV_HOST;
      case ServerKind::Boshi: return bare == DODAR_SIM_BOSHI_HOST;
    }
    return false;
  }

  void reject(RecordEntry& entry, httplib::Response& res, int status, const std::string& reason) {
    entry.status = status;
    entry.error = reason;
    addRecord(entry);
    std::cerr << "dodar-server-sim: REJECTED " << serverName(entry.server) << ' ' << entry.method << ' '
              << entry.path << ": " << reason << std::endl;
    res.status = status;
    res.set_content("request rejected by the simulator: " + reason + "\n", "text/plain; charset=UTF-8");
  }

  // --- request handling ---------------------------------------------------------------------

  void handle(ServerKind kind, const httplib::Request& req, std::string body, httplib::Response& res) {
    pause(options.latency);
    RecordEntry entry;
    entry.server = kind;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    entry.host = req.get_header_value("Host");
    entry.contentType = req.get_header_value(kStashedContentType);
    entry.body = std::move(body);

    if (!hostMatches(kind, entry.host)) return reject(entry, res, 400, "Host \"" + entry.host + "\" is not this server");

    if (kind == ServerKind::Dodar && req.path.starts_with("/app/pc/")) return portalPage(req, res, entry);

    const Endpoint* endpoint = endpointFor(kind, req.path);
    if (endpoint == nullptr) return reject(entry, res, 404, "no such endpoint on this server");
    if (req.method != "POST") return reject(entry, res, 405, "method " + req.method + " instead of POST");
    if (req.get_header_value_count(kStashedContentType) != 1 || entry.contentType != kContentType)
      return reject(entry, res, 400, "Content-Type \"" + entry.contentType + "\" instead of \"" +
                                         std::string(kContentType) + "\"");
    FormParse form = parseClientMultipart(entry.body);
    if (!form.ok()) return reject(entry, res, 400, "malformed body: " + form.error);
    for (const auto& part : form.parts) entry.fields.push_back({part.name, part.value, part.isFile});

    bool sameFields = form.parts.size() == endpoint->fields.size();
    for (std::size_t i = 0; sameFields && i < form.parts.size(); ++i)
      sameFields = form.parts[i].name == endpoint->fields[i].name && form.parts[i].isFile == endpoint->fields[i].isFile;
    if (!sameFields)
      return reject(entry, res, 400,
                    "fields " + describeFields(form.parts) + " instead of " + describeFields(endpoint->fields));
    for (const auto& part : form.parts)
      if (!part.isFile && !isUtf8(part.value))
        return reject(entry, res, 400, "value of " + part.name + " is not UTF-8: " + escapeBytes(part.value));
    if (endpoint->fields.front().name == std::string_view("system_cd")) {
      if (fieldValue(form.parts, "system_cd") != kSystemCd)
        return reject(entry, res, 400, "system_cd \"" + fieldValue(form.parts, "system_cd") + "\"");
      if (fieldValue(form.parts, "api_key") != kApiKey)
        return reject(entry, res, 400, "api_key \"" + fieldValue(form.parts, "api_key") + "\"");
    }

    std::optional<Scenario> scenario = takeScenario(endpoint->path);
    Answer answer = endpoint->answer(form.parts, scenario ? &*scenario : nullptr);
    entry.participant = answer.participant;
    if (!answer.reject.empty()) return reject(entry, res, 400, answer.reject);

    nlohmann::json reply = std::move(answer.reply);
    Fault fault = Fault::None;
    if (scenario) {
      for (const auto& [k, v] : scenario->set.items()) {
        if (v.is_null())
          reply.erase(k);
        else
          reply[k] = v;
      }
      fault = scenario->fault;
    }
    entry.fault = faultName(fault);
    entry.status = fault == Fault::Http500 ? 500 : 200;
    addRecord(entry);
    if (options.verbose)
      std::cerr << "dodar-server-sim: " << serverName(kind) << " POST " << req.path << " -> " << entry.status
                << (fault == Fault::None ? "" : std::string(" fault ") + faultName(fault)) << std::endl;
    if (scenario) pause(scenario->delay);
    sendReply(req, res, reply, fault);
  }

  void sendReply(const httplib::Request& req, httplib::Response& res, const nlohmann::json& reply, Fault fault) {
    static constexpr const char* kJsonType = "application/json; charset=UTF-8";
    std::string text = reply.dump();
    switch (fault) {
      case Fault::None:
        res.set_content(text, kJsonType);
        return;
      case Fault::Http500:
        res.status = 500;
        res.set_content("<html><body><h1>500 Internal Server Error</h1></body></html>\n", "text/html");
        return;
      case Fault::NotJson:
        res.set_content("<html><body>メンテナンス中です</body></html>\n", "text/html; charset=UTF-8");
        return;
      case Fault::NotUtf8: {
        // The result value in Shift_JIS ("結果") instead of UTF-8.
        nlohmann::json copy = reply;
        copy.erase("result");
        copy.erase("Result");
        std::string body = copy.dump();
        std::string key = reply.contains("Result") ? "Result" : "result";
        body.insert(1, "\"" + key + "\":\"\x8C\x8B\x89\xCA\"" + (copy.empty() ? "" : ","));
        res.set_content(body, kJsonType);
        return;
      }
      case Fault::NotObject:
        res.set_content("[" + text + "]", kJsonType);
        return;
      case Fault::Truncated:
        res.set_content(text.substr(0, text.size() / 2), kJsonType);
        return;
      case Fault::Huge: {
        nlohmann::json copy = reply;
        copy["padding"] = std::string(1024 * 1024 + 17, 'x');
        res.set_content(copy.dump(), kJsonType);
        return;
      }
      case Fault::ShortBody: {
        auto half = std::make_shared<std::string>(text.substr(0, text.size() / 2));
        res.set_content_provider(text.size(), kJsonType,
                                 [half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(half->data(), half->size());
                                   return false;  // the connection closes short of Content-Length
                                 });
        return;
      }
      case Fault::Reset:
        resetConnection(req);
        res.set_content("", kJsonType);
        return;
    }
  }

  // Resets the TCP connection under the TLS session: with a zero linger the last close of the
  // socket sends RST. The descriptor number stays valid (now an unconnected socket), so the
  // server library's own write fails and its close stays harmless.
  static void resetConnection(const httplib::Request& req) {
    if (req.ssl == nullptr) return;
    int fd = SSL_get_fd(req.ssl);
    if (fd < 0) return;
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare < 0) return;
    ::dup2(spare, fd);
    ::close(spare);
  }

  void portalPage(const httplib::Request& req, httplib::Response& res, RecordEntry& entry) {
    static const std::map<std::string, std::string> titles{{"/app/pc/mypage.php", "マイページ"},
                                                           {"/app/pc/finish.php", "登録完了"},
                                                           {"/app/pc/finish_link.php", "連携完了"}};
    auto title = titles.find(req.path);
    if (title == titles.end()) return reject(entry, res, 404, "no such portal page");
    if (req.method != "GET") return reject(entry, res, 405, "method " + req.method + " instead of GET");
    std::string query;
    if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    std::string rows;
    std::size_t start = 0;
    while (!query.empty() && start <= query.size()) {
      std::size_t amp = query.find('&', start);
      std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      std::size_t eq = piece.find('=');
      RecordedField f{percentDecode(piece.substr(0, eq)),
                      eq == std::string::npos ? std::string() : percentDecode(piece.substr(eq + 1)), false};
      rows += "<tr><th>" + escapeMarkup(f.name) + "</th><td id=\"" + escapeMarkup(f.name) + "\">" + escapeMarkup(f.value) +
              "</td></tr>\n";
      entry.fields.push_back(std::move(f));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    entry.status = 200;
    addRecord(entry);
    if (options.verbose) std::cerr << "dodar-server-sim: page " << req.target << std::endl;
    res.set_content("<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"UTF-8\"><title>" + title->second +
                        "</title></head>\n<body><h1>" + title->second + "</h1>\n<p>受け取った値:</p>\n<table>\n" +
                        rows + "</table>\n<p>query: <code>" + escapeMarkup(query) + "</code></p>\n</body></html>\n",
                    "text/html; charset=UTF-8");
  }

  // --- servers ------------------------------------------------------------------------------

  std::pair<std::string, std::string> certFiles() const {
    std::string pem = options.certPem;
    if (pem.empty()) {
      const char* name = options.cert == CertChoice::WrongHost   ? "wronghost"
                         : options.cert == CertChoice::Untrusted ? "untrusted"
                                                                 : "server";
      pem = options.pkiDir + "/" + name + ".pem";
    }
    std::string key = pem.size() > 4 && pem.ends_with(".pem") ? pem.substr(0, pem.size() - 4) + ".key" : pem + ".key";
    return {pem, key};
  }

  void startListener(ServerKind kind, int port) {
    auto listener = std::make_unique<Listener>();
    listener->kind = kind;
    auto [pem, key] = certFiles();
    auto* counter = &listener->handshakes;
    listener->server = std::make_unique<httplib::SSLServer>([pem = pem, key = key, counter](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate_chain_file(&ctx, pem.c_str()) != 1) return false;
      if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
      if (SSL_CTX_check_private_key(&ctx) != 1) return false;
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      SSL_CTX_set_app_data(&ctx, counter);
      SSL_CTX_set_info_callback(&ctx, countHandshake);
      return true;
    });
    if (!listener->server->is_valid()) throw std::runtime_error("cannot load the server certificate " + pem);
    configure(*listener->server);
    listener->server->Get(".*", [this, kind](const httplib::Request& q, httplib::Response& r) { handle(kind, q, {}, r); });
    listener->server->Post(".*", [this, kind](const httplib::Request& q, httplib::Response& r) { handle(kind, q, q.body, r); });
    // The library parses multipart bodies itself (misreading our parts) and then leaves the body
    // empty. Before it reads the body, move the Content-Type headers aside so the raw bytes land in
    // req.body; the request object is the library's own non-const local, only handed over as const.
    listener->server->set_pre_routing_handler([](const httplib::Request& q, httplib::Response&) {
      auto& req = const_cast<httplib::Request&>(q);
      auto [first, last] = req.headers.equal_range("Content-Type");
      std::vector<std::string> values;
      for (auto it = first; it != last; ++it) values.push_back(it->second);
      req.headers.erase(first, last);
      for (auto& v : values) req.headers.emplace(kStashedContentType, std::move(v));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    listener->port = bind(*listener->server, port, serverName(kind));
    auto* svr = listener->server.get();
    listener->thread = std::thread([svr] { svr->listen_after_bind(); });
    listeners.push_back(std::move(listener));
  }

  static void configure(httplib::Server& server) {
    server.set_tcp_nodelay(true);
    // Short keep-alive so that stopping never waits long on a client's idle pooled connection.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(5);
    server.set_write_timeout(5);
  }

  static int bind(httplib::Server& server, int port, const char* name) {
    if (port == 0) {
      int chosen = server.bind_to_any_port("127.0.0.1");
      if (chosen <= 0) throw std::runtime_error(std::string("cannot bind the ") + name + " server");
      return chosen;
    }
    if (!server.bind_to_port("127.0.0.1", port))
      throw std::runtime_error(std::string("cannot bind the ") + name + " server to port " + std::to_string(port));
    return port;
  }

  void startControl(ServerSim& owner, int port) {
    control = std::make_unique<httplib::Server>();
    configure(*control);
    auto json = [](httplib::Response& res, const nlohmann::json& j) {
      res.set_content(j.dump() + "\n", "application/json; charset=UTF-8");
    };
    control->Get("/ports", [&owner](const httplib::Request&, httplib::Response& res) {
      res.set_content(owner.portsJson() + "\n", "application/json");
    });
    control->Get("/record", [this, json](const httplib::Request&, httplib::Response& res) {
      nlohmann::json all = nlohmann::json::array();
      std::lock_guard lock(mutex);
      for (const auto& e : entries) all.push_back(e.toJson());
      json(res, all);
    });
    control->Post("/record/clear", [this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mutex);
      entries.clear();
    });
    control->Post("/scenario", [this](const httplib::Request& req, httplib::Response& res) {
      try {
        std::string path = req.get_param_value("path");
        if (path.empty()) throw std::invalid_argument("missing ?path=");
        Scenario s = scenarioFromJson(nlohmann::json::parse(req.body));
        std::lock_guard lock(mutex);
        scenarios[normalise(path)] = std::move(s);
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(std::string(e.what()) + "\n", "text/plain");
      }
    });
    control->Post("/scenarios/clear", [this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mutex);
      scenarios.clear();
    });
    control->Get("/stats", [this, json](const httplib::Request&, httplib::Response& res) {
      nlohmann::json h;
      for (const auto& l : listeners) h[serverName(l->kind)] = l->handshakes.load();
      json(res, {{"handshakes", h}});
    });
    control->Post("/shutdown", [this](const httplib::Request&, httplib::Response&) { requestStop(); });
    controlPortValue = bind(*control, port, "control");
    auto* svr = control.get();
    controlThread = std::thread([svr] { svr->listen_after_bind(); });
  }

  void requestStop() {
    {
      std::lock_guard lock(stopMutex);
      stopRequested = true;
    }
    stopCv.notify_all();
  }

  void stopAll() {
    requestStop();
    if (watchdog.joinable()) watchdog.join();
    for (auto& l : listeners) l->server->stop();
    if (control) control->stop();
    for (auto& l : listeners)
      if (l->thread.joinable()) l->thread.join();
    if (controlThread.joinable()) controlThread.join();
  }
};

ServerSim::ServerSim(ServerSimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  try {
    impl_->startListener(ServerKind::Rurez, impl_->options.rurezPort);
    impl_->startListener(ServerKind::Dodar, impl_->options.dodarPort);
    impl_->startListener(ServerKind::Boshi, impl_->options.boshiPort);
    if (impl_->options.controlPort >= 0) impl_->startControl(*this, impl_->options.controlPort);
  } catch (...) {
    impl_->stopAll();
    throw;
  }
  Impl* impl = impl_.get();
  impl_->watchdog = std::thread([impl] {
    std::unique_lock lock(impl->stopMutex);
    if (impl->stopCv.wait_for(lock, impl->options.lifetime, [impl] { return impl->stopRequested; })) return;
    impl->stopRequested = true;
    lock.unlock();
    impl->stopCv.notify_all();
    std::cerr << "dodar-server-sim: lifetime of " << impl->options.lifetime.count() << " s over, stopping" << std::endl;
    for (auto& l : impl->listeners) l->server->stop();
    if (impl->control) impl->control->stop();
  });
}

ServerSim::~ServerSim() { stop(); }

int ServerSim::port(ServerKind kind) const {
  for (const auto& l : impl_->listeners)
    if (l->kind == kind) return l->port;
  return -1;
}

int ServerSim::controlPort() const { return impl_->controlPortValue; }

std::string ServerSim::portsJson() const {
  return nlohmann::json{{"rurez", port(ServerKind::Rurez)},
                        {"dodar", port(ServerKind::Dodar)},
                        {"boshi", port(ServerKind::Boshi)},
                        {"control", controlPort()}}
      .dump();
}

void ServerSim::setScenario(const std::string& endpointPath, Scenario scenario) {
  std::lock_guard lock(impl_->mutex);
  impl_->scenarios[Impl::normalise(endpointPath)] = std::move(scenario);
}

void ServerSim::clearScenarios() {
  std::lock_guard lock(impl_->mutex);
  impl_->scenarios.clear();
}

std::vector<RecordEntry> ServerSim::record() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries;
}

std::vector<RecordEntry> ServerSim::record(const std::string& endpointPath) const {
  std::string path = "/" + Impl::normalise(endpointPath);
  std::vector<RecordEntry> out;
  for (auto& e : record())
    if (e.path == path) out.push_back(std::move(e));
  return out;
}

void ServerSim::clearRecord() {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.clear();
}

bool ServerSim::waitForRecord(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->recordCv.wait_for(lock, timeout, [&] { return impl_->entries.size() >= n; });
}

std::size_t ServerSim::handshakes(ServerKind kind) const {
  for (const auto& l : impl_->listeners)
    if (l->kind == kind) return l->handshakes.load();
  return 0;
}

void ServerSim::requestStop() { impl_->requestStop(); }

void ServerSim::wait() {
  std::unique_lock lock(impl_->stopMutex);
  impl_->stopCv.wait(lock, [this] { return impl_->stopRequested; });
}

void ServerSim::stop() {
  std::lock_guard lock(impl_->lifecycleMutex);
  if (impl_->stopped) return;
  impl_->stopAll();
  impl_->stopped = true;
}

}  // namespace dodar::sim
