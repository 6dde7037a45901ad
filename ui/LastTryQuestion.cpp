/*
 * Asks, before a launch-URL PIN is sent with one try left, whether to go on, without blocking.
 * askLastTry builds a self-deleting warning box with continue and stop buttons. It wires both the
 * box's finish and its destruction to one shared once-only answer, opens the box and returns it at
 * once.
 */
#include "ui/LastTryQuestion.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <memory>

#include "core/Log.h"

namespace dodar {
namespace {

// Activates the window only while it is still visible. The old widget gets the focus back only if
// it still belongs to that window and is shown.
void restoreFocus(QWidget* window, QWidget* focus) {
  if (window == nullptr || !window->isVisible()) return;
  window->activateWindow();
  if (focus != nullptr && focus->window() == window && focus->isVisible()) focus->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace

QString lastTryQuestionText() {
  return QStringLiteral(
      "暗証番号の残り回数が１回です。暗証番号が誤っているとカードがロックされ、市区町村の窓口での手続きが必要になります。続けます"
      "か？");
}

QMessageBox* askLastTry(QWidget* parent, std::function<void(bool)> answered) {
  // Where the participant was: nothing hands the focus back to that window once the question is
  // gone (as after an alert).
  QPointer<QWidget> window = QApplication::activeWindow();
  // The QPointers become null if the window or widget is deleted while the question is open, and
  // restoreFocus then does nothing.
  QPointer<QWidget> focus = QApplication::focusWidget();
  auto* box =
      new QMessageBox(QMessageBox::Warning, QStringLiteral("DodarRegist"), lastTryQuestionText(), QMessageBox::NoButton, parent);
  QPushButton* go = box->addButton(QStringLiteral("続ける"), QMessageBox::AcceptRole);
  QPushButton* stop = box->addButton(QStringLiteral("やめる"), QMessageBox::RejectRole);
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(stop);
  box->setEscapeButton(stop);
  box->setAttribute(Qt::WA_DeleteOnClose, true);
  // With a parent, only that window is blocked; without one, every window of the application is.
  box->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);

  // Whatever ends the question answers it once.
  auto once = std::make_shared<std::function<void(bool)>>(std::move(answered));
  auto answer = [once](bool yes) {
    if (!*once) return;
    // Cleared before f runs, so if f deletes the box, the answer(false) that destroyed() triggers
    // finds nothing left to call.
    auto f = std::move(*once);
    *once = nullptr;
    logLine(yes ? "続ける" : "やめる");
    f(yes);
  };
  // clickedButton() is not go for Escape or the window's close button, so only a press of "続ける"
  // answers true.
  QObject::connect(box, &QMessageBox::finished, box, [box, go, answer, window, focus] {
    answer(box->clickedButton() == go);
    restoreFocus(window.data(), focus.data());
  });
  // No context object, so this still fires while the box is being deleted, and answers false if
  // nothing answered before.
  QObject::connect(box, &QObject::destroyed, [answer] { answer(false); });

  logLine(lastTryQuestionText().toStdString());
  box->open();
  stop->setFocus(Qt::OtherFocusReason);
  return box;
}

}  // namespace dodar
