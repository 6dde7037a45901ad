/*
 * Drives the card-reading screen. It mirrors the journeys' stage and reader state in its status,
 * indicator and reader labels. When the read button is pressed, it reads the launch values from
 * the session and starts a card read in the flow the launch mode picks. A read with card-face data
 * keeps that data and opens the entry screen as a separate window, which prepare fills. Reader
 * watching starts once, after the first show.
 */
#include "ui/ViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "core/Log.h"
#include "ui/ScreenText.h"
#include "ui/SetUserInfoController.h"
#include "ui_ViewController.h"

namespace dodar {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}
std::string text(const QLineEdit* field) {
  return field->text().toStdString();
}

}  // namespace

ViewController::ViewController(Journeys& journeys, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ViewController>()), journeys_(journeys) {
  ui_->setupUi(this);
  btnRead = ui_->btnRead;
  txt_sign_code = ui_->txt_sign_code;
  txt_user_code = ui_->txt_user_code;
  txt_birth_code = ui_->txt_birth_code;
  txt_due_code = ui_->txt_due_code;
  txt_sec_code = ui_->txt_sec_code;
  indicater = ui_->indicater;
  btnReload = ui_->btnReload;
  lbl_reader = ui_->lbl_reader;
  // Shows the current state before connecting, so the screen is right even if nothing changes
  // later. Without a reader view, the label keeps its form text.
  showStage(journeys_.stage());
  connect(&journeys_, &Journeys::stageChanged, this, [this](Journeys::Stage stage) { showStage(stage); });
  if (auto view = journeys_.readerView()) showReaders(*view);
  connect(&journeys_, &Journeys::readerViewChanged, this, [this](const ReaderView& view) { showReaders(view); });

  connect(btnRead, &QPushButton::clicked, this, [this] { clickReadCard(); });
  connect(btnReload, &QToolButton::clicked, this, [this] { clickDataReload(); });
  btnRead->setFocus(Qt::OtherFocusReason);
  // Focus given to the screen itself passes on to the read button.
  setFocusProxy(btnRead);
  showTask();
  viewDidLoad();
}

ViewController::~ViewController() = default;

void ViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs on every show, so the task and the fields are refreshed each time the window appears
  // again.
  viewWillAppear();
  btnRead->setFocus(Qt::ActiveWindowFocusReason);
  if (!watchStarted_) {
    // After the first paint: the window never waits for the card service.
    watchStarted_ = true;
    // A zero-time timer runs on the next event-loop turn. It is tied to this screen, so it is
    // dropped if the screen goes first.
    QTimer::singleShot(0, this, [this] { journeys_.watchReaders(); });
  }
}

void ViewController::showReaders(const ReaderView& view) {
  lbl_reader->setText(readerText(view));
}

void ViewController::viewDidLoad() {
  // The code fields stay hidden. They only carry the launch values into the read request.
  for (QLineEdit* field : {txt_sign_code, txt_user_code, txt_birth_code, txt_due_code, txt_sec_code}) field->setHidden(true);
}

void ViewController::viewWillAppear() {
  showTask();
  fillFields(true);
}

void ViewController::showTask() {
  dodar::showTask(*this, *ui_->lbl_task, QStringLiteral("マイナンバーカード読み取り"),
                  SessionState::shared().read([](const SessionValues& v) { return v.AUTHFLG; }));
}

void ViewController::clickDataReload() {
  fillFields(false);
}

// Both PINs are logged only masked. The fields are filled only when the session has a KEY and the
// mode is "1"; the other modes fill them when read is pressed.
void ViewController::fillFields(bool fromAppear) {
  if (fromAppear) logLine("viewWillAppear()");
  const SessionValues s = SessionState::shared().snapshot();
  logLine(maskSecret(s.SIGN_PIN));
  logLine(maskSecret(s.USER_PIN));
  if (!s.KEY) return;
  if (s.AUTHFLG != "1") return;
  txt_user_code->setText(qs(*s.KEY));
  txt_birth_code->setText(qs(s.BIRTH_CODE));
  txt_due_code->setText(qs(s.DUE_CODE));
  txt_sec_code->setText(qs(s.SEC_CODE));
}

void ViewController::clickReadCard() {
  // The launch URL is in the session once the application is ready; a press before that waits.
  journeys_.whenReady(this, [this] { readCardOfSession(); });
}

