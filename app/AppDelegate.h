#pragma once
// Process start and end, and the receiver of the portal's launch URLs: at launch (command line),
// from a second launch (handed over through a local socket), and from the platform (FileOpen).
#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

class QLocalSocket;

namespace dodar {

// What a launch writes to hand its URLs over: one line per URL, then an empty line. The receiver
// answers with one line, kHandOverTaken, once it holds the URLs; a sender without that line knows
// nothing was taken.
class HandOverMessage {
 public:
  static constexpr qint64 kMaxBytes = qint64{4} * 1024 * 1024;  // the whole message, end line included
  static constexpr const char* kTaken = "taken\n";

  static QByteArray encode(const QStringList& urls);

  enum class State { Incomplete, Complete, TooLarge };
  // Adds bytes as they arrive, in pieces of any size.
  State add(const QByteArray& bytes);
  State state() const { return state_; }
  QStringList urls() const;  // once Complete

 private:
  QByteArray bytes_;
  qsizetype end_ = -1;  // index of the end line's '\n'
  State state_ = State::Incomplete;
};

// NOLINTBEGIN(readability-identifier-naming): the system's own operation names.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A connection that has not handed its URLs over within this time is closed: it would otherwise
  // stay open for ever.
  static constexpr std::chrono::milliseconds kHandOverLimit{5000};

  explicit AppDelegate(QObject* parent = nullptr);
  ~AppDelegate() override;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  void openURLs(const QStringList& urls);
  // Where launch URLs go (the engine's parser). URLs that arrive before it is set are kept, in
  // order, and handed over when it is.
  void setUrlHandler(std::function<void(const std::vector<std::string>&)> handler);
  static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }

  // Single instance. forwardToRunningInstance() hands the URLs to a running instance and returns
  // true once it has acknowledged them. Otherwise listen() makes this process the one that
  // receives: it waits a few seconds for an instance that is ending to let go of the lock, and
  // hands the URLs to another launch that got there first.
  bool forwardToRunningInstance(const QStringList& urls);
  enum class Role {
    Receiver,    // listening, and holding the instance lock until this object goes
    HandedOver,  // another instance took the URLs
    Alone,       // no private runtime directory, or no instance answered: runs without receiving
  };
  Role listen(const QStringList& urls);
  // From the moment the application starts to end: later launches run on their own once this
  // process has gone (the lock is kept until then).
  void stopListening();
  bool listening() const { return server_ != nullptr; }

  // Connections accepted whose hand-over has not completed.
  int pendingHandOvers() const { return static_cast<int>(pending_.size()); }
  // The clock that kHandOverLimit is measured by, so that tests can move it by hand.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  void closeOverdueConnections();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct PendingHandOver {
    QPointer<QLocalSocket> socket;
    HandOverMessage message;
    std::chrono::steady_clock::time_point deadline;
  };

  bool handOver(const QStringList& urls, QDeadlineTimer deadline);
  void acceptConnection();
  void readHandOver(QLocalSocket* socket);
  std::list<PendingHandOver>::iterator findPending(const QLocalSocket* socket);
  QString socketPath() const;

  // Declared first: released last, after the server has closed and the engine has gone.
  std::unique_ptr<QLockFile> lock_;
  QString runtimeDir_;
  std::function<void(const std::vector<std::string>&)> urlHandler_;
  std::vector<std::string> pendingUrls_;
  std::unique_ptr<QLocalServer> server_;
  std::list<PendingHandOver> pending_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
