#pragma once
// The Qt implementations of the core's seams.
#include "core/Services.h"

namespace dodar {

class QtMainQueue : public MainQueue {
 public:
  void post(Task task) override;
};

class QtBrowserService : public BrowserService {
 public:
  bool openUrl(const std::string& url) override;
  void terminate() override;
};

// Installs the Qt main queue, alert presenter and browser service. Call once QApplication exists.
void installQtServices();

}  // namespace dodar
