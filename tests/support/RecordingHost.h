#pragma once
// A chain host that records what a chain asked of its screen. With alerts held, each alert stays
// open until the test closes it, as the participant would, and afterAlerts() waits for that;
// otherwise every alert counts as closed at once.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ChainHost.h"
#include "core/MainQueue.h"

namespace dodar::test {

class RecordingHost : public ChainHost {
 public:
  void alert(const std::string& text) override {
    add(alerts_, text);
    std::lock_guard lock(mutex_);
    if (holdAlerts_) ++openAlerts_;
  }
  void afterAlerts(std::function<void()> then) override {
    {
      std::lock_guard lock(mutex_);
      if (openAlerts_ > 0) {
        waiting_.push_back(std::move(then));
        return;
      }
    }
    postToMain(std::move(then));
  }
  void openScreen(const std::string& identifier) override { add(screens_, identifier); }
  bool openPage(const std::string& url) override {
    add(pages_, url);
    std::lock_guard lock(mutex_);
    return openSucceeds_;
  }
  void terminate() override {
    std::lock_guard lock(mutex_);
    ++terminated_;
  }
  void ended() override {
    std::lock_guard lock(mutex_);
    ++ended_;
  }

  void holdAlerts() {
    std::lock_guard lock(mutex_);
    holdAlerts_ = true;
  }
  // The participant closes one open alert; with the last, what waited for them goes on.
  void closeAlert() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      if (openAlerts_ == 0) return;
      if (--openAlerts_ == 0) ready.swap(waiting_);
    }
    for (auto& then : ready) postToMain(std::move(then));
  }
  int openAlerts() const {
    std::lock_guard lock(mutex_);
    return openAlerts_;
  }

  void setOpenSucceeds(bool succeeds) {
    std::lock_guard lock(mutex_);
    openSucceeds_ = succeeds;
  }
  std::vector<std::string> alerts() const { return get(alerts_); }
  std::vector<std::string> screens() const { return get(screens_); }
  std::vector<std::string> pages() const { return get(pages_); }
  int terminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
  }
  int endedCount() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  void add(std::vector<std::string>& list, const std::string& value) {
    std::lock_guard lock(mutex_);
    list.push_back(value);
  }
  std::vector<std::string> get(const std::vector<std::string>& list) const {
    std::lock_guard lock(mutex_);
    return list;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> alerts_, screens_, pages_;
  int terminated_ = 0;
  int ended_ = 0;
  bool openSucceeds_ = true;
  bool holdAlerts_ = false;
  int openAlerts_ = 0;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace dodar::test
