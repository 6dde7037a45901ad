#include "ui/SetUserInfoController.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "core/Log.h"
#include "core/UserInfoChecks.h"
#include "ui/ConfrimUserInfoController.h"
#include "ui/ScreenText.h"
#include "ui/alertView.h"
#include "ui_SetUserInfoController.h"

namespace dodar {
namespace {

QString qs(const OptText& s) {
  return QString::fromStdString(s.value_or(""));
}
std::string text(const QLineEdit* field) {
  return field->text().toStdString();
}

}  // namespace

SetUserInfoController::SetUserInfoController(Journeys& journeys, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::SetUserInfoController>()),
      journeys_(journeys),
      authflg_(SessionState::shared().read([](const SessionValues& v) { return v.AUTHFLG; })) {
  ui_->setupUi(this);
  showTask(*this, *ui_->lbl_task, QStringLiteral("利用者情報の入力"), authflg_);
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
  mustmark_tel = ui_->mustmark_tel;
  mustmark_email = ui_->mustmark_email;
  btnNext = ui_->btnNext;
  btnClose = ui_->btnClose;
  indicater = ui_->indicater;
  showStage(journeys_.stage());
  connect(&journeys_, &Journeys::stageChanged, this, [this](Journeys::Stage stage) { showStage(stage); });

  connect(btnNext, &QPushButton::clicked, this, [this] { btnClickNext(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { clickBtnColse(); });
  // Return in any entry field is a press of "next", as in a form.
  for (QLineEdit* field : {txt_kana, txt_email, txt_tel, txt_cohort})
    connect(field, &QLineEdit::returnPressed, btnNext, &QPushButton::click);
  txt_kana->setFocus(Qt::OtherFocusReason);
}

SetUserInfoController::~SetUserInfoController() {
  // ~QWidget announces destroyed(), and the journeys answer it by dropping this screen's cohort
  // check, which changes the stage: that must not reach a screen whose own part is already gone.
  disconnect(&journeys_, nullptr, this, nullptr);
}

void SetUserInfoController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (loaded_) return;
  loaded_ = true;
  viewDidLoad();
  txt_kana->setFocus(Qt::ActiveWindowFocusReason);
}

void SetUserInfoController::viewDidLoad() {
  txt_name->setText(qs(str_name));
  txt_birth->setText(qs(str_birth));
  txt_address->setText(qs(str_address));
  if (str_gender) txt_gender->setText(genderText(*str_gender));
  qrmissmatch = 0;
  if (familyLink()) {
    for (QWidget* w : std::initializer_list<QWidget*>{txt_tel, txt_email, lbl_tel, lbl_email, mustmark_tel, mustmark_email})
      w->setHidden(true);
  }
  // Assistive technology reads the caption as the name and the card's value as the description.
  for (QLabel* value : {txt_name, txt_birth, txt_gender, txt_address}) value->setAccessibleDescription(value->text());
  // A long address wraps: the window takes the height its rows need at its width.
  resize(width(), qMax(height(), heightForWidth(width())));
}

void SetUserInfoController::clickBtnColse() {
  window()->close();
}

void SetUserInfoController::btnClickNext() {
  // One action at a time: a second check could count one mismatch twice, and while a
  // registration runs a second confirmation screen would register the participant twice.
  if (busy()) {
    logLine("確認中のため操作を無視しました");
    return;
  }
  const bool family = familyLink();
  const UserInfoCheck check = checkUserInfoEntry({text(txt_kana), text(txt_email), text(txt_tel), text(txt_cohort)}, family);
  switch (check.outcome) {
    case UserInfoCheck::Outcome::Alert:
      alertView::alertDialog(check.text);
      return;
    case UserInfoCheck::Outcome::TelephoneCleaned:
      txt_tel->setText(QString::fromStdString(check.text));
      return;
    case UserInfoCheck::Outcome::Passed:
      break;
  }
  str_kana = text(txt_kana);
  str_email = text(txt_email);
  str_tel = text(txt_tel);
  str_cohort = text(txt_cohort);
  checkCohortNo();
}

bool SetUserInfoController::isValidEmail(const std::string& str) const {
  return dodar::isValidEmail(str);
}

void SetUserInfoController::checkCohortNo() {
  const bool started = journeys_.checkCohortNo(
      {str_cohort, str_birth, qrmissmatch}, this, [this] { performSegue("ConfirmSegue"); },
      [this](OptInt count) { qrmissmatch = count; });
  if (!started) logLine("確認中のため操作を無視しました");
}

void SetUserInfoController::showStage(Journeys::Stage stage) {
  const bool busy = stage != Journeys::Stage::Idle;
  indicater->setVisible(busy);
  ui_->lbl_status->setText(stageText(stage));
  if (busy == shownBusy_) return;
  shownBusy_ = busy;
  emit busyChanged(busy);
}

void SetUserInfoController::prepare(const Segue& segue) {
  if (segue.identifier != "ConfirmSegue") return;
  auto* next = qobject_cast<ConfrimUserInfoController*>(segue.destination);
  if (next == nullptr) return;
  next->strname = str_name;
  next->strbirth = str_birth;
  next->straddress = str_address;
  next->strgender = str_gender;
  next->strkana = str_kana;
  next->stremail = str_email;
  next->strtel = str_tel;
  next->strcohort = str_cohort;
  next->str_pin_sign = str_pin_sign;
  next->str_pin_user = str_pin_user;
  next->str_pin_birth = str_pin_birth;
  next->str_pin_due = str_pin_due;
  next->str_pin_sec = str_pin_sec;
}

void SetUserInfoController::performSegue(const std::string& identifier) {
  if (identifier != "ConfirmSegue") return;
  // A window of its own over this one: while it is open the entries stay as they were checked,
  // and closing it brings the participant back here to correct them.
  auto* destination = new ConfrimUserInfoController(journeys_, this);
  destination->setWindowFlag(Qt::Window, true);
  destination->setWindowModality(Qt::WindowModal);
  destination->setAttribute(Qt::WA_DeleteOnClose, true);
  prepare(Segue{identifier, this, destination});
  destination->show();
  emit segueShown(destination);
}

}  // namespace dodar
