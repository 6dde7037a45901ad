#include "app/AppDelegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/Log.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;

constexpr int kConnectTimeoutMs = 1000;
// A running instance answers as soon as its main thread is free again; loading the engine is the
// longest it is busy.
constexpr std::chrono::milliseconds kAckWait{3000};
// An instance that is ending has stopped listening but holds the lock until its process ends; its
// teardown takes at most about a second.
constexpr std::chrono::milliseconds kEndingInstanceWait{5000};
constexpr int kLockRetryMs = 100;
constexpr qsizetype kMaxAckBytes = 64;

// A directory itself (not a link to one), owned by this user, with none of the forbidden mode bits.
bool isOwnDirectory(const QString& path, mode_t forbidden) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & forbidden) == 0;
}

// The socket lives in a directory only this user can enter, so no other local user can feed
// launch URLs (modes, PINs) into a running instance. Its parent must be writable by no one else
// either: whoever can rename entries there could put a directory of their own in its place, with
// a socket that receives the next launch's URL.
QString privateRuntimeDir() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (base.isEmpty()) {
    base = QDir::tempPath() + QStringLiteral("/dodar-regist-") + QString::number(getuid());
    ::mkdir(QFile::encodeName(base).constData(), 0700);
  }
  QString dir = base + QStringLiteral("/dodar-regist");
  if (isOwnDirectory(base, S_IWGRP | S_IWOTH)) {
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
    if (isOwnDirectory(dir, 0)) {
      QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
      if (isOwnDirectory(dir, S_IRWXG | S_IRWXO)) return dir;
    }
  }
  logLine("single instance: runtime directory is not private; running on its own");
  return {};
}

int msecsLeft(const QDeadlineTimer& deadline) {
  return static_cast<int>(std::max<qint64>(0, deadline.remainingTime()));
}

// The window the participant was looking at comes to the front: a window opened from another
// above the one that opened it, and an alert above everything.
void bringWindowsForward() {
  std::vector<QWidget*> windows;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible()) windows.push_back(widget);
  }
  const auto depth = [](const QWidget* widget) {
    int d = 0;
    for (const QWidget* p = widget->parentWidget(); p != nullptr; p = p->parentWidget()) ++d;
    return d;
  };
  std::stable_sort(windows.begin(), windows.end(), [&](const QWidget* a, const QWidget* b) { return depth(a) < depth(b); });
  for (QWidget* window : windows) {
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
  }
  QWidget* front = QApplication::activeModalWidget();
  if (front == nullptr && !windows.empty()) front = windows.back();
  if (front == nullptr) return;
  front->raise();
  front->activateWindow();
}

}  // namespace

QByteArray HandOverMessage::encode(const QStringList& urls) {
  QByteArray bytes;
  for (const QString& url : urls) {
    // A line break inside an argument would end the message early: its pieces go as lines.
    for (const QByteArray& line : url.toUtf8().split('\n')) {
      if (!line.isEmpty()) bytes += line + '\n';
    }
  }
  return bytes + '\n';
}

HandOverMessage::State HandOverMessage::add(const QByteArray& bytes) {
  if (state_ != State::Incomplete) return state_;
  // The end line may begin in an earlier piece: look again from the last byte already held.
  const qsizetype from = std::max<qsizetype>(0, bytes_.size() - 1);
  bytes_ += bytes;
  if (bytes_.startsWith('\n')) {
    end_ = 0;
  } else {
    const qsizetype at = bytes_.indexOf("\n\n", from);
    if (at >= 0) end_ = at + 1;
  }
  if (end_ >= 0) {
    state_ = end_ + 1 <= kMaxBytes ? State::Complete : State::TooLarge;
  } else if (bytes_.size() >= kMaxBytes) {
    state_ = State::TooLarge;  // its end line could not fit any more
  }
  if (state_ == State::TooLarge) bytes_.clear();
  return state_;
}

QStringList HandOverMessage::urls() const {
  QStringList urls;
  if (state_ != State::Complete) return urls;
  for (const QByteArray& line : bytes_.left(end_).split('\n')) {
    if (!line.isEmpty()) urls << QString::fromUtf8(line);
  }
  return urls;
}

AppDelegate::AppDelegate(QObject* parent) : QObject(parent), runtimeDir_(privateRuntimeDir()) {}

AppDelegate::~AppDelegate() {
  stopListening();
}

void AppDelegate::applicationDidFinishLaunching() {}

void AppDelegate::applicationWillTerminate() {
  stopListening();
}

void AppDelegate::openURLs(const QStringList& urls) {
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(urls.size()));
  for (const QString& url : urls) list.push_back(url.toStdString());
  if (!urlHandler_) {
    pendingUrls_.insert(pendingUrls_.end(), list.begin(), list.end());
    return;
  }
  urlHandler_(list);
}

void AppDelegate::setUrlHandler(std::function<void(const std::vector<std::string>&)> handler) {
  urlHandler_ = std::move(handler);
  if (!urlHandler_ || pendingUrls_.empty()) return;
  const auto pending = std::exchange(pendingUrls_, {});
  urlHandler_(pending);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FileOpen) {
    const auto* open = static_cast<QFileOpenEvent*>(event);
    const QString url = open->url().isEmpty() ? open->file() : QString::fromUtf8(open->url().toEncoded());
    openURLs({url});
    return true;
  }
  return QObject::eventFilter(watched, event);
}

QString AppDelegate::socketPath() const {
  return runtimeDir_ + QStringLiteral("/instance");
}

bool AppDelegate::forwardToRunningInstance(const QStringList& urls) {
  if (runtimeDir_.isEmpty()) return false;
  return handOver(urls, QDeadlineTimer(kConnectTimeoutMs + kAckWait.count()));
}

