#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>

#include "app/AppDelegate.h"
#include "app/DeferredJourneys.h"
#include "app/EngineLoader.h"
#include "app/LaunchGate.h"
#include "core/Log.h"
#include "core/ProcessArguments.h"
#include "ui/QtServices.h"
#include "ui/ViewController.h"

namespace {

// Runs `then` once, right after the widget's first paint has gone to the screen.
class AfterFirstPaint : public QObject {
 public:
  AfterFirstPaint(QWidget& widget, std::function<void()> then) : then_(std::move(then)) { widget.installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && then_) {
      watched->removeEventFilter(this);
      // Queued: the paint in progress reaches the screen first.
      QTimer::singleShot(0, this, std::exchange(then_, nullptr));
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> then_;
};

const char* const kEngineMissing =
    "アプリケーションの部品（カード読み取り・通信）を読み込めませんでした。アプリケーションを入れ直してください。";

}  // namespace

int main(int argc, char** argv) {
  // The launch URL carries PINs. Qt reads its options and our URLs from this copy and keeps
  // pointers into it; the process's own argument area, which every local user can read, is
  // overwritten before anything else runs, in the instance that hands its URL over as well.
  dodar::ProcessArguments arguments(argc, argv);
  QApplication app(arguments.count(), arguments.values());
  QApplication::setApplicationName(QStringLiteral("dodar-regist"));
  QApplication::setApplicationDisplayName(QStringLiteral("DodarRegist"));
  QApplication::setQuitOnLastWindowClosed(dodar::AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

  QStringList urls = QApplication::arguments();
  urls.removeFirst();

  dodar::AppDelegate delegate;
  if (delegate.forwardToRunningInstance(urls)) return 0;

  dodar::installQtServices();
  app.installEventFilter(&delegate);

  // The screens see these journeys from the start; the card and network engine behind them loads
  // after the first paint, so that its libraries are not on the start path.
  dodar::DeferredJourneys journeys;
  dodar::ViewController window(journeys);
  AfterFirstPaint afterPaint(window, [&delegate, &journeys, &window, urls] {
    // The lock and the listen come after the paint too; only the connect had to come first. Two
    // instances starting at once: the one that did not win hands its URL over. An instance that
    // was ending when this one started has let go of the lock by now, or this one runs alone.
    if (delegate.listen(urls) == dodar::AppDelegate::Role::HandedOver) {
      QApplication::exit(0);
      return;
    }
    dodar::EngineLoad load = dodar::loadEngine();
    if (!load.engine) {
      dodar::log("engine: ", load.error.toStdString());
      dodar::log("[alert] ", kEngineMissing);
      QMessageBox::critical(&window, QApplication::applicationDisplayName(), QString::fromUtf8(kEngineMissing));
      QApplication::exit(1);
      return;
    }
    std::shared_ptr<dodar::Engine> engine = std::move(load.engine);
    delegate.setUrlHandler(
        dodar::LaunchGate(journeys, [engine](const std::vector<std::string>& list) { engine->handleOpenUrls(list); }));
    delegate.applicationDidFinishLaunching();
    if (!urls.isEmpty()) delegate.openURLs(urls);
    journeys.attach(engine->makeJourneys());
  });
  window.show();

  // The delegate stops listening as the application starts to end (aboutToQuit), before the
  // engine's teardown, and keeps the instance lock until it goes, after the screens and the engine.
  const int rc = QApplication::exec();
  delegate.applicationWillTerminate();
  return rc;
}
