#pragma once
// The card-reading screen: the application's one window at start-up.
#include <QWidget>
#include <memory>
#include <string>

#include "core/Common.h"
#include "core/SessionState.h"
#include "ui/Journeys.h"
#include "ui/Segue.h"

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
  // The journeys outlive the screen; its card reads, and the screens it opens, run there.
  explicit ViewController(Journeys& journeys, QWidget* parent = nullptr);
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
  QLabel* lbl_reader = nullptr;  // what the readers show, under the read button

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

  // Shows the task of the launch URL now in the session (title and caption). The screen serves
  // whichever launch is applied while it alone is open; the application calls this when it has
  // applied one.
  void showTask();

  // True while any action of the application runs (a card read, the sign-in, a check or a
  // registration); presses of the read button are ignored then.
  bool busy() const { return journeys_.busy(); }

 signals:
  void segueShown(QWidget* destination);
  void busyChanged(bool busy);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void fillFields(bool fromAppear);
  void readCardOfSession();
  void readCard(CardReadRequest request);
  void showStage(Journeys::Stage stage);
  void showReaders(const ReaderView& view);

  std::unique_ptr<Ui::ViewController> ui_;
  Journeys& journeys_;
  bool shownBusy_ = false;
  bool loaded_ = false;
  bool watchStarted_ = false;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
