#pragma once
#include <QWidget>

#include "app/SessionState.h"
#include "app/Common.h"

class QLineEdit;

namespace dodar {

// The user-information entry screen; the card-reading screen hands the card-face data to it.
// NOLINTBEGIN(readability-identifier-naming): the system's own member names.
class SetUserInfoController : public QWidget {
  Q_OBJECT

 public:
  explicit SetUserInfoController(QWidget* parent = nullptr);

  OptText str_name;
  OptText str_birth;
  OptText str_address;
  OptText str_gender;
  OptText str_kana;
  OptText str_email;
  OptText str_tel;
  OptText str_cohort;
  OptText str_pin_sign;
  OptText str_pin_user;
  OptText str_pin_birth;
  OptText str_pin_due;
  OptText str_pin_sec;
  OptInt qrmissmatch;
  Common COMMON;

  QLineEdit* txt_name = nullptr;
  QLineEdit* txt_birth = nullptr;
  QLineEdit* txt_gender = nullptr;
  QLineEdit* txt_address = nullptr;

  void viewDidLoad();
  void clickBtnColse();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool loaded_ = false;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
