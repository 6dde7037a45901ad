#include "sim/servers/ReplyWriter.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace dodar::sim {
namespace {

// Ends the connection under the TLS session without a reply byte: a reset (with a zero linger the
// last close of the socket sends RST) or a close (TLS close_notify, then FIN). The descriptor
// number stays valid (now an unconnected socket), so the server library's own write fails and its
// close stays harmless.
void dropConnection(const httplib::Request& req, Fault how) {
  if (req.ssl == nullptr) return;
  int fd = SSL_get_fd(req.ssl);
  if (fd < 0) return;
  if (how == Fault::Close) {
    // This handler runs on the connection's own thread, the only one using its TLS session.
    SSL_shutdown(const_cast<SSL*>(req.ssl));
    ::shutdown(fd, SHUT_RDWR);
  } else {
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (spare < 0) return;
  ::dup2(spare, fd);
  ::close(spare);
}

}  // namespace

std::string replyJsonText(const nlohmann::json& reply, const std::vector<std::string>& keyOrder) {
  std::string text = "{";
  auto add = [&text](const std::string& key, const nlohmann::json& value) {
    if (text.size() > 1) text += ',';
    text += nlohmann::json(key).dump() + ':' + value.dump();
  };
  for (const auto& key : keyOrder)
    if (auto it = reply.find(key); it != reply.end()) add(key, *it);
  for (const auto& [key, value] : reply.items())
    if (std::find(keyOrder.begin(), keyOrder.end(), key) == keyOrder.end()) add(key, value);
  return text + "}";
}

void writeReply(const httplib::Request& req, httplib::Response& res, const Answer& answer, Fault fault) {
  static constexpr const char* kJsonType = "application/json; charset=UTF-8";
  const nlohmann::json& reply = answer.reply;
  std::string text = answer.prefix + replyJsonText(reply, answer.keyOrder);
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
      std::string rest = replyJsonText(copy, answer.keyOrder);
      std::string key = reply.contains("Result") ? "Result" : "result";
      rest.insert(1, "\"" + key + "\":\"\x8C\x8B\x89\xCA\"" + (copy.empty() ? "" : ","));
      res.set_content(answer.prefix + rest, kJsonType);
      return;
    }
    case Fault::NotObject:
      res.set_content(answer.prefix + "[" + replyJsonText(reply, answer.keyOrder) + "]", kJsonType);
      return;
    case Fault::Truncated:
      res.set_content(text.substr(0, text.size() / 2), kJsonType);
      return;
    case Fault::Huge: {
      nlohmann::json copy = reply;
      copy["padding"] = std::string(1024 * 1024 + 17, 'x');
      res.set_content(answer.prefix + replyJsonText(copy, answer.keyOrder), kJsonType);
      return;
    }
    case Fault::ShortBody: {
      auto half = std::make_shared<std::string>(text.substr(0, text.size() / 2));
      res.set_content_provider(text.size(), kJsonType, [half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(half->data(), half->size());
        return false;  // the connection closes short of Content-Length
      });
      return;
    }
    case Fault::Reset:
    case Fault::Close:
      dropConnection(req, fault);
      res.set_content("", kJsonType);
      return;
  }
}

}  // namespace dodar::sim
