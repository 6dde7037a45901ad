#pragma once
// The journeys the screens see from the first paint on, before the engine has loaded: once it has
// (and the launch URLs in hand are in the session), every call goes to the engine's journeys and
// their reports come back through this object. A press that came earlier runs then.
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "ui/Journeys.h"

namespace dodar {

class DeferredJourneys final : public Journeys {
  Q_OBJECT

 public:
  using Journeys::Journeys;
  ~DeferredJourneys() override;

  // The engine's journeys; then the presses held so far run, in order.
  void attach(std::unique_ptr<Journeys> journeys);
  bool attached() const { return journeys_ != nullptr; }

  Stage stage() const override { return journeys_ ? journeys_->stage() : Stage::Idle; }
  void whenReady(QObject* screen, std::function<void()> action) override;
  bool readCard(CardReadRequest request, QObject* screen, std::function<void(const CardRead&)> read) override;
  bool checkCohortNo(CohortCheckInput input, QObject* screen, std::function<void()> confirmed,
                     std::function<void(OptInt qrmissmatch)> ended) override;
  bool regist(OptText userPinEntry, ConfirmationValues values, QWidget* screen, RegistrationReport report) override;
  void watchReaders() override;
  std::optional<ReaderView> readerView() const override;

 private:
  std::unique_ptr<Journeys> journeys_;
  bool watchReaders_ = false;
  struct Held {
    QPointer<QObject> screen;
    std::function<void()> action;
  };
  std::vector<Held> held_;
};

}  // namespace dodar
