#include "ui/ViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/Log.h"
#include "app/Services.h"
#include "ui/ScreenHost.h"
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

ViewController::ViewController(std::shared_ptr<CardReader> reader, std::shared_ptr<HttpTransport> transport, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ViewController>()), reader_(std::move(reader)), transport_(transport) {
  ui_->setupUi(this);
  btnRead = ui_->btnRead;
  txt_sign_code = ui_->txt_sign_code;
  txt_user_code = ui_->txt_user_code;
  txt_birth_code = ui_->txt_birth_code;
  txt_due_code = ui_->txt_due_code;
  txt_sec_code = ui_->txt_sec_code;
  indicater = ui_->indicater;
  btnReload = ui_->btnReload;
  indicater->setVisible(false);

  signIn_ = std::make_unique<SignInChain>(
      std::move(transport),
      std::make_shared<ScreenHost>(
          this, [this](const std::string& identifier) { performSegue(identifier); }, [this] { setBusy(false); }));
  worker_ = std::make_unique<CardWorker>();

  connect(btnRead, &QPushButton::clicked, this, [this] { clickReadCard(); });
  connect(btnReload, &QToolButton::clicked, this, [this] { clickDataReload(); });
  btnRead->setFocus(Qt::OtherFocusReason);
  setFocusProxy(btnRead);
  viewDidLoad();
}

ViewController::~ViewController() = default;

void ViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  viewWillAppear();
  btnRead->setFocus(Qt::ActiveWindowFocusReason);
}

void ViewController::viewDidLoad() {
  for (QLineEdit* field : {txt_sign_code, txt_user_code, txt_birth_code, txt_due_code, txt_sec_code}) field->setHidden(true);
}

void ViewController::viewWillAppear() {
  fillFields(true);
}

void ViewController::clickDataReload() {
  fillFields(false);
}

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
  if (busy_) {
    logLine("読み取り中のため操作を無視しました");
    return;
  }
  const SessionValues s = SessionState::shared().snapshot();
  flg_type = s.AUTHFLG;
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

void ViewController::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  indicater->setVisible(busy);
  ui_->lbl_status->setText(busy ? QStringLiteral("読み取り中です。カードを抜かずにお待ちください。") : QString());
  emit busyChanged(busy);
}

// The two card-face flows end the same way: on the main thread, the data is kept and handed to
// the entry screen.
template <class Flow>
void ViewController::readCardFace(Flow flow) {
  setBusy(true);
  QPointer<ViewController> self(this);
  worker_->post([self, reader = reader_, flow = std::move(flow)] {
    auto result = flow(*reader);
    postToMain([self, result = std::move(result)] {
      if (!self) return;
      self->setBusy(false);
      if (!result) return;
      self->dCert = result->dCert;
      self->str_name = result->face.str_name;
      self->str_address = result->face.str_address;
      self->str_birth = result->face.str_birth;
      self->str_gender = result->face.str_gender;
      self->performSegue("SetUserInfoSegue");
    });
  });
}

void ViewController::authencationSign() {
  readCardFace([pin = text(txt_sign_code)](CardReader& reader) { return dodar::authencationSign(reader, pin); });
}

void ViewController::authencationUser() {
  str_pin_user = text(txt_user_code);
  str_pin_birth = text(txt_birth_code);
  str_pin_due = text(txt_due_code);
  str_pin_sec = text(txt_sec_code);
  readCardFace([birth = *str_pin_birth, due = *str_pin_due, sec = *str_pin_sec](CardReader& reader) {
    return dodar::authencationUser(reader, birth, due, sec);
  });
}

void ViewController::authencationCert() {
  const std::string pin = text(txt_user_code);
  setBusy(true);
  QPointer<ViewController> self(this);
  worker_->post([self, reader = reader_, pin] {
    auto result = dodar::authencationCert(*reader, pin);
    const bool read = result.has_value();
    Bytes raw;
    Bytes certificate;
    if (read) {
      raw = std::move(result->dCert);
      certificate = std::move(result->certificate);
    }
    // The chain starts on the main thread, where the screen and its chain live.
    postToMain([self, read, raw = std::move(raw), certificate = std::move(certificate)] {
      ViewController* screen = self.data();
      if (screen == nullptr) return;
      if (!read) {
        screen->setBusy(false);
        return;
      }
      screen->dCert = raw;
      screen->signIn().uploadData(certificate);
    });
  });
}

void ViewController::prepare(const Segue& segue) {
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
  auto* destination = new SetUserInfoController(reader_, transport_, window());
  destination->setWindowFlag(Qt::Window, true);
  destination->setAttribute(Qt::WA_DeleteOnClose, true);
  prepare(Segue{identifier, this, destination});
  destination->show();
  emit segueShown(destination);
}

}  // namespace dodar
