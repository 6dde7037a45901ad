// The real binary, started twice: the second launch hands its URL to the first and exits. The
// hand-over itself with the delegate in this process, as receiver and as sender, on a real socket.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "app/AppDelegate.h"
#include "tests/support/Process.h"

namespace dodar {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, SecondLaunchHandsItsUrlToTheRunningInstance) {
  const char* bin = std::getenv("DODAR_REGIST_BIN");
  ASSERT_NE(bin, nullptr);
  test::TempDir runtime;  // private XDG runtime directory: the socket lives inside it
  const std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.path()}};

  test::ChildProcess first(bin, {"dodarregist://authflg=7&key4=1234?tid=FIRST"}, env);
  ASSERT_TRUE(first.waitForOutput("authflg:authflg:7", 20s)) << first.output();

  test::ChildProcess second(bin, {"dodarregist://authflg=1&key1=19800101&key23=SECOND"}, env);
  const auto rc = second.waitForExit(10s);
  ASSERT_TRUE(rc.has_value()) << "second instance kept running";
  EXPECT_EQ(*rc, 0);
  EXPECT_TRUE(second.output().find("handed the launch URL to the running instance") != std::string::npos) << second.output();

  ASSERT_TRUE(first.waitForOutput("key23:key23:SECOND", 10s)) << first.output();
  EXPECT_TRUE(first.output().find("authflg:authflg:1") != std::string::npos);
  // The access code never reaches the console in clear.
  EXPECT_EQ(first.output().find("19800101"), std::string::npos);
  EXPECT_EQ(first.output().find("1234"), std::string::npos);
}

// A killed instance leaves its socket file behind. The next launch must take the socket over,
// so that a launch after it hands its URL over instead of opening a window of its own.
TEST(SingleInstance, StaleSocketIsTakenOverAndLaterLaunchesHandTheirUrlOver) {
  const char* bin = std::getenv("DODAR_REGIST_BIN");
  ASSERT_NE(bin, nullptr);
  test::TempDir runtime;
  const std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.path()}};
  const std::string socketFile = runtime.path() + "/dodar-regist/instance";
  {
    test::ChildProcess crashed(bin, {"dodarregist://authflg=7"}, env);
    ASSERT_TRUE(crashed.waitForOutput("authflg:authflg:7", 20s));
    crashed.kill();
  }
  struct stat st {};
  ASSERT_EQ(lstat(socketFile.c_str(), &st), 0) << "the killed instance left no socket behind";
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  test::ChildProcess next(bin, {"dodarregist://authflg=2"}, env);
  ASSERT_TRUE(next.waitForOutput("authflg:authflg:2", 20s)) << next.output();

  test::ChildProcess later(bin, {"dodarregist://authflg=1&key23=LATER"}, env);
  const auto rc = later.waitForExit(10s);
  ASSERT_TRUE(rc.has_value()) << "the later launch kept running on its own\n" << later.output() << "\n" << next.output();
  EXPECT_EQ(*rc, 0);
  EXPECT_NE(later.output().find("handed the launch URL to the running instance"), std::string::npos) << later.output();
  ASSERT_TRUE(next.waitForOutput("key23:key23:LATER", 10s)) << next.output();
  EXPECT_FALSE(next.waitForExit(0ms).has_value()) << "the instance that took the socket over has gone";
}

TEST(SingleInstance, AFallbackFolderOthersCanWriteToIsNotUsed) {
  // With no usable runtime directory the socket's folder goes under the temporary folder. There a
  // folder writable by others, as another user could have made it, is not used: whoever can rename
  // its entries could put a socket of their own where the next launch hands over its URL.
  const char* bin = std::getenv("DODAR_REGIST_BIN");
  ASSERT_NE(bin, nullptr);
  test::TempDir tmp;
  const std::string xdg = tmp.path() + "/xdg";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  ASSERT_EQ(chmod(xdg.c_str(), 0777), 0);  // Qt refuses a runtime directory others can enter...
  const passwd* user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  std::ofstream(tmp.path() + "/runtime-" + user->pw_name).put('x');  // ...and a file where its own fallback goes
  const std::string shared = tmp.path() + "/dodar-regist-" + std::to_string(getuid());
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  const std::map<std::string, std::string> env{
      {"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", xdg}, {"TMPDIR", tmp.path()}};

  test::ChildProcess app(bin, {"dodarregist://authflg=7"}, env);
  ASSERT_TRUE(app.waitForOutput("authflg:authflg:7", 20s)) << app.output();
  EXPECT_NE(app.output().find("runtime directory is not private; running on its own"), std::string::npos) << app.output();
  struct stat st {};
  EXPECT_NE(lstat((shared + "/dodar-regist").c_str(), &st), 0) << "a folder was made inside the shared one";
}

}  // namespace
}  // namespace dodar

