#pragma once
// Shared helpers for the tests: console capture, a recording alert presenter and browser, a
// drained main queue, and a fixture that resets the session between cases.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Services.h"
#include "tests/support/ManualMainQueue.h"
#include "core/SessionState.h"

namespace dodar::test {

// Captures console lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;        // a line equal to this
  bool containsText(const std::string& part) const;    // any line containing this
  std::string joined() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class RecordingAlerts : public AlertPresenter {
 public:
  void present(const std::string& text) override;
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RecordingBrowser : public BrowserService {
 public:
  bool openUrl(const std::string& url) override;
  void terminate() override;
  std::vector<std::string> urls() const;
  bool terminated() const;
  bool openSucceeds = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  bool terminated_ = false;
};

// Installs a manual main queue, recording alerts and browser, and resets the session.
class ServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
};

}  // namespace dodar::test
