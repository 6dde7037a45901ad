#pragma once
// A chain host that records what a chain asked of its screen.
#include <mutex>
#include <string>
#include <vector>

#include "core/ChainHost.h"

namespace dodar::test {

class RecordingHost : public ChainHost {
 public:
  void alert(const std::string& text) override { add(alerts_, text); }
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
};

}  // namespace dodar::test
