#include "ui/ConfrimUserInfoController.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "app/Log.h"
#include "app/Services.h"
#include "card/CardFlows.h"
#include "ui/ScreenHost.h"
#include "ui_ConfrimUserInfoController.h"

namespace dodar {
namespace {

QString qs(const OptText& s) {
  return QString::fromStdString(s.value_or(""));
}

// The screen's host, which lets the screen know when the chain ends the application: the screen
// must then close although a request (the terms check) may still be out.
class RegistrationHost : public ChainHost {
 public:
  RegistrationHost(std::shared_ptr<ChainHost> screenHost, std::function<void()> terminating)
      : screenHost_(std::move(screenHost)), terminating_(std::move(terminating)) {}
  void alert(const std::string& text) override { screenHost_->alert(text); }
  void openScreen(const std::string& identifier) override { screenHost_->openScreen(identifier); }
  bool openPage(const std::string& url) override { return screenHost_->openPage(url); }
  void terminate() override {
    terminating_();
    screenHost_->terminate();
  }
  void ended() override { screenHost_->ended(); }

 private:
  std::shared_ptr<ChainHost> screenHost_;
  std::function<void()> terminating_;
};

}  // namespace

ConfrimUserInfoController::ConfrimUserInfoController(std::shared_ptr<CardReader> reader, std::shared_ptr<HttpTransport> transport,
                                                     QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::ConfrimUserInfoController>()),
      reader_(std::move(reader)),
      transport_(std::move(transport)) {
  ui_->setupUi(this);
  txt_name = ui_->txt_name;
  txt_birth = ui_->txt_birth;
  txt_gender = ui_->txt_gender;
  txt_address = ui_->txt_address;
  txt_kana = ui_->txt_kana;
  txt_email = ui_->txt_email;
  txt_tel = ui_->txt_tel;
  txt_cohort = ui_->txt_cohort;
  lbl_email = ui_->lbl_email;
  lbl_tel = ui_->lbl_tel;
  btnRegist = ui_->btnRegist;
  btnClose = ui_->btnClose;
  indicater = ui_->indicater;
  lbl_status = ui_->lbl_status;
  indicater->setVisible(false);

  QPointer<ConfrimUserInfoController> self(this);
  registration_ = std::make_unique<RegistrationChain>(
      transport_,
      std::make_shared<RegistrationHost>(std::make_shared<ScreenHost>(this, nullptr, [this] { registrationEnded(); }), [self] {
        if (ConfrimUserInfoController* screen = self.data()) screen->terminating_ = true;
      }));
  worker_ = std::make_unique<CardWorker>();

  connect(btnRegist, &QPushButton::clicked, this, [this] { btnClickRegist(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { clickBtnColse(); });
  btnRegist->setFocus(Qt::OtherFocusReason);
}

ConfrimUserInfoController::~ConfrimUserInfoController() = default;

void ConfrimUserInfoController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (loaded_) return;
  loaded_ = true;
  viewDidLoad();
  btnRegist->setFocus(Qt::ActiveWindowFocusReason);
}

void ConfrimUserInfoController::viewDidLoad() {
  txt_name->setText(qs(strname));
  txt_birth->setText(qs(strbirth));
  txt_address->setText(qs(straddress));
  if (strgender) {
    txt_gender->setText(*strgender == "1"   ? QStringLiteral("男性")
                        : *strgender == "2" ? QStringLiteral("女性")
                                            : QStringLiteral("その他"));
  }
  txt_kana->setText(qs(strkana));
  txt_email->setText(qs(stremail));
  txt_tel->setText(qs(strtel));
  txt_cohort->setText(qs(strcohort));

  const bool familyLink = SessionState::shared().read([](const SessionValues& v) { return v.AUTHFLG == "8"; });
  if (!familyLink) {
    SessionState::shared().update([&](SessionValues& v) {
      v.MYNAME = strname;
      v.SELFCNO = strcohort;
    });
  } else {
    for (QWidget* w : std::initializer_list<QWidget*>{txt_tel, txt_email, lbl_tel, lbl_email}) w->setHidden(true);
  }
  // Assistive technology reads the caption as the name and the value as the description.
  for (QLabel* value : {txt_name, txt_birth, txt_gender, txt_address, txt_kana, txt_email, txt_tel, txt_cohort})
    value->setAccessibleDescription(value->text());
  resize(width(), qMax(height(), heightForWidth(width())));
}

void ConfrimUserInfoController::clickBtnColse() {
  window()->close();
}

// A registration under way goes on when the participant closes the window: the screen only hides
// until the chain has ended (the finish page still opens and ends the application). When the
// application ends, the screen closes like every window.
void ConfrimUserInfoController::closeEvent(QCloseEvent* event) {
  if (!busy_ || terminating_) {
    QWidget::closeEvent(event);
    return;
  }
  closedWhileBusy_ = true;
  event->ignore();
  hide();
}

void ConfrimUserInfoController::btnClickRegist() {
  // One registration at a time: a second press would register the participant twice.
  if (busy_) {
    logLine("登録中のため操作を無視しました");
    return;
  }
  readVAVUser();
}

void ConfrimUserInfoController::readVAVUser() {
  setBusy(true, QStringLiteral("読み取り中です。カードを抜かずにお待ちください。"));
  // After a read of the signature certificate (mode "2") the card screen hands no user PIN on;
  // the user PIN the launch URL delivered is the one the certificate read needs.
  OptText pin = str_pin_user;
  if (!pin) {
    const std::string launched = SessionState::shared().read([](const SessionValues& v) { return v.USER_PIN; });
    if (!launched.empty()) pin = launched;
  }
  QPointer<ConfrimUserInfoController> self(this);
  worker_->post([self, reader = reader_, pin] {
    auto result = dodar::readVAVUser(*reader, pin);
    // The chain starts on the main thread, where the screen and its chain live.
    postToMain([self, result = std::move(result)]() mutable {
      ConfrimUserInfoController* screen = self.data();
      if (screen == nullptr) return;
      if (!result) {
        screen->registrationEnded();
        return;
      }
      screen->dCert = std::move(result->dCert);
      screen->registUserData(std::move(result->certificate));
    });
  });
}

void ConfrimUserInfoController::registUserData(Bytes bb) {
  bCert = bb;
  setBusy(true, QStringLiteral("登録しています。しばらくお待ちください。"));
  registration_->registUserData(std::move(bb), {strname, strbirth, strgender, straddress, strkana, stremail, strtel, strcohort});
}

void ConfrimUserInfoController::registrationEnded() {
  strvemraid = registration_->strvemraid();
  strHash = registration_->strHash();
  setBusy(false);
  if (closedWhileBusy_) close();
}

void ConfrimUserInfoController::setBusy(bool busy, const QString& status) {
  lbl_status->setText(busy ? status : QString());
  if (busy_ == busy) return;
  busy_ = busy;
  indicater->setVisible(busy);
  emit busyChanged(busy);
}

}  // namespace dodar
