#include <QApplication>
#include <QTimer>

#include "app/AppDelegate.h"
#include "app/AppJourneys.h"
#include "card/CardReader.h"
#include "core/ProcessArguments.h"
#include "net/HttpTransport.h"
#include "net/LazyTransport.h"
#include "ui/QtServices.h"
#include "ui/ViewController.h"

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
  if (!delegate.listen() && delegate.forwardToRunningInstance(urls)) return 0;

  dodar::installQtServices();
  app.installEventFilter(&delegate);

  auto transport = dodar::makeLazyTransport([] { return dodar::makeCurlTransport(); });
  // Before the window and after it: the work in flight outlives every window.
  dodar::AppJourneys journeys(dodar::makePcscCardReader(), transport);
  // A card read takes hundreds of milliseconds before the first request: libcurl, TLS and the CA
  // store are set up meanwhile, off the start path and off the main thread.
  QObject::connect(&journeys, &dodar::Journeys::stageChanged, &journeys, [transport](dodar::Journeys::Stage stage) {
    if (stage != dodar::Journeys::Stage::Idle) transport->prepareInBackground();
  });
  dodar::ViewController window(journeys);
  window.show();

  // The launch URL arrives after the window has appeared, as the platform delivers it.
  QTimer::singleShot(0, &delegate, [&delegate, urls] {
    delegate.applicationDidFinishLaunching();
    if (!urls.isEmpty()) delegate.openURLs(urls);
  });
  const int rc = QApplication::exec();
  delegate.applicationWillTerminate();
  return rc;
}
