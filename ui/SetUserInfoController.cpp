#include "ui/SetUserInfoController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace dodar {
namespace {

QLineEdit* readOnlyField(QWidget* parent, const char* name) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromLatin1(name));
  field->setReadOnly(true);
  return field;
}

}  // namespace

SetUserInfoController::SetUserInfoController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SetUserInfoController"));
  setWindowTitle(QStringLiteral("DodarRegist 利用者情報の入力"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("マイナンバーカードの券面情報"), this);
  title->setStyleSheet(QStringLiteral("font-size: 16pt;"));
  layout->addWidget(title);
  auto* form = new QFormLayout();
  txt_name = readOnlyField(this, "txt_name");
  txt_birth = readOnlyField(this, "txt_birth");
  txt_gender = readOnlyField(this, "txt_gender");
  txt_address = readOnlyField(this, "txt_address");
  form->addRow(QStringLiteral("氏名"), txt_name);
  form->addRow(QStringLiteral("生年月日"), txt_birth);
  form->addRow(QStringLiteral("性別"), txt_gender);
  form->addRow(QStringLiteral("住所"), txt_address);
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* close = new QPushButton(QStringLiteral("閉じる"), this);
  close->setObjectName(QStringLiteral("btnClose"));
  connect(close, &QPushButton::clicked, this, [this] { clickBtnColse(); });
  buttons->addWidget(close);
  layout->addLayout(buttons);
  resize(560, 320);
}

void SetUserInfoController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!loaded_) {
    loaded_ = true;
    viewDidLoad();
  }
}

void SetUserInfoController::viewDidLoad() {
  txt_name->setText(QString::fromStdString(str_name.value_or("")));
  txt_birth->setText(QString::fromStdString(str_birth.value_or("")));
  txt_address->setText(QString::fromStdString(str_address.value_or("")));
  for (QLineEdit* field : {txt_name, txt_birth, txt_address}) field->setCursorPosition(0);  // long addresses: show the start
  if (str_gender) {
    const QString words = *str_gender == "1" ? QStringLiteral("男性") : *str_gender == "2" ? QStringLiteral("女性") : QStringLiteral("その他");
    txt_gender->setText(words);
  }
  qrmissmatch = 0;
}

void SetUserInfoController::clickBtnColse() { window()->close(); }

}  // namespace dodar
