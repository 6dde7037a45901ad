#pragma once
// Process start and end, and the receiver of the portal's launch URLs: at launch (command line),
// from a second launch (handed over through a local socket), and from the platform (FileOpen).
#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming): the system's own operation names.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(QObject* parent = nullptr);

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  void openURLs(const QStringList& urls);
  // Where launch URLs go (the engine's parser). URLs that arrive before it is set are kept, in
  // order, and handed over when it is.
  void setUrlHandler(std::function<void(const std::vector<std::string>&)> handler);
  static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }

  // Single instance. forwardToRunningInstance() hands the URLs to a running instance and
  // returns true when it took them; otherwise listen() makes this process the one that receives.
  bool forwardToRunningInstance(const QStringList& urls);
  bool listen();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void acceptConnection();
  QString socketPath() const;

  QString runtimeDir_;
  std::function<void(const std::vector<std::string>&)> urlHandler_;
  std::vector<std::string> pendingUrls_;
  std::unique_ptr<QLocalServer> server_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