// The URLs count as handed over only when the receiver says it holds them: an instance that is
// ending closes the connection instead, and this launch then runs them itself.
bool AppDelegate::handOver(const QStringList& urls, QDeadlineTimer deadline) {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(std::min(kConnectTimeoutMs, msecsLeft(deadline)))) return false;
  socket.write(HandOverMessage::encode(urls));
  QByteArray answer;
  while (!answer.contains('\n')) {
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(msecsLeft(deadline))) return false;
    answer += socket.read(kMaxAckBytes - answer.size());
    if (answer.size() >= kMaxAckBytes && !answer.contains('\n')) return false;
  }
  if (answer.left(answer.indexOf('\n') + 1) != HandOverMessage::kTaken) return false;
  socket.abort();
  logLine("handed the launch URL to the running instance");
  return true;
}

AppDelegate::Role AppDelegate::listen(const QStringList& urls) {
  if (runtimeDir_.isEmpty()) return Role::Alone;
  if (server_) return Role::Receiver;
  // Held for this instance's whole life, so that nothing but its death makes it stale (Qt then
  // sees the process gone); released only once the instance has stopped listening and torn down.
  auto lock = std::make_unique<QLockFile>(runtimeDir_ + QStringLiteral("/instance.lock"));
  lock->setStaleLockTime(0);
  const QDeadlineTimer deadline(kEndingInstanceWait);
  bool waited = false;
  while (!lock->tryLock(waited ? kLockRetryMs : 0)) {
    if (lock->error() != QLockFile::LockFailedError) {
      logLine("single instance: cannot take the instance lock; running on its own");
      return Role::Alone;
    }
    // The holder is either listening (then it takes the URLs: two launches at once, or one that
    // just won the lock from an ending instance) or ending.
    if (handOver(urls, deadline)) return Role::HandedOver;
    if (deadline.hasExpired()) {
      logLine("single instance: the running instance did not answer; running on its own");
      return Role::Alone;
    }
    if (!waited) logLine("single instance: waiting for the running instance to end");
    waited = true;
  }
  // Only after a refused connect, and only while holding the lock, may a stale socket be removed:
  // otherwise a live instance could lose its socket.
  {
    QLocalSocket probe;
    probe.connectToServer(socketPath());
    if (probe.waitForConnected(200)) {
      probe.abort();
      lock.reset();
      return handOver(urls, QDeadlineTimer(kConnectTimeoutMs + kAckWait.count())) ? Role::HandedOver : Role::Alone;
    }
  }
  QLocalServer::removeServer(socketPath());
  auto server = std::make_unique<QLocalServer>();
  if (!server->listen(socketPath())) {
    log("single instance: cannot listen: ", server->errorString().toStdString());
    return Role::Alone;
  }
  lock_ = std::move(lock);
  server_ = std::move(server);
  connect(server_.get(), &QLocalServer::newConnection, this, &AppDelegate::acceptConnection);
  // Before the engine's teardown: a launch from then on waits for this process to go and runs
  // its URL itself, rather than handing it to an instance that is about to drop it.
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &AppDelegate::stopListening, Qt::UniqueConnection);
  }
  if (waited) logLine("single instance: the previous instance has ended; this one takes launch URLs");
  return Role::Receiver;
}

void AppDelegate::stopListening() {
  if (!server_) return;
  server_->close();
  server_.reset();
  // Hand-overs not completed yet are not acknowledged: their senders run the URLs themselves.
  for (PendingHandOver& pending : std::exchange(pending_, {})) {
    if (pending.socket) pending.socket->abort();
  }
  logLine("single instance: no longer taking launch URLs");
}

std::list<AppDelegate::PendingHandOver>::iterator AppDelegate::findPending(const QLocalSocket* socket) {
  return std::find_if(pending_.begin(), pending_.end(), [socket](const PendingHandOver& p) { return p.socket == socket; });
}

void AppDelegate::acceptConnection() {
  while (server_) {
    QLocalSocket* socket = server_->nextPendingConnection();
    if (socket == nullptr) return;
    socket->setParent(this);
    pending_.push_back({socket, HandOverMessage{}, clock_() + kHandOverLimit});
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readHandOver(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      const auto it = findPending(socket);
      if (it != pending_.end()) pending_.erase(it);
      socket->deleteLater();
    });
    QTimer::singleShot(kHandOverLimit, Qt::PreciseTimer, socket, [this] { closeOverdueConnections(); });
    readHandOver(socket);
  }
}

void AppDelegate::closeOverdueConnections() {
  const auto now = clock_();
  std::vector<QPointer<QLocalSocket>> overdue;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now < it->deadline) {
      ++it;
      continue;
    }
    overdue.push_back(it->socket);
    it = pending_.erase(it);
  }
  for (const auto& socket : overdue) {
    logLine("single instance: hand-over not completed in time; connection closed");
    if (socket) socket->abort();
  }
}

void AppDelegate::readHandOver(QLocalSocket* socket) {
  const auto it = findPending(socket);
  if (it == pending_.end()) return;
  switch (it->message.add(socket->readAll())) {
    case HandOverMessage::State::Incomplete:
      return;
    case HandOverMessage::State::TooLarge:
      pending_.erase(it);
      logLine("single instance: hand-over too large; dropped");
      socket->abort();
      return;
    case HandOverMessage::State::Complete:
      break;
  }
  const QStringList urls = it->message.urls();
  pending_.erase(it);
  openURLs(urls);
  // Only now, with the URLs in the session or queued for it, does the sender hear they are taken.
  socket->write(HandOverMessage::kTaken);
  socket->flush();
  socket->disconnectFromServer();
  bringWindowsForward();
}

}  // namespace dodar
