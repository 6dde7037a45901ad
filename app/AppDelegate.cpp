#include "app/AppDelegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>
#include <string>
#include <utility>
#include <vector>

#include "core/Log.h"

namespace dodar {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr qint64 kMaxHandOverBytes = qint64{4} * 1024 * 1024;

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

}  // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent), runtimeDir_(privateRuntimeDir()) {}

void AppDelegate::applicationDidFinishLaunching() {}

void AppDelegate::applicationWillTerminate() {}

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
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  QByteArray payload;
  for (const QString& url : urls) payload += url.toUtf8() + '\n';
  socket.write(payload);
  if (!socket.waitForBytesWritten(kConnectTimeoutMs) && socket.bytesToWrite() > 0) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kConnectTimeoutMs);
  logLine("handed the launch URL to the running instance");
  return true;
}

bool AppDelegate::listen() {
  if (runtimeDir_.isEmpty()) return false;
  // Only after a refused connect, and only while holding the lock, may a stale socket be removed:
  // otherwise two starting instances could take the socket from each other.
  QLockFile lock(runtimeDir_ + QStringLiteral("/instance.lock"));
  if (!lock.tryLock(3000)) return false;
  {
    QLocalSocket probe;
    probe.connectToServer(socketPath());
    if (probe.waitForConnected(200)) return false;  // another instance won the race
  }
  QLocalServer::removeServer(socketPath());
  server_ = std::make_unique<QLocalServer>();
  if (!server_->listen(socketPath())) {
    log("single instance: cannot listen: ", server_->errorString().toStdString());
    server_.reset();
    return false;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &AppDelegate::acceptConnection);
  return true;
}

void AppDelegate::acceptConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [socket, buffer] {
      *buffer += socket->readAll();
      if (buffer->size() > kMaxHandOverBytes) {
        logLine("single instance: hand-over too large; dropped");
        buffer->clear();
        socket->abort();
      }
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
      *buffer += socket->readAll();
      QStringList urls;
      for (const QByteArray& line : buffer->split('\n')) {
        if (!line.isEmpty()) urls << QString::fromUtf8(line);
      }
      socket->deleteLater();
      if (!urls.isEmpty()) openURLs(urls);
    });
  }
}

}  // namespace dodar
