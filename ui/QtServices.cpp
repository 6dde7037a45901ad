#include "ui/QtServices.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QObject>
#include <QUrl>

#include "ui/alertView.h"

namespace dodar {

namespace {

// Lives on the main thread; each queued call runs the queue's oldest task. The call is queued by
// name, so the event that carries it is made and read by Qt alone.
class TaskReceiver : public QObject {
  Q_OBJECT

 public:
  explicit TaskReceiver(std::function<void()> runOne) : runOne_(std::move(runOne)) {}
  Q_INVOKABLE void runOne() { runOne_(); }

 private:
  std::function<void()> runOne_;
};

}  // namespace

QtMainQueue::QtMainQueue() : receiver_(std::make_unique<TaskReceiver>([this] { runOne(); })) {}

// Calls still queued for the receiver are discarded with it; their tasks with the queue.
QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
  if (QCoreApplication::instance() == nullptr) return;  // shutting down: nothing left to show
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  QMetaObject::invokeMethod(receiver_.get(), "runOne", Qt::QueuedConnection);
}

void QtMainQueue::runOne() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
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

#include "QtServices.moc"
