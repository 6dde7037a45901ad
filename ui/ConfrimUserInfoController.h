#pragma once
// The confirmation screen: every value of the registration once more, read-only, with the
// registration button and the close button. The button reads the card once more and runs the
// registration chain to the finish page; one at a time, with the indicator spinning meanwhile.
#include <QWidget>
#include <memory>

#include "app/Common.h"
#include "app/Hex.h"
#include "app/SessionState.h"
#include "card/CardReader.h"
#include "card/CardWorker.h"
#include "net/HttpTransport.h"
#include "net/RegistrationChain.h"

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
  // The reader and the transport serve the registration that the button starts.
  ConfrimUserInfoController(std::shared_ptr<CardReader> reader, std::shared_ptr<HttpTransport> transport,
                            QWidget* parent = nullptr);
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
  void registUserData(Bytes bb);

  // True from a press of the registration button until its card read or chain has ended; further
  // presses are ignored meanwhile.
  bool busy() const { return busy_; }

 signals:
  void busyChanged(bool busy);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void registrationEnded();
  void setBusy(bool busy, const QString& status = {});

  std::unique_ptr<Ui::ConfrimUserInfoController> ui_;
  std::shared_ptr<CardReader> reader_;
  std::shared_ptr<HttpTransport> transport_;
  std::unique_ptr<RegistrationChain> registration_;
  bool loaded_ = false;
  bool busy_ = false;
  bool closedWhileBusy_ = false;
  bool terminating_ = false;            // the chain has asked the application to end
  std::unique_ptr<CardWorker> worker_;  // last: joined first, before what its tasks use
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
