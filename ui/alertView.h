#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Services.h"

namespace dodar {

// NOLINTNEXTLINE(readability-identifier-naming): the system's own class name.
class alertView {
 public:
  // Any thread; returns at once. The alert appears later on the main thread.
  static void alertDialog(const std::string& str);
};

// Shows each message as a modal informational box with the single button "閉じる", and knows
// how many of them the participant has not closed yet.
class QtAlertPresenter : public AlertPresenter {
 public:
  void present(const std::string& text) override;
  void whenAlertsClosed(std::function<void()> then) override;

 private:
  // Counted when presented (on any thread), not when the box appears: a message still queued for
  // the main thread is already one the participant must get to read.
  struct Open {
    std::mutex mutex;
    int count = 0;
    std::vector<std::function<void()>> waiting;
  };
  // Held by each queued box; dropped when the box has been closed, or with a task never run.
  struct OpenAlert {
    explicit OpenAlert(std::shared_ptr<Open> o);
    ~OpenAlert();
    OpenAlert(const OpenAlert&) = delete;
    OpenAlert& operator=(const OpenAlert&) = delete;
    std::shared_ptr<Open> open;
  };
  std::shared_ptr<Open> open_ = std::make_shared<Open>();
};

}  // namespace dodar
