#include "ui/QtServices.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>

#include "ui/alertView.h"

namespace dodar {

void QtMainQueue::post(Task task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;  // shutting down: nothing left to show
  QMetaObject::invokeMethod(
      app, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

bool QtBrowserService::openUrl(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid()) return false;
  return QDesktopServices::openUrl(parsed);
}

void QtBrowserService::terminate() {
  QCoreApplication::quit();
}

void installQtServices() {
  services::setMainQueue(std::make_shared<QtMainQueue>());
  services::setAlertPresenter(std::make_shared<QtAlertPresenter>());
  services::setBrowserService(std::make_shared<QtBrowserService>());
}

}  // namespace dodar
