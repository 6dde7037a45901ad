/*
 * Confirmation screen: shows the registration values held in its public fields and starts the
 * registration through Journeys. The fields must be set before the first show, because
 * viewDidLoad() fills the labels once on that show. Unless the launch mode is "8", it also copies
 * the name and cohort into the session. Its indicator and status label follow the journeys' stage.
 * busyChanged fires only when the busy state flips. The registration runs in Journeys, and the
 * card buffers, id and hash come back through the report callbacks.
 */
#include "ui/ConfrimUserInfoController.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "core/Log.h"
#include "ui/ScreenText.h"
#include "ui_ConfrimUserInfoController.h"

namespace dodar {
namespace {

// An absent value is shown as empty text.
QString qs(const OptText& s) {
  return QString::fromStdString(s.value_or(""));
}

}  // namespace

// The launch mode is read from the session once; later session changes do not alter this screen.
ConfrimUserInfoController::ConfrimUserInfoController(Journeys& journeys, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::ConfrimUserInfoController>()),
      journeys_(journeys),
      authflg_(SessionState::shared().read([](const SessionValues& v) { return v.AUTHFLG; })) {
  ui_->setupUi(this);
  showTask(*this, *ui_->lbl_task, QStringLiteral("登録内容の確認"), authflg_);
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
  // Shows the current stage at once, then follows every change. Because this widget is the
  // connection's context, the connection ends with the widget.
  showStage(journeys_.stage());
  connect(&journeys_, &Journeys::stageChanged, this, [this](Journeys::Stage stage) { showStage(stage); });

  connect(btnRegist, &QPushButton::clicked, this, [this] { btnClickRegist(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { clickBtnColse(); });
  btnRegist->setFocus(Qt::OtherFocusReason);
}

ConfrimUserInfoController::~ConfrimUserInfoController() = default;

void ConfrimUserInfoController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show fills the labels and writes the session; hiding and showing again repeats
  // neither.
  if (loaded_) return;
  loaded_ = true;
  viewDidLoad();
  btnRegist->setFocus(Qt::ActiveWindowFocusReason);
}

void ConfrimUserInfoController::viewDidLoad() {
  txt_name->setText(qs(strname));
  txt_birth->setText(qs(strbirth));
  txt_address->setText(qs(straddress));
  // Without a gender the label keeps its text from the form.
  if (strgender) txt_gender->setText(genderText(*strgender));
  txt_kana->setText(qs(strkana));
  txt_email->setText(qs(stremail));
  txt_tel->setText(qs(strtel));
  txt_cohort->setText(qs(strcohort));

  // An absent mode also differs from "8", so it too writes the name and cohort into the session.
  // Mode "8" writes nothing and hides the phone and email rows with their captions.
  if (authflg_ != "8") {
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
  // Grows the height to fit wrapped values at the current width; never shrinks it.
  resize(width(), qMax(height(), heightForWidth(width())));
}

void ConfrimUserInfoController::clickBtnColse() {
  // Closes the whole top-level window, not only this widget.
  window()->close();
}

void ConfrimUserInfoController::btnClickRegist() {
  // One registration at a time: a second press would register the participant twice.
  if (busy()) {
    logLine("登録中のため操作を無視しました");
    return;
  }
  readVAVUser();
}

void ConfrimUserInfoController::readVAVUser() {
  // After a read of the signature certificate (mode "2") the card screen hands no user PIN on;
  // the user PIN the launch URL delivered is the one the certificate read needs.
  OptText pin = str_pin_user;
  if (!pin) {
    const std::string launched = SessionState::shared().read([](const SessionValues& v) { return v.USER_PIN; });
    if (!launched.empty()) pin = launched;
  }
  RegistrationReport report;
  // Journeys runs these only while the screen exists. They store the card buffers and the
  // registration's id and hash on the screen.
  report.cardRead = [this](Bytes raw, Bytes certificate) {
    dCert = std::move(raw);
    bCert = std::move(certificate);
  };
  report.ended = [this](OptText vemraid, OptText hash) {
    strvemraid = std::move(vemraid);
    strHash = std::move(hash);
  };
  const bool started =
      journeys_.regist(pin, {strname, strbirth, strgender, straddress, strkana, stremail, strtel, strcohort}, this, report);
  // regist() refuses while another action is live. This press is then dropped with the same log
  // line as a busy press.
  if (!started) logLine("登録中のため操作を無視しました");
}

void ConfrimUserInfoController::showStage(Journeys::Stage stage) {
  // Any stage other than Idle counts as busy. The label changes on every stage, but a move such as
  // ReadingCard to Registering emits nothing.
  const bool busy = stage != Journeys::Stage::Idle;
  indicater->setVisible(busy);
  lbl_status->setText(stageText(stage));
  if (busy == shownBusy_) return;
  shownBusy_ = busy;
  emit busyChanged(busy);
}

}  // namespace dodar
