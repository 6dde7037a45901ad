/*
 * Decides whether launch URLs may reach the session: while the journeys report busy or an entry or
 * confirmation screen is visible, they are refused and the participant is alerted with the open
 * task's name; otherwise they are applied and every card screen is asked to show the new task.
 */
#include "app/LaunchGate.h"

#include <QApplication>
#include <QWidget>

#include "core/Log.h"
#include "core/Services.h"
#include "core/SessionState.h"
#include "ui/ConfrimUserInfoController.h"
#include "ui/Journeys.h"
#include "ui/ScreenText.h"
#include "ui/SetUserInfoController.h"
#include "ui/ViewController.h"

namespace dodar {
namespace {

// A hidden screen (left behind by a registration that hid its windows) is none the participant
// could still use.
bool taskScreenOpen() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    if (qobject_cast<SetUserInfoController*>(window) != nullptr || qobject_cast<ConfrimUserInfoController*>(window) != nullptr)
      return true;
  }
  return false;
}

std::string refusal(const QString& task) {
  // An empty task name gives the generic wording, without parentheses.
  const QString which = task.isEmpty() ? QStringLiteral("別の手続き") : QStringLiteral("別の手続き（%1）").arg(task);
  return (which +
          QStringLiteral("の画面が開いているため、ポータルからの新しい操作を受け付けられませんでした。その手続きを終えるか画面を"
                         "閉じてから、もう一度ポータルから操作してください。"))
      .toStdString();
}

}  // namespace

LaunchGate::LaunchGate(Journeys& journeys, Apply apply) : journeys_(&journeys), apply_(std::move(apply)) {}

void LaunchGate::operator()(const std::vector<std::string>& urls) const {
  if (journeys_->busy() || taskScreenOpen()) {
    // Never the URL itself: it carries PINs.
    logLine("launch URL refused: another task is open");
    // The name is read from the session's AUTHFLG before any new URL is applied, so it names the
    // task still open.
    showAlert(refusal(taskName(SessionState::shared().read([](const SessionValues& v) { return v.AUTHFLG; }))));
    return;
  }
  if (apply_) apply_(urls);
  // Runs after apply_, so each card screen shows the task the new URLs just put into the session.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* card = qobject_cast<ViewController*>(window)) card->showTask();
  }
}

}  // namespace dodar
