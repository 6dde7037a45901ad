#pragma once
// The user-information entry screen: the card-face data read-only, the participant's reading,
// e-mail address, telephone number and additional cohort number, checked here and then by the
// server before the confirmation screen opens.
#include <QWidget>
#include <memory>
#include <string>

#include "core/Common.h"
#include "core/SessionState.h"
#include "ui/Journeys.h"
#include "ui/Segue.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace Ui {
class SetUserInfoController;
}

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming): the system's own member names.
class SetUserInfoController : public QWidget {
  Q_OBJECT

 public:
  // The server's check of the cohort number, and later the registration, run in the journeys,
  // which outlive the screen. The screen serves the launch mode in the session when it is made.
  explicit SetUserInfoController(Journeys& journeys, QWidget* parent = nullptr);
  ~SetUserInfoController() override;
  SetUserInfoController(const SetUserInfoController&) = delete;
  SetUserInfoController& operator=(const SetUserInfoController&) = delete;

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

  QLabel* txt_name = nullptr;
  QLabel* txt_birth = nullptr;
  QLabel* txt_gender = nullptr;
  QLabel* txt_address = nullptr;
  QLineEdit* txt_kana = nullptr;
  QLineEdit* txt_email = nullptr;
  QLineEdit* txt_tel = nullptr;
  QLineEdit* txt_cohort = nullptr;
  QLabel* lbl_email = nullptr;
  QLabel* lbl_tel = nullptr;
  QLabel* mustmark_tel = nullptr;
  QLabel* mustmark_email = nullptr;
  QPushButton* btnNext = nullptr;
  QPushButton* btnClose = nullptr;
  QProgressBar* indicater = nullptr;

  void viewDidLoad();
  void clickBtnColse();
  void btnClickNext();
  bool isValidEmail(const std::string& str) const;
  // The mode of the launch this screen serves.
  const OptText& authflg() const { return authflg_; }
  void checkCohortNo();
  void prepare(const Segue& segue);
  void performSegue(const std::string& identifier);

  // True while any action of the application runs; presses of "next" are ignored then.
  bool busy() const { return journeys_.busy(); }

 signals:
  void segueShown(QWidget* destination);
  void busyChanged(bool busy);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showStage(Journeys::Stage stage);

  bool familyLink() const { return authflg_ == "8"; }

  std::unique_ptr<Ui::SetUserInfoController> ui_;
  Journeys& journeys_;
  OptText authflg_;
  bool shownBusy_ = false;
  bool loaded_ = false;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
