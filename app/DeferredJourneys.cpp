/*
 * Stands in for the engine's journeys until attach() hands them over: before that, card, cohort
 * and registration calls return false and presses given to whenReady() wait with their screen;
 * after it, every call goes to the attached journeys, whose two signals this object re-emits as
 * its own.
 */
#include "app/DeferredJourneys.h"

#include "core/Log.h"

namespace dodar {

DeferredJourneys::~DeferredJourneys() = default;

void DeferredJourneys::attach(std::unique_ptr<Journeys> journeys) {
  // A second attach, or a null one, is ignored, so the held presses run only once.
  if (journeys_ || !journeys) return;
  journeys_ = std::move(journeys);
  connect(journeys_.get(), &Journeys::stageChanged, this, &Journeys::stageChanged);
  connect(journeys_.get(), &Journeys::readerViewChanged, this, &Journeys::readerViewChanged);
  if (watchReaders_) journeys_->watchReaders();
  // Moved out first, so held_ is already empty while the actions run.
  auto held = std::move(held_);
  held_.clear();
  for (auto& h : held) {
    // The QPointer is null once the screen has been destroyed; that press is dropped.
    if (h.screen) h.action();
  }
}

void DeferredJourneys::whenReady(QObject* screen, std::function<void()> action) {
  if (journeys_) {
    action();
    return;
  }
  logLine("準備中のため操作を保留しました");
  held_.push_back({screen, std::move(action)});
}

// Before the engine there is nothing to start: the screens ask through whenReady() first.
bool DeferredJourneys::readCard(CardReadRequest request, QObject* screen, std::function<void(const CardRead&)> read) {
  return journeys_ && journeys_->readCard(std::move(request), screen, std::move(read));
}

bool DeferredJourneys::checkCohortNo(CohortCheckInput input, QObject* screen, std::function<void()> confirmed,
                                     std::function<void(OptInt qrmissmatch)> ended) {
  return journeys_ && journeys_->checkCohortNo(std::move(input), screen, std::move(confirmed), std::move(ended));
}

bool DeferredJourneys::regist(OptText userPinEntry, ConfirmationValues values, QWidget* screen, RegistrationReport report) {
  return journeys_ && journeys_->regist(std::move(userPinEntry), std::move(values), screen, std::move(report));
}

void DeferredJourneys::watchReaders() {
  // Remembered so that attach() can replay it on the engine's journeys.
  watchReaders_ = true;
  if (journeys_) journeys_->watchReaders();
}

std::optional<ReaderView> DeferredJourneys::readerView() const {
  return journeys_ ? journeys_->readerView() : std::nullopt;
}

}  // namespace dodar
