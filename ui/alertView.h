#pragma once
#include <memory>
#include <string>

#include "core/Services.h"

namespace dodar {

// NOLINTNEXTLINE(readability-identifier-naming): the system's own class name.
class alertView {
 public:
  // Any thread; returns at once. The alert appears later on the main thread.
  static void alertDialog(const std::string& str);
};

// Shows each message as a modal informational box with the single button "閉じる".
class QtAlertPresenter : public AlertPresenter {
 public:
  void present(const std::string& text) override;
};

}  // namespace dodar
