#pragma once
// The confirmation screen: every value of the registration once more, read-only, with the
// registration button and the close button. The button has the journeys read the card once more
// and run the registration to the finish page; one at a time, with the indicator spinning
// meanwhile.
#include <QWidget>
#include <memory>

#include "core/Common.h"
#include "core/Hex.h"
#include "core/SessionState.h"
#include "ui/Journeys.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace Ui {
class ConfrimUserInfoController;
}

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming): the system's own member names.
class ConfrimUserInfoController : public QWidget {
  Q_OBJECT

 public:
  // The registration that the button starts runs in the journeys, which outlive the screen. The
  // screen serves the launch mode in the session when it is made.
  explicit ConfrimUserInfoController(Journeys& journeys, QWidget* parent = nullptr);
  ~ConfrimUserInfoController() override;
  ConfrimUserInfoController(const ConfrimUserInfoController&) = delete;
  ConfrimUserInfoController& operator=(const ConfrimUserInfoController&) = delete;

  OptText strname;
  OptText strbirth;
  OptText straddress;
  OptText strgender;
  OptText strkana;
  OptText stremail;
  OptText strtel;
  OptText strcohort;
  OptText str_pin_sign;
  OptText str_pin_user;
  OptText str_pin_birth;
  OptText str_pin_due;
  OptText str_pin_sec;
  std::optional<Bytes> dCert;
  Bytes bCert;
  OptText strvemraid;
  OptText strHash;
  Common COMMON;

  QLabel* txt_name = nullptr;
  QLabel* txt_birth = nullptr;
  QLabel* txt_gender = nullptr;
  QLabel* txt_address = nullptr;
  QLabel* txt_kana = nullptr;
  QLabel* txt_email = nullptr;
  QLabel* txt_tel = nullptr;
  QLabel* txt_cohort = nullptr;
  QLabel* lbl_email = nullptr;
  QLabel* lbl_tel = nullptr;
  QPushButton* btnRegist = nullptr;
  QPushButton* btnClose = nullptr;
  QProgressBar* indicater = nullptr;
  QLabel* lbl_status = nullptr;

  void viewDidLoad();
  void clickBtnColse();
  void btnClickRegist();
  void readVAVUser();
  // The mode of the launch this screen serves.
  const OptText& authflg() const { return authflg_; }

  // True while any action of the application runs (from a press of the registration button until
  // its card read or registration has ended); further presses are ignored meanwhile.
  bool busy() const { return journeys_.busy(); }

 signals:
  void busyChanged(bool busy);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showStage(Journeys::Stage stage);

  std::unique_ptr<Ui::ConfrimUserInfoController> ui_;
  Journeys& journeys_;
  OptText authflg_;
  bool shownBusy_ = false;
  bool loaded_ = false;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
