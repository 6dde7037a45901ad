#include "ui/alertView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "core/Log.h"

namespace dodar {
namespace {

// QMessageBox answers Escape by clicking its only button; here Escape closes the box like the
// window's close button, so that the console tells it apart from a press of "閉じる".
class AlertBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Cancel)) {
      close();
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
};

void restoreFocus(QWidget* window, QWidget* focus) {
  if (window == nullptr || !window->isVisible()) return;
  // Not while another alert is still open: it keeps the focus until it is closed in turn.
  const QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr && modal != window) return;
  window->activateWindow();
  if (focus != nullptr && focus->window() == window && focus->isVisible()) focus->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace

void alertView::alertDialog(const std::string& str) {
  showAlert(str);
}

QtAlertPresenter::OpenAlert::OpenAlert(std::shared_ptr<Open> o) : open(std::move(o)) {
  std::lock_guard lock(open->mutex);
  ++open->count;
}

// The waiting steps go to the main queue, whichever thread drops the last open message.
QtAlertPresenter::OpenAlert::~OpenAlert() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(open->mutex);
    if (--open->count == 0) ready.swap(open->waiting);
  }
  for (auto& then : ready) postToMain(std::move(then));
}

void QtAlertPresenter::whenAlertsClosed(std::function<void()> then) {
  {
    std::lock_guard lock(open_->mutex);
    if (open_->count > 0) {
      open_->waiting.push_back(std::move(then));
      return;
    }
  }
  postToMain(std::move(then));
}

void QtAlertPresenter::present(const std::string& text) {
  auto held = std::make_shared<OpenAlert>(open_);
  postToMain([text, held]() mutable {
    // Where the participant was: without a window manager (and on some platforms even with one)
    // nothing hands the focus back to that window once the alert is gone.
    QPointer<QWidget> window = QApplication::activeWindow();
    QPointer<QWidget> focus = QApplication::focusWidget();
    AlertBox box(QMessageBox::Information, QStringLiteral("DodarRegist"), QString::fromStdString(text));
    // Texts end with result codes from the servers: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString());
    box.setObjectName(QStringLiteral("alertDialog"));
    QPushButton* close = box.addButton(QStringLiteral("閉じる"), QMessageBox::AcceptRole);
    box.setDefaultButton(close);
    box.setEscapeButton(close);  // lets the window's close button end the box
    bool closePressed = false;
    QObject::connect(close, &QPushButton::clicked, &box, [&closePressed] { closePressed = true; });
    box.exec();
    logLine(closePressed ? "とじるクリック" : "その他");
    restoreFocus(window.data(), focus.data());
    held.reset();  // closed: what waited for it may go on
  });
}

}  // namespace dodar
