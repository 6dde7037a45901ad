/*
 * Implements the recording helpers: LogCapture sends each log line into a mutex-guarded list while
 * alive, the alert presenter and browser record calls under their own mutex, and ServicesFixture
 * installs them around each case.
 */
#include "tests/support/TestSupport.h"

#include "core/Log.h"

namespace dodar::test {

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The sink keeps its own copy of the shared state, so the list it appends to lives as long as
  // the sink does, not only as long as this object.
  auto state = state_;
  setLogSink([state](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { setLogSink({}); }

// A copy is taken under the lock, so contains, containsText and joined search it without holding
// the mutex.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool LogCapture::contains(const std::string& line) const {
  for (const auto& l : lines())
    if (l == line) return true;
  return false;
}

bool LogCapture::containsText(const std::string& part) const {
  for (const auto& l : lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string LogCapture::joined() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

void RecordingAlerts::present(const std::string& text) {
  std::lock_guard lock(mutex_);
  texts_.push_back(text);
}

std::vector<std::string> RecordingAlerts::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

bool RecordingBrowser::openUrl(const std::string& url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  return openSucceeds;
}

void RecordingBrowser::terminate() {
  std::lock_guard lock(mutex_);
  terminated_ = true;
}

std::vector<std::string> RecordingBrowser::urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

bool RecordingBrowser::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

// The session is reset before the services go in, and TearDown removes them before resetting
// again, so no case sees another's session values.
void ServicesFixture::SetUp() {
  SessionState::shared().reset();
  services::setMainQueue(mainQueue);
  services::setAlertPresenter(alerts);
  services::setBrowserService(browser);
}

void ServicesFixture::TearDown() {
  services::setMainQueue(nullptr);
  services::setAlertPresenter(nullptr);
  services::setBrowserService(nullptr);
  SessionState::shared().reset();
}

}  // namespace dodar::test