void ViewController::readCardOfSession() {
  // Checked when the deferred press actually runs, which may be well after the click.
  if (busy()) {
    logLine("読み取り中のため操作を無視しました");
    return;
  }
  const SessionValues s = SessionState::shared().snapshot();
  flg_type = s.AUTHFLG;
  // Modes "1" and "8" use the user flow, with KEY as the user code plus the birth, due and sec
  // codes. Mode "2" uses the sign flow with KEY as the sign code, and "7" the cert flow. Without a
  // KEY, or in any other mode, nothing is read.
  if (flg_type == "1" || flg_type == "8") {
    if (s.KEY) {
      txt_user_code->setText(qs(*s.KEY));
      txt_birth_code->setText(qs(s.BIRTH_CODE));
      txt_due_code->setText(qs(s.DUE_CODE));
      txt_sec_code->setText(qs(s.SEC_CODE));
      authencationUser();
    }
    txt_sign_code->setHidden(true);
  } else if (flg_type == "2") {
    if (s.KEY) {
      txt_sign_code->setText(qs(*s.KEY));
      authencationSign();
    }
  } else if (flg_type == "7") {
    if (s.KEY) {
      txt_user_code->setText(qs(*s.KEY));
      authencationCert();
    }
  }
}

void ViewController::showStage(Journeys::Stage stage) {
  const bool busy = stage != Journeys::Stage::Idle;
  indicater->setVisible(busy);
  ui_->lbl_status->setText(stageText(stage));
  // busyChanged fires only between idle and busy. A change from ReadingCard to SigningIn updates
  // the text but emits nothing.
  if (busy == shownBusy_) return;
  shownBusy_ = busy;
  emit busyChanged(busy);
}

// The card-face flows end on the main thread: the data is kept and handed to the entry screen.
// The certificate flow goes on to the sign-in by itself.
void ViewController::readCard(CardReadRequest request) {
  // dCert is kept from every finished read, but only a result with face data opens the entry
  // screen. When journeys refuse to start, nothing but a log line follows.
  const bool started = journeys_.readCard(std::move(request), this, [this](const CardRead& read) {
    dCert = read.dCert;
    if (!read.face) return;
    str_name = read.face->str_name;
    str_address = read.face->str_address;
    str_birth = read.face->str_birth;
    str_gender = read.face->str_gender;
    performSegue("SetUserInfoSegue");
  });
  if (!started) logLine("読み取り中のため操作を無視しました");
}

void ViewController::authencationSign() {
  readCard({CardReadRequest::Flow::Sign, text(txt_sign_code), {}, {}, {}});
}

void ViewController::authencationUser() {
  str_pin_user = text(txt_user_code);
  str_pin_birth = text(txt_birth_code);
  str_pin_due = text(txt_due_code);
  str_pin_sec = text(txt_sec_code);
  // The codes are kept in str_pin_* so prepare can pass them on. Each holds a value here because
  // it was just assigned.
  readCard({CardReadRequest::Flow::User, {}, *str_pin_birth, *str_pin_due, *str_pin_sec});
}

void ViewController::authencationCert() {
  readCard({CardReadRequest::Flow::Cert, text(txt_user_code), {}, {}, {}});
}

void ViewController::prepare(const Segue& segue) {
  // Copies only for this identifier and a destination that really is a SetUserInfoController;
  // otherwise nothing changes.
  if (segue.identifier != "SetUserInfoSegue") return;
  auto* next = qobject_cast<SetUserInfoController*>(segue.destination);
  if (next == nullptr) return;
  next->str_name = str_name;
  next->str_birth = str_birth;
  next->str_address = str_address;
  next->str_gender = str_gender;
  next->str_pin_sign = str_pin_sign;
  next->str_pin_user = str_pin_user;
  next->str_pin_birth = str_pin_birth;
  next->str_pin_due = str_pin_due;
  next->str_pin_sec = str_pin_sec;
}

void ViewController::performSegue(const std::string& identifier) {
  if (identifier != "SetUserInfoSegue") return;
  // A window of its own, owned by this screen's window and deleted when closed.
  auto* destination = new SetUserInfoController(journeys_, window());
  destination->setWindowFlag(Qt::Window, true);
  destination->setAttribute(Qt::WA_DeleteOnClose, true);
  prepare(Segue{identifier, this, destination});
  destination->show();
  // Emitted after show(), so listeners receive a window that is already visible.
  emit segueShown(destination);
}

}  // namespace dodar
