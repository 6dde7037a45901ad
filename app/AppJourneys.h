#pragma once
// The owner of the journeys: the card worker and the three server chains, created by main() and
// alive until the application ends.
#include <QPointer>
#include <QWidget>
#include <memory>

#include "card/CardFlows.h"
#include "card/CardReader.h"
#include "card/CardWorker.h"
#include "core/ChainHost.h"
#include "net/CohortCheck.h"
#include "net/HttpTransport.h"
#include "net/RegistrationChain.h"
#include "net/SignInChain.h"
#include "ui/Journeys.h"

namespace dodar {

class LastTryQuestions;

class AppJourneys final : public Journeys {
  Q_OBJECT

 public:
  AppJourneys(std::shared_ptr<CardReader> reader, std::shared_ptr<HttpTransport> transport, QObject* parent = nullptr);
  ~AppJourneys() override;
  AppJourneys(const AppJourneys&) = delete;
  AppJourneys& operator=(const AppJourneys&) = delete;

  Stage stage() const override { return stage_; }
  bool readCard(CardReadRequest request, QObject* screen, std::function<void(const CardRead&)> read) override;
  bool checkCohortNo(CohortCheckInput input, QObject* screen, std::function<void()> confirmed,
                     std::function<void(OptInt qrmissmatch)> ended) override;
  bool regist(OptText userPinEntry, ConfirmationValues values, QWidget* screen, RegistrationReport report) override;
  void watchReaders() override;
  std::optional<ReaderView> readerView() const override { return readerView_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setStage(Stage stage);
  void idleAfterAlerts(std::function<void(AppJourneys&)> then);
  // A callback that reaches this object only while it exists (it may run after the application
  // has begun to end).
  template <class F>
  auto whileAlive(F f) {
    return [self = QPointer<AppJourneys>(this), f = std::move(f)](auto&&... args) mutable {
      if (AppJourneys* j = self.data()) f(*j, std::forward<decltype(args)>(args)...);
    };
  }
  void registrationCardRead(CardOutcome<CertFlowResult> result, ConfirmationValues values, SessionValues session);
  void registrationEnded();
  void abandonCohortCheck();
  std::shared_ptr<ChainHost> host(const std::function<void(AppJourneys&, const std::string&)>& openScreen,
                                  const std::function<void(AppJourneys&)>& ended);
  std::unique_ptr<CohortCheck> makeCohortCheck();

  std::shared_ptr<CardReader> reader_;
  std::shared_ptr<LastTryQuestions> lastTry_;  // asked on this thread for the card worker
  QPointer<QWidget> questionParent_;           // the screen of the card read in flight
  Stage stage_ = Stage::Idle;
  bool registering_ = false;  // from the registration button until the registration has ended
  bool terminating_ = false;  // a chain has asked the application to end

  QPointer<QObject> cohortScreen_;
  std::function<void()> cohortConfirmed_;
  std::function<void(OptInt)> cohortEnded_;
  QPointer<QWidget> confirmScreen_;
  RegistrationReport report_;

  std::unique_ptr<SignInChain> signIn_;
  std::unique_ptr<CohortCheck> cohortCheck_;
  std::unique_ptr<RegistrationChain> registration_;
  std::shared_ptr<HttpTransport> transport_;
  std::optional<ReaderView> readerView_;
  std::unique_ptr<ReaderWatcher> watcher_;
  bool watching_ = false;
  std::unique_ptr<CardWorker> worker_;  // last: joined first, before what its tasks use
};

}  // namespace dodar
