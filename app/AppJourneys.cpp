#include "app/AppJourneys.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <condition_variable>
#include <mutex>

#include "card/CardFlows.h"
#include "core/ChainHost.h"
#include "core/Log.h"
#include "core/Services.h"
#include "ui/LastTryQuestion.h"
#include "ui/ScreenText.h"

namespace dodar {

// The card worker's question before the last try of a PIN: asked on the main thread, while the
// worker waits. A question that goes away unanswered (its window deleted, the queue gone) and
// every question after close() are answered no, so the worker is always released and the
// application can end while a question is open.
class LastTryQuestions final : public PinConfirmation {
 public:
  using Ask = std::function<void(std::function<void(bool)> answered)>;
  explicit LastTryQuestions(Ask ask) : ask_(std::move(ask)) {}

  bool confirmLastTry() override {
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      pending_ = pending;
    }
    {
      // The guard answers no when the last copy of the question is dropped unanswered.
      auto guard = std::make_shared<Guard>(pending);
      postToMain([ask = ask_, guard] { ask([guard](bool yes) { guard->pending->give(yes); }); });
    }
    const bool yes = pending->wait();
    std::lock_guard lock(mutex_);
    pending_.reset();
    return yes;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (pending_) pending_->give(false);
  }

 private:
  struct Pending {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> answer;
    void give(bool yes) {
      {
        std::lock_guard lock(mutex);
        if (answer) return;
        answer = yes;
      }
      answered.notify_all();
    }
    bool wait() {
      std::unique_lock lock(mutex);
      answered.wait(lock, [this] { return answer.has_value(); });
      return *answer;
    }
  };
  struct Guard {
    explicit Guard(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
    ~Guard() { pending->give(false); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    std::shared_ptr<Pending> pending;
  };

  const Ask ask_;
  std::mutex mutex_;
  bool closed_ = false;
  std::shared_ptr<Pending> pending_;
};

namespace {

// What the card flow of a request hands on: the card-face flows their items, the certificate flow
// its certificate.
struct FlowRead {
  CardRead read;
  Bytes certificate;
};

CardOutcome<FlowRead> runFlow(CardReader& reader, const CardReadRequest& request, PinConfirmation& confirm) {
  if (request.flow == CardReadRequest::Flow::Sign) {
    auto r = authencationSign(reader, request.pin, confirm);
    if (!r) return r.failure();
    return FlowRead{CardRead{r->face, std::move(r->dCert)}, {}};
  }
  if (request.flow == CardReadRequest::Flow::User) {
    auto r = authencationUser(reader, request.birthCode, request.dueCode, request.secCode, confirm);
    if (!r) return r.failure();
    return FlowRead{CardRead{r->face, std::move(r->dCert)}, {}};
  }
  auto r = authencationCert(reader, request.pin, confirm);
  if (!r) return r.failure();
  return FlowRead{CardRead{std::nullopt, std::move(r->dCert)}, std::move(r->certificate)};
}

// The launch URL's secret a card read sends.
unsigned secretOf(const CardReadRequest& request) {
  switch (request.flow) {
    case CardReadRequest::Flow::Sign:
      return rejectedSignPin;
    case CardReadRequest::Flow::User:
      return rejectedCardFaceEntry;
    case CardReadRequest::Flow::Cert:
      break;
  }
  return rejectedUserPin;
}

const std::string kPinRejectedBefore =
    "この暗証番号はカードに受け付けられなかったため、もう一度は送信しません。ポータルの画面から操作をやり直してください。";
const std::string kEntryRejectedBefore =
    "入力欄①②③の入力情報はカードに受け付けられなかったため、もう一度は送信しません。ポータルの画面から操作をやり直してください"
    "。";

// A secret of this launch URL that the card has already rejected cannot become right: it is not
// sent again (each try it spends brings the card closer to its lock); only a new launch from the
// portal brings a new one.
std::optional<CardFailure> rejectedBefore(unsigned secret, const SessionValues& session) {
  if ((session.rejectedSecrets & secret) == 0U) return std::nullopt;
  logLine("secret already rejected by the card; not sent again");
  return CardFailure{CardFailureKind::secretRejected, "verify", 0, 0,
                     secret == rejectedCardFaceEntry ? kEntryRejectedBefore : kPinRejectedBefore};
}

// Marks the secret when the card rejected it (a wrong try or a lock), unless a new launch URL has
// come in since the read began: its secrets are new.
void markIfRejected(unsigned secret, const CardFailure& failure, std::uint64_t launch) {
  if (failure.kind != CardFailureKind::wrongPin && failure.kind != CardFailureKind::pinLocked) return;
  SessionState::shared().update([&](SessionValues& v) {
    if (v.launchCount == launch) v.rejectedSecrets |= secret;
  });
}

// Shows a card flow's message here, on the main thread; false where the flow ends silently. The
// alert is itself queued: the caller lets the screens go only after it (see idleAfterAlerts).
bool tell(const CardFailure& failure) {
  if (!failure.message) return false;
  showAlert(*failure.message);
  return true;
}

}  // namespace

AppJourneys::AppJourneys(std::shared_ptr<CardReader> reader, std::shared_ptr<HttpTransport> transport, QObject* parent)
    : Journeys(parent), reader_(std::move(reader)), transport_(std::move(transport)) {
  signIn_ = std::make_unique<SignInChain>(transport_, host(nullptr, [](AppJourneys& j) { j.idleAfterAlerts(nullptr); }));
  cohortCheck_ = makeCohortCheck();
  registration_ = std::make_unique<RegistrationChain>(transport_, host(nullptr, [](AppJourneys& j) { j.registrationEnded(); }));
  lastTry_ = std::make_shared<LastTryQuestions>(whileAlive([](AppJourneys& j, std::function<void(bool)> answered) {
    QWidget* over = j.questionParent_ ? j.questionParent_->window() : QApplication::activeWindow();
    askLastTry(over, std::move(answered));
  }));
  worker_ = std::make_unique<CardWorker>();
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

// The chains' host: alerts, pages and the end of the application through the services; the
// rest comes back here while this object exists.
std::shared_ptr<ChainHost> AppJourneys::host(const std::function<void(AppJourneys&, const std::string&)>& openScreen,
                                             const std::function<void(AppJourneys&)>& ended) {
  ServicesHostCallbacks callbacks;
  if (openScreen) {
    callbacks.openScreen = whileAlive([openScreen](AppJourneys& j, const std::string& identifier) { openScreen(j, identifier); });
  }
  callbacks.ended = whileAlive([ended](AppJourneys& j) { ended(j); });
  callbacks.terminating = whileAlive([](AppJourneys& j) { j.terminating_ = true; });
  return makeServicesHost(std::move(callbacks));
}

std::unique_ptr<CohortCheck> AppJourneys::makeCohortCheck() {
  return std::make_unique<CohortCheck>(transport_,
                                       host(
                                           [](AppJourneys& j, const std::string& identifier) {
                                             if (identifier == "ConfirmSegue" && j.cohortScreen_ && j.cohortConfirmed_)
                                               j.cohortConfirmed_();
                                           },
                                           [](AppJourneys& j) {
                                             j.idleAfterAlerts([](AppJourneys& k) {
                                               if (k.cohortScreen_ && k.cohortEnded_)
                                                 k.cohortEnded_(k.cohortCheck_->qrmissmatch());
                                             });
                                           }));
}

AppJourneys::~AppJourneys() {
  // A card task waiting for the participant's answer would keep the worker from being joined.
  lastTry_->close();
}

void AppJourneys::setStage(Stage stage) {
  if (stage_ == stage) return;
  stage_ = stage;
  emit stageChanged(stage);
}

// One more turn of the main queue: an alert of the attempt, itself queued, is on screen before
// the screens go idle and take presses again.
void AppJourneys::idleAfterAlerts(std::function<void(AppJourneys&)> then) {
  postToMain(whileAlive([then = std::move(then)](AppJourneys& j) {
    j.setStage(Stage::Idle);
    if (then) then(j);
  }));
}

bool AppJourneys::readCard(CardReadRequest request, QObject* screen, std::function<void(const CardRead&)> read) {
  if (busy()) return false;
  SessionValues session = SessionState::shared().snapshot();
  setStage(Stage::ReadingCard);
  QPointer<QObject> target(screen);
  questionParent_ = qobject_cast<QWidget*>(screen);
  const unsigned secret = secretOf(request);
  std::optional<CardFailure> refused = rejectedBefore(secret, session);
  auto ended = whileAlive(
      [target, read = std::move(read), session = std::move(session), secret](AppJourneys& j, CardOutcome<FlowRead>& outcome) {
        if (!outcome) {
          markIfRejected(secret, outcome.failure(), session.launchCount);
          if (tell(outcome.failure())) {
            j.idleAfterAlerts(nullptr);
          } else {
            j.setStage(Stage::Idle);
          }
          return;
        }
        if (outcome->read.face) {
          j.setStage(Stage::Idle);
          if (target && read) read(outcome->read);
          return;
        }
        if (target && read) read(outcome->read);
        j.setStage(Stage::SigningIn);
        j.signIn_->uploadData(std::move(outcome->certificate), session);
      });
  if (refused) {
    postToMain([ended, outcome = CardOutcome<FlowRead>(std::move(*refused))]() mutable { ended(outcome); });
    return true;
  }
  worker_->post([reader = reader_, confirm = lastTry_, request = std::move(request), ended = std::move(ended)] {
    postToMain([ended, outcome = runFlow(*reader, request, *confirm)]() mutable { ended(outcome); });
  });
  return true;
}

void AppJourneys::watchReaders() {
  if (watching_) return;
  watching_ = true;
  auto changed = whileAlive([](AppJourneys& j, const ReaderView& view) {
    // Support staff see what the participant saw, as for the alerts.
    logLine("[reader] " + readerText(view).toStdString());
    j.readerView_ = view;
    emit j.readerViewChanged(view);
  });
  watcher_ = reader_->watch([changed](const ReaderView& view) { postToMain([changed, view]() mutable { changed(view); }); });
}

bool AppJourneys::checkCohortNo(CohortCheckInput input, QObject* screen, std::function<void()> confirmed,
                                std::function<void(OptInt)> ended) {
  if (busy()) return false;
  if (screen != cohortScreen_.data() && screen != nullptr) {
    // A check whose screen has gone is dropped, as the screen's own request would have been.
    connect(screen, &QObject::destroyed, this, [this, screen] {
      if (cohortScreen_.isNull() || cohortScreen_.data() == screen) abandonCohortCheck();
    });
  }
  cohortScreen_ = screen;
  cohortConfirmed_ = std::move(confirmed);
  cohortEnded_ = std::move(ended);
  setStage(Stage::CheckingCohort);
  cohortCheck_->checkCohortNo(std::move(input), SessionState::shared().snapshot());
  return true;
}

void AppJourneys::abandonCohortCheck() {
  if (stage_ != Stage::CheckingCohort || !cohortCheck_->running()) return;
  cohortCheck_ = makeCohortCheck();  // the old one abandons its request
  setStage(Stage::Idle);
}

bool AppJourneys::regist(OptText userPinEntry, ConfirmationValues values, QWidget* screen, RegistrationReport report) {
  if (busy()) return false;
  SessionValues session = SessionState::shared().snapshot();
  registering_ = true;
  confirmScreen_ = screen;
  questionParent_ = screen;
  report_ = std::move(report);
  setStage(Stage::ReadingCard);
  std::optional<CardFailure> refused = rejectedBefore(rejectedUserPin, session);
  auto ended =
      whileAlive([values = std::move(values), session = std::move(session)](AppJourneys& j, CardOutcome<CertFlowResult>& result) {
        if (!result) markIfRejected(rejectedUserPin, result.failure(), session.launchCount);
        j.registrationCardRead(std::move(result), values, session);
      });
  if (refused) {
    postToMain([ended, result = CardOutcome<CertFlowResult>(std::move(*refused))]() mutable { ended(result); });
    return true;
  }
  worker_->post([reader = reader_, confirm = lastTry_, pin = std::move(userPinEntry), ended = std::move(ended)] {
    postToMain([ended, result = readVAVUser(*reader, pin, *confirm)]() mutable { ended(result); });
  });
  return true;
}

void AppJourneys::registrationCardRead(CardOutcome<CertFlowResult> result, ConfirmationValues values, SessionValues session) {
  if (!result) {
    tell(result.failure());
    registrationEnded();
    return;
  }
  if (confirmScreen_ && report_.cardRead) report_.cardRead(result->dCert, result->certificate);
  setStage(Stage::Registering);
  registration_->registUserData(std::move(result->certificate), std::move(values), std::move(session));
}

void AppJourneys::registrationEnded() {
  // The participant closed the screen while the registration ran: it comes back with the outcome,
  // now, so that the message of the stop is shown over it and keeps the focus.
  QWidget* screen = confirmScreen_.data();
  if (screen != nullptr && !screen->isVisible() && !terminating_) {
    screen->show();
    screen->raise();
    if (QWidget* modal = QApplication::activeModalWidget()) {
      modal->raise();
      modal->activateWindow();
    } else {
      screen->activateWindow();
    }
  }
  idleAfterAlerts([](AppJourneys& j) {
    j.registering_ = false;
    if (j.confirmScreen_ && j.report_.ended) j.report_.ended(j.registration_->strvemraid(), j.registration_->strHash());
  });
}

// While a registration runs, a window that is closed only hides: with the last window closed the
// application would end, and with the entry screen deleted its confirmation screen too, and the
// registration already sent would be left without its links and its finish page.
bool AppJourneys::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && registering_ && !terminating_) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget != nullptr && widget->isWindow() && qobject_cast<QDialog*>(widget) == nullptr) {
      logLine("登録中のためウィンドウを隠しました");
      event->ignore();
      widget->hide();
      return true;
    }
  }
  return Journeys::eventFilter(watched, event);
}

}  // namespace dodar
