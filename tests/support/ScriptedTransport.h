#pragma once
// A scripted HTTP transport (answers per URL path, on its own worker thread, optionally held until
// the test releases them), a strict reader of our multipart bodies, and AES encryption for
// building confirmation replies.
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Hex.h"
#include "net/HttpTransport.h"

namespace dodar::test {

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline HttpReply jsonReply(std::string_view body, long status = 200) {
  HttpReply r;
  r.transferred = true;
  r.status = status;
  r.body = toBytes(body);
  return r;
}

inline HttpReply transferFailure(std::string error = "Could not connect to server") {
  HttpReply r;
  r.error = std::move(error);
  return r;
}

// The ordered fields of one of our multipart bodies; empty when the body is not in our exact format.
struct Field {
  std::string name;
  bool isFile = false;
  std::string value;
};
inline std::optional<std::vector<Field>> readMultipart(const Bytes& body) {
  const std::string text = toString(body);
  const std::string delimiter = "--*****\r\n";
  const std::string closing = "--*****--\r\n";
  std::vector<Field> fields;
  std::size_t pos = 0;
  while (text.compare(pos, delimiter.size(), delimiter) == 0) {
    pos += delimiter.size();
    const std::string prefix = "Content-Disposition: form-data; name=\"";
    if (text.compare(pos, prefix.size(), prefix) != 0) return std::nullopt;
    pos += prefix.size();
    const auto quote = text.find('"', pos);
    if (quote == std::string::npos) return std::nullopt;
    Field f;
    f.name = text.substr(pos, quote - pos);
    pos = quote + 1;
    constexpr std::string_view textTail = ";\r\n\r\n";
    constexpr std::string_view fileTail = "; filename=cert.txt\r\n\r\n";
    if (text.compare(pos, textTail.size(), textTail) == 0) {
      pos += textTail.size();
    } else if (text.compare(pos, fileTail.size(), fileTail) == 0) {
      f.isFile = true;
      pos += fileTail.size();
    } else {
      return std::nullopt;
    }
    const auto end = text.find("\r\n--*****", pos);
    if (end == std::string::npos) return std::nullopt;
    f.value = text.substr(pos, end - pos);
    pos = end + 2;
    fields.push_back(std::move(f));
  }
  if (text.compare(pos, std::string::npos, closing) != 0) return std::nullopt;
  return fields;
}

inline std::string fieldsText(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& f : fields) out += f.name + (f.isFile ? "(file)" : "") + "=" + f.value + "\n";
  return out;
}

// AES-CBC/PKCS#7 as the server enciphers the confirmation fields; hex text, upper case.
inline std::string encryptHex(std::string_view plain, std::string_view key, std::string_view iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  Bytes out(plain.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(ctx.get(), out.data(), &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return bytesConvertToHexstring(out);
}

// Answers requests by the end of their URL path. Replies are delivered on the transport's own
// worker thread, as the real transport does; a held path keeps its requests until released.
class ScriptedTransport : public HttpTransport {
 public:
  ScriptedTransport() : worker_([this] { run(); }) {}
  ~ScriptedTransport() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // The reply for every request whose URL ends with path (replaces an earlier one).
  void answer(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    script_[path] = std::deque<HttpReply>{std::move(reply)};
  }
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
  }
  // Delivers the requests held for path (in arrival order) and stops holding it.
  void release(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(path);
      for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->first == path) {
          deliveries_.push_back(std::move(it->second));
          it = parked_.erase(it);
        } else {
          ++it;
        }
      }
    }
    cv_.notify_all();
  }

  void post(HttpRequest request, std::function<void(HttpReply)> done) override {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(request);
      std::string path;
      for (const auto& [p, replies] : script_)
        if (request.url.size() >= p.size() && request.url.compare(request.url.size() - p.size(), p.size(), p) == 0)
          path = p;
      HttpReply reply = transferFailure("no scripted reply for " + request.url);
      if (!path.empty()) {
        auto& replies = script_[path];
        reply = replies.front();
        if (replies.size() > 1) replies.pop_front();
      }
      auto delivery = [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); };
      if (!path.empty() && held_.count(path)) {
        parked_.emplace_back(path, std::move(delivery));
      } else {
        deliveries_.push_back(std::move(delivery));
      }
    }
    cv_.notify_all();
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      const auto slash = r.url.find('/', r.url.find("://") + 3);
      out.push_back(slash == std::string::npos ? r.url : r.url.substr(slash + 1));
    }
    return out;
  }
  // True when nothing is queued or running on the worker.
  bool idle() const {
    std::lock_guard lock(mutex_);
    return deliveries_.empty() && !busy_;
  }
  std::size_t parked() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !deliveries_.empty(); });
      if (stop_) return;
      auto delivery = std::move(deliveries_.front());
      deliveries_.pop_front();
      busy_ = true;
      lock.unlock();
      delivery();
      lock.lock();
      busy_ = false;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<HttpReply>> script_;
  std::set<std::string> held_;
  std::deque<std::pair<std::string, std::function<void()>>> parked_;
  std::deque<std::function<void()>> deliveries_;
  std::vector<HttpRequest> posted_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace dodar::test
