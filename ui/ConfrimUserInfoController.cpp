#include "ui/ConfrimUserInfoController.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "ui_ConfrimUserInfoController.h"

namespace dodar {
namespace {

QString qs(const OptText& s) {
  return QString::fromStdString(s.value_or(""));
}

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

}  // namespace dodar
