#pragma once
// The Qt implementations of the core's seams.
#include <deque>
#include <memory>
#include <mutex>

#include "core/Services.h"

class QObject;

namespace dodar {

// Tasks from any thread run on the Qt main thread, in the order posted, one per event-loop event.
// Construct it on the main thread.
class QtMainQueue : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  void post(Task task) override;

 private:
  void runOne();

  // The tasks wait here, under a lock of our own, and the call that wakes the main thread carries
  // nothing of ours: Qt's posted-event queue is locked with futexes a thread checker cannot see, so
  // the hand-over of a task's data must not depend on it.
  std::mutex mutex_;
  std::deque<Task> tasks_;
  std::unique_ptr<QObject> receiver_;
};

class QtBrowserService : public BrowserService {
 public:
  bool openUrl(const std::string& url) override;
  void terminate() override;
};

// Installs the Qt main queue, alert presenter and browser service. Call once QApplication exists.
void installQtServices();

}  // namespace dodar
