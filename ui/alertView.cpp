#include "ui/alertView.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "app/Log.h"

namespace dodar {

namespace {

void restoreFocus(QWidget* window, QWidget* focus) {
  if (window == nullptr || !window->isVisible()) return;
  // Not while another alert is still open: it keeps the focus until it is closed in turn.
  const QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr && modal != window) return;
  window->activateWindow();
  if (focus != nullptr && focus->window() == window && focus->isVisible()) focus->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace

void alertView::alertDialog(const std::string& str) { showAlert(str); }

void QtAlertPresenter::present(const std::string& text) {
  postToMain([text] {
    // Where the participant was: without a window manager (and on some platforms even with one)
    // nothing hands the focus back to that window once the alert is gone.
    QPointer<QWidget> window = QApplication::activeWindow();
    QPointer<QWidget> focus = QApplication::focusWidget();
    QMessageBox box(QMessageBox::Information, QStringLiteral("DodarRegist"), QString::fromStdString(text));
    box.setInformativeText(QString());
    box.setObjectName(QStringLiteral("alertDialog"));
    QPushButton* close = box.addButton(QStringLiteral("閉じる"), QMessageBox::AcceptRole);
    box.setDefaultButton(close);
    box.setEscapeButton(close);
    box.exec();
    logLine(box.clickedButton() == close ? "とじるクリック" : "その他");
    restoreFocus(window.data(), focus.data());
  });
}

}  // namespace dodar
