#pragma once
// The card-reading screen: the application's one window at start-up.
#include <QWidget>
#include <memory>
#include <string>

#include "card/CardFlows.h"
#include "card/CardReader.h"
#include "card/CardWorker.h"
#include "app/Common.h"
#include "net/HttpTransport.h"
#include "ui/Segue.h"
#include "app/SessionState.h"
#include "net/SignInChain.h"

class QLineEdit;
class QPushButton;
class QProgressBar;
class QToolButton;
class QLabel;

namespace Ui {
class ViewController;
}

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming): the system's own member names.
class ViewController : public QWidget {
  Q_OBJECT

 public:
  ViewController(std::shared_ptr<CardReader> reader, std::shared_ptr<HttpTransport> transport, QWidget* parent = nullptr);
  ~ViewController() override;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  QPushButton* btnRead = nullptr;
  QLineEdit* txt_sign_code = nullptr;
  QLineEdit* txt_user_code = nullptr;
  QLineEdit* txt_birth_code = nullptr;
  QLineEdit* txt_due_code = nullptr;
  QLineEdit* txt_sec_code = nullptr;
  QProgressBar* indicater = nullptr;
  QToolButton* btnReload = nullptr;

  std::optional<Bytes> dCert;
  OptText str_name;
  OptText str_birth;
  OptText str_gender;
  OptText str_address;
  OptText str_pin_sign;
  OptText str_pin_user;
  OptText str_pin_birth;
  OptText str_pin_due;
  OptText str_pin_sec;
  Common COMMON;
  OptText flg_type{""};

  void viewDidLoad();
  void viewWillAppear();
  void clickReadCard();
  void clickDataReload();
  void authencationSign();
  void authencationUser();
  void authencationCert();
  void prepare(const Segue& segue);
  void performSegue(const std::string& identifier);

  // The sign-in that follows the certificate read (owned here, as the screen owns its requests).
  SignInChain& signIn() { return *signIn_; }
  // True while a card flow or the sign-in runs; presses of the read button are ignored then.
  bool busy() const { return busy_; }

 signals:
  void segueShown(QWidget* destination);
  void busyChanged(bool busy);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void fillFields(bool fromAppear);
  template <class Flow>
  void readCardFace(Flow flow);
  void setBusy(bool busy);

  std::unique_ptr<Ui::ViewController> ui_;
  std::shared_ptr<CardReader> reader_;
  std::shared_ptr<HttpTransport> transport_;  // the next screens' server calls
  std::unique_ptr<SignInChain> signIn_;
  std::unique_ptr<CardWorker> worker_;  // last: joined first, before what its tasks use
  bool busy_ = false;
  bool loaded_ = false;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