namespace dodar {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until the condition holds; the deadline only ends a test that has already
// failed.
bool processUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 20s) {
  const QDeadlineTimer until(deadline);
  while (!condition()) {
    if (until.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Bytes the kernel holds for this socket that nobody has read yet.
bool unreadBytesWaiting(const QLocalSocket& socket) {
  char byte = 0;
  return ::recv(static_cast<int>(socket.socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

class HandOver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  static void TearDownTestSuite() { app_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(runtime_.path().empty());
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1), 0);
    receiver_ = std::make_unique<AppDelegate>();
    receiver_->setUrlHandler(
        [this](const std::vector<std::string>& urls) { received_.insert(received_.end(), urls.begin(), urls.end()); });
    ASSERT_EQ(receiver_->listen({}), AppDelegate::Role::Receiver);
  }

  QString socketPath() const { return QString::fromStdString(runtime_.path()) + QStringLiteral("/dodar-regist/instance"); }
  QString lockPath() const { return QString::fromStdString(runtime_.path()) + QStringLiteral("/dodar-regist/instance.lock"); }

  // A client of the receiver's socket whose connection the receiver has accepted.
  std::unique_ptr<QLocalSocket> connectClient() {
    auto client = std::make_unique<QLocalSocket>();
    const int before = receiver_->pendingHandOvers();
    client->connectToServer(socketPath());
    EXPECT_TRUE(client->waitForConnected(5000)) << client->errorString().toStdString();
    EXPECT_TRUE(processUntil([&] { return receiver_->pendingHandOvers() == before + 1; }));
    return client;
  }

  // What the receiver answered, once it has answered or closed the connection.
  static QByteArray answerOf(QLocalSocket& client) {
    QByteArray answer;
    processUntil([&] {
      answer += client.readAll();
      return answer.contains('\n') || client.state() == QLocalSocket::UnconnectedState;
    });
    return answer + client.readAll();
  }

  test::TempDir runtime_;
  std::unique_ptr<AppDelegate> receiver_;
  std::vector<std::string> received_;

 private:
  static inline int argc_ = 1;
  static inline char arg0_[] = "single_instance_test";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline std::unique_ptr<QApplication> app_;
};

// The sender hears "taken" only once the receiver holds the URLs: when the handler gets them,
// nothing has been answered yet. The message arrives in pieces, as a socket may deliver it.
TEST_F(HandOver, TheReceiverAnswersOnlyOnceItHoldsTheUrls) {
  auto client = connectClient();
  bool answeredBeforeHeld = true;
  receiver_->setUrlHandler([&](const std::vector<std::string>& urls) {
    answeredBeforeHeld = client->bytesAvailable() > 0 || unreadBytesWaiting(*client);
    received_.insert(received_.end(), urls.begin(), urls.end());
  });
  for (const char* piece : {"dodarregist://authflg=7&key4=1234?tid=A\ndodarregist://auth", "flg=1?tid=B\n", "\n"}) {
    client->write(piece);
    ASSERT_TRUE(client->waitForBytesWritten(5000));
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(answerOf(*client), QByteArray("taken\n"));
  EXPECT_EQ(received_, (std::vector<std::string>{"dodarregist://authflg=7&key4=1234?tid=A", "dodarregist://authflg=1?tid=B"}));
  EXPECT_FALSE(answeredBeforeHeld);
}

// Before the engine has loaded there is no handler yet: the URLs are held in order behind those
// of the command line, and the answer does not wait for the engine.
TEST_F(HandOver, UrlsHandedOverBeforeTheEngineAreKeptInOrder) {
  receiver_ = std::make_unique<AppDelegate>();
  ASSERT_EQ(receiver_->listen({}), AppDelegate::Role::Receiver);
  receiver_->openURLs({QStringLiteral("dodarregist://authflg=7?tid=COMMANDLINE")});
  auto client = connectClient();
  client->write(HandOverMessage::encode({QStringLiteral("dodarregist://authflg=1?tid=HANDED")}));
  EXPECT_EQ(answerOf(*client), QByteArray("taken\n"));
  std::vector<std::string> engine;
  receiver_->setUrlHandler([&](const std::vector<std::string>& urls) { engine.insert(engine.end(), urls.begin(), urls.end()); });
  EXPECT_EQ(engine, (std::vector<std::string>{"dodarregist://authflg=7?tid=COMMANDLINE", "dodarregist://authflg=1?tid=HANDED"}));
}

// A connection has kHandOverLimit to hand its URLs over, measured from its acceptance by the
// delegate's clock: just under, it is still heard; just over, it is closed unanswered.
TEST_F(HandOver, AConnectionThatSendsNothingIsClosedOnceItsTimeIsUp) {
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    std::chrono::milliseconds waited;
    const char* sentBefore;
    bool heard;
  };
  for (const Case& c : {Case{AppDelegate::kHandOverLimit - 1ms, "", true}, Case{AppDelegate::kHandOverLimit + 1ms, "", false},
                        Case{AppDelegate::kHandOverLimit + 1ms, "dodarregist://authflg=7?tid=HALF\n", false}}) {
    SCOPED_TRACE(std::to_string(c.waited.count()) + " ms, sent before: " + c.sentBefore);
    received_.clear();
    auto now = start;
    receiver_->setClock([&now] { return now; });
    auto client = connectClient();
    if (*c.sentBefore != '\0') {
      client->write(c.sentBefore);
      ASSERT_TRUE(client->waitForBytesWritten(5000));
    }
    now = start + c.waited;
    receiver_->closeOverdueConnections();
    if (c.heard) {
      EXPECT_EQ(receiver_->pendingHandOvers(), 1);
      client->write(HandOverMessage::encode({QStringLiteral("dodarregist://authflg=7?tid=LATE")}));
      EXPECT_EQ(answerOf(*client), QByteArray("taken\n"));
      EXPECT_EQ(received_, std::vector<std::string>{"dodarregist://authflg=7?tid=LATE"});
    } else {
      EXPECT_EQ(receiver_->pendingHandOvers(), 0);
      EXPECT_EQ(answerOf(*client), QByteArray());
      EXPECT_EQ(client->state(), QLocalSocket::UnconnectedState);
      EXPECT_TRUE(received_.empty());
    }
  }
}

TEST_F(HandOver, AHandOverBeyondTheSizeLimitIsClosedUnanswered) {
  auto client = connectClient();
  client->write(QByteArray(HandOverMessage::kMaxBytes + 1, 'x'));
  EXPECT_EQ(answerOf(*client), QByteArray());
  EXPECT_EQ(client->state(), QLocalSocket::UnconnectedState);
  EXPECT_TRUE(received_.empty());
}

// As the application starts to end it stops listening, and a hand-over under way is closed
// unanswered; the instance lock stays taken until the delegate has gone, after the teardown.
TEST_F(HandOver, TheReceiverStopsListeningAsTheApplicationEndsAndKeepsTheLockUntilItGoes) {
  auto client = connectClient();
  client->write("dodarregist://authflg=7?tid=UNDERWAY\n");
  ASSERT_TRUE(client->waitForBytesWritten(5000));
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QApplication::exec();  // its end announces aboutToQuit, as the product's does
  EXPECT_FALSE(receiver_->listening());
  EXPECT_EQ(answerOf(*client), QByteArray());
  EXPECT_TRUE(received_.empty());
  QLocalSocket late;
  late.connectToServer(socketPath());
  EXPECT_FALSE(late.waitForConnected(1000)) << "a launch could still hand its URL to the ending instance";

  QLockFile lock(lockPath());
  EXPECT_FALSE(lock.tryLock(0)) << "the ending instance let go of the lock before its teardown";
  EXPECT_EQ(lock.error(), QLockFile::LockFailedError);
  receiver_.reset();
  EXPECT_TRUE(lock.tryLock(0));
}

// A handed-over URL brings the application's window forward, the one opened last on top.
TEST_F(HandOver, AHandOverBringsTheWindowForward) {
  QWidget card;
  card.setWindowTitle(QStringLiteral("card"));
  card.show();
  auto* entry = new QWidget(&card, Qt::Window);  // as a screen opens the next one
  entry->show();
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(processUntil([&] { return QApplication::activeWindow() == &other; }));

  auto client = connectClient();
  client->write(HandOverMessage::encode({QStringLiteral("dodarregist://authflg=7?tid=FORWARD")}));
  EXPECT_EQ(answerOf(*client), QByteArray("taken\n"));
  EXPECT_TRUE(processUntil([&] { return QApplication::activeWindow() == entry; }))
      << "active: " << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "none");
}

// The message as the socket delivers it, in pieces of any size.
TEST(HandOverMessageTest, ReadsTheWholeMessageHoweverItIsCut) {
  const QByteArray message =
      HandOverMessage::encode({QStringLiteral("dodarregist://a?x=1"), QStringLiteral("dodarregist://b\nc")});
  ASSERT_EQ(message, QByteArray("dodarregist://a?x=1\ndodarregist://b\nc\n\n"));
  for (qsizetype piece : {qsizetype{1}, qsizetype{2}, qsizetype{7}, message.size() - 1, message.size()}) {
    SCOPED_TRACE(piece);
    HandOverMessage reader;
    for (qsizetype at = 0; at < message.size(); at += piece) {
      const bool last = at + piece >= message.size();
      EXPECT_EQ(reader.add(message.mid(at, piece)), last ? HandOverMessage::State::Complete : HandOverMessage::State::Incomplete);
    }
    EXPECT_EQ(reader.urls(), (QStringList{"dodarregist://a?x=1", "dodarregist://b", "c"}));
  }
  HandOverMessage none;  // a launch without a URL brings the window forward all the same
  EXPECT_EQ(none.add(HandOverMessage::encode({})), HandOverMessage::State::Complete);
  EXPECT_TRUE(none.urls().isEmpty());
}

TEST(HandOverMessageTest, TheSizeLimitCountsTheWholeMessage) {
  const qsizetype limit = HandOverMessage::kMaxBytes;
  struct Case {
    qsizetype urlBytes;  // one URL line: the URL, its '\n', then the end line's '\n'
    HandOverMessage::State state;
  };
  for (const Case& c : {Case{limit - 2, HandOverMessage::State::Complete}, Case{limit - 1, HandOverMessage::State::TooLarge}}) {
    SCOPED_TRACE(c.urlBytes);
    const QByteArray message = QByteArray(c.urlBytes, 'u') + "\n\n";
    HandOverMessage whole;
    EXPECT_EQ(whole.add(message), c.state);
    HandOverMessage pieces;
    HandOverMessage::State state = HandOverMessage::State::Incomplete;
    for (qsizetype at = 0; at < message.size() && state == HandOverMessage::State::Incomplete; at += 65536)
      state = pieces.add(message.mid(at, 65536));
    EXPECT_EQ(state, c.state);
  }
}

// The sender counts the URLs as handed over only on the receiver's answer. Here the test plays an
// instance that is ending: it reads the URL and closes the connection unanswered, or leaves it
// unanswered, and holds the instance lock a while longer. The launch waits for it and then runs
// its URL itself, as the instance that later launches hand theirs to.
TEST(SingleInstanceFallback, ALaunchNotAnsweredRunsItsUrlItselfOnceTheEndingInstanceHasGone) {
  const char* bin = std::getenv("DODAR_REGIST_BIN");
  ASSERT_NE(bin, nullptr);
  int argc = 1;
  char arg0[] = "single_instance_test";
  char* argv[] = {arg0, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  for (const bool closeUnanswered : {true, false}) {
    SCOPED_TRACE(closeUnanswered ? "closed unanswered" : "left unanswered");
    test::TempDir runtime;
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    const QString dir = QString::fromStdString(runtime.path()) + QStringLiteral("/dodar-regist");
    ASSERT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0700), 0);
    QLockFile ending(dir + QStringLiteral("/instance.lock"));
    ASSERT_TRUE(ending.tryLock(0));
    QLocalServer server;
    ASSERT_TRUE(server.listen(dir + QStringLiteral("/instance")));

    const std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.path()}};
    test::ChildProcess launch(bin, {"dodarregist://authflg=7&key4=1234?tid=FALLBACK"}, env);
    ASSERT_TRUE(server.waitForNewConnection(20000));
    std::unique_ptr<QLocalSocket> connection(server.nextPendingConnection());
    QByteArray handed;
    while (!handed.endsWith("\n\n") && connection->waitForReadyRead(20000)) handed += connection->readAll();
    EXPECT_EQ(handed, QByteArray("dodarregist://authflg=7&key4=1234?tid=FALLBACK\n\n"));
    if (closeUnanswered) connection->abort();
    server.close();

    ASSERT_TRUE(launch.waitForOutput("single instance: waiting for the running instance to end", 20s)) << launch.output();
    EXPECT_EQ(launch.output().find("tid=FALLBACK"), std::string::npos) << "ran its URL while the ending instance was still there";
    EXPECT_EQ(launch.output().find("handed the launch URL"), std::string::npos);
    ending.unlock();
    ASSERT_TRUE(launch.waitForOutput("tid=FALLBACK", 20s)) << launch.output();
    EXPECT_NE(launch.output().find("single instance: the previous instance has ended; this one takes launch URLs"),
              std::string::npos)
        << launch.output();

    test::ChildProcess later(bin, {"dodarregist://authflg=1&key23=LATER"}, env);
    const auto rc = later.waitForExit(20s);
    ASSERT_TRUE(rc.has_value()) << later.output();
    EXPECT_EQ(*rc, 0);
    EXPECT_TRUE(launch.waitForOutput("key23:key23:LATER", 20s)) << launch.output();
    EXPECT_EQ(launch.output().find("1234"), std::string::npos);
  }
}

}  // namespace
}  // namespace dodar
