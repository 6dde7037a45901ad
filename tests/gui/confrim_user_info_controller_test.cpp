// The confirmation screen's registration button, driven from the keyboard: the card read with the
// carried-over PIN entry, the registration chain to the finish page, one registration at a time
// with the indicator spinning, the PIN and server messages with the screen back to idle, and a
// closed window that does not stop a registration under way. The card is the in-process card
// model; the servers are a scripted transport.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <mutex>

#include "app/AppJourneys.h"
#include "tests/support/AlertCloser.h"
#include "tests/support/CardMessages.h"
#include "tests/support/ModelCardReader.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/ServerAddresses.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/TestSupport.h"
#include "ui/ConfrimUserInfoController.h"
#include "ui/LastTryQuestion.h"
#include "ui/QtServices.h"

using namespace dodar;

namespace {

using namespace test::registrationSteps;

const std::string kId = "RZ1000000000070";
const std::string kHash = "38317d2a3e721c14849323d292edaf0cfd704707e1593b0dd6ac57a1cc83cf4e";
// As the registration server lays it out: a line break, then compact JSON.
const std::string kRegistReply = "\r\n{\"result\":\"21\",\"user_id\":\"" + kId + "\",\"Hash\":\"" + kHash + "\"}";

// The card model behind a gate: a connect waits while the gate is closed, so a test can press
// again while the card is being read.
class GatedReader : public CardReader {
 public:
  explicit GatedReader(std::shared_ptr<test::ModelCardReader> inner) : inner_(std::move(inner)) {}
  ReaderList listReaders() override { return inner_->listReaders(); }
  ConnectResult connect(const std::string& name) override {
    {
      std::unique_lock lock(mutex_);
      ++connects_;
      cv_.wait(lock, [&] { return open_; });
    }
    return inner_->connect(name);
  }
  void setOpen(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    cv_.notify_all();
  }
  int connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  test::ModelCardReader& card() { return *inner_; }

 private:
  std::shared_ptr<test::ModelCardReader> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int connects_ = 0;
};

using test::AlertCloser;

QWidget* focused() {
  return QApplication::focusWidget();
}

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

class ConfrimUserInfoControllerTest : public QObject {
  Q_OBJECT

  std::shared_ptr<test::ScriptedTransport> transport;
  std::shared_ptr<test::RecordingBrowser> browser;
  std::shared_ptr<GatedReader> reader;
  std::unique_ptr<AppJourneys> journeys;
  sim::Persona persona;
  QPointer<ConfrimUserInfoController> screen;

  // The entry screen's hand-over, then the screen as it opens, its registration button focused.
  void open(const std::string& authflg, const std::string& personaFile = "yamada-taro", OptText pinEntry = std::nullopt) {
    SessionState::shared().reset();
    SessionState::shared().update([&](SessionValues& v) {
      v.AUTHFLG = authflg;
      if (authflg == "8") {
        v.VEMRAID = "VR1000000001";
        v.SELFCNO = "D0012345";
        v.LINKNAME = "山田　太郎";
      }
    });
    persona = test::persona(personaFile);
    reader = std::make_shared<GatedReader>(test::readerFor(personaFile));
    journeys = std::make_unique<AppJourneys>(reader, transport);
    screen = new ConfrimUserInfoController(*journeys);
    screen->setWindowFlag(Qt::Window, true);
    screen->setAttribute(Qt::WA_DeleteOnClose, true);
    screen->strname = persona.name;
    screen->strbirth = persona.dob;
    screen->straddress = persona.address;
    screen->strgender = persona.gender;
    screen->strkana = "ヤマダ　タロウ";
    screen->stremail = authflg == "8" ? "" : "taro@example.jp";
    screen->strtel = authflg == "8" ? "" : "0312345678";
    screen->strcohort = "VAV100001";
    // The first four characters count. After a read of the signature certificate the card screen
    // hands no user PIN on; the launch URL's key4 is the one to use.
    if (authflg == "2") {
      SessionState::shared().update([&](SessionValues& v) { v.USER_PIN = persona.user_pin + "56"; });
    } else {
      screen->str_pin_user = pinEntry ? pinEntry : OptText(persona.user_pin + "56");
    }
    screen->show();
    QVERIFY(QTest::qWaitForWindowActive(screen));
    QCOMPARE(focused(), screen->btnRegist);
  }

  void press() { QTest::keyClick(focused(), Qt::Key_Space); }
  void waitIdle() { QTRY_VERIFY_WITH_TIMEOUT(screen.isNull() || !screen->busy(), 10000); }

 private slots:
  void initTestCase() { installQtServices(); }

  void init() {
    transport = std::make_shared<test::ScriptedTransport>();
    transport->answer(kRegist, test::jsonReply(kRegistReply));
    transport->answer(kExtension, test::jsonReply(R"({"result":"00"})"));
    transport->answer(kKiyaku, test::jsonReply(R"({"result":"SUCCESS","revision":"2.0"})"));
    transport->answer(kLink2, test::jsonReply(R"({"result":"SUCCESS"})"));
    transport->answer(kJoin, test::jsonReply(R"({"result":"00"})"));
    transport->answer(kLink, test::jsonReply(R"({"result":"SUCCESS"})"));
    transport->answer(kParent, test::jsonReply(R"({"result":"SUCCESS"})"));
    browser = std::make_shared<test::RecordingBrowser>();
    services::setBrowserService(browser);
  }

  void cleanup() {
    if (reader) reader->setOpen(true);
    for (QWidget* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    screen = nullptr;
    journeys.reset();
  }

  void theButtonRegistersAndOpensTheFinishPage_data() {
    QTest::addColumn<QString>("authflg");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("page");
    QTest::newRow("registration") << "1" << QStringList{qs(kRegist), qs(kExtension), qs(kKiyaku), qs(kLink2)}
                                  << "app/pc/finish.php";
    QTest::newRow("signature certificate") << "2" << QStringList{qs(kRegist), qs(kExtension), qs(kKiyaku), qs(kLink2)}
                                           << "app/pc/finish.php";
    QTest::newRow("family link") << "8" << QStringList{qs(kRegist), qs(kJoin), qs(kLink), qs(kParent)}
                                 << "app/pc/finish_link.php";
  }
  void theButtonRegistersAndOpensTheFinishPage() {
    QFETCH(QString, authflg);
    QFETCH(QStringList, paths);
    QFETCH(QString, page);
    AlertCloser closer;
    open(authflg.toStdString());
    press();
    QVERIFY(screen->busy());
    QVERIFY(screen->indicater->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(browser->terminated(), 10000);

    QCOMPARE(browser->urls(), std::vector<std::string>{test::dodarBase() + page.toStdString()});
    QStringList sent;
    for (const auto& p : transport->paths()) sent << qs(p);
    QCOMPARE(sent, paths);
    QVERIFY(closer.texts.isEmpty());
    // The card was read with the first four characters of the carried-over entry.
    Bytes verify = dataFromHex("0020009804");
    for (char c : persona.user_pin) verify.push_back(static_cast<std::uint8_t>(c));
    QCOMPARE(reader->card().sent.at(2), verify);  // after the question for the tries left
    const auto certs = test::certsFor(persona);
    QCOMPARE(screen->bCert, certs.auth);
    QVERIFY(screen->dCert && screen->dCert->size() > certs.auth.size());
    const auto fields = test::readMultipart(transport->requests().at(0).body);
    QVERIFY(fields && fields->back().name == "authfile");
    QCOMPARE(fields->back().value, std::string(certs.auth.begin(), certs.auth.end()));
    waitIdle();
    QCOMPARE(screen->strvemraid, OptText(kId));
    QCOMPARE(screen->strHash, OptText(kHash));
  }

  // While the card is read and while the servers work, presses are ignored and the indicator
  // spins; one press, one card read, one registration.
  void oneRegistrationAtATime() {
    open("1");
    reader->setOpen(false);
    transport->hold(kRegist);
    press();
    QTRY_COMPARE_WITH_TIMEOUT(reader->connects(), 1, 10000);
    QCOMPARE(screen->lbl_status->text(), QStringLiteral("読み取り中です。カードを抜かずにお待ちください。"));
    press();
    screen->btnRegist->click();
    reader->setOpen(true);
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    QVERIFY(screen->busy());
    QVERIFY(screen->indicater->isVisible());
    QCOMPARE(screen->lbl_status->text(), QStringLiteral("登録しています。しばらくお待ちください。"));
    test::LogCapture console;
    press();
    press();
    QVERIFY(console.contains("登録中のため操作を無視しました"));  // refused, and said so
    // Ignored at once: a press that started anything would have changed the screen by now.
    QCOMPARE(screen->lbl_status->text(), QStringLiteral("登録しています。しばらくお待ちください。"));
    QCOMPARE(transport->requests().size(), std::size_t{1});
    transport->release(kRegist);
    QTRY_VERIFY_WITH_TIMEOUT(browser->terminated(), 10000);
    QCOMPARE(reader->connects(), 1);
    QCOMPARE(transport->requests().size(), std::size_t{4});
    QCOMPARE(transport->paths(), (std::vector<std::string>{kRegist, kExtension, kKiyaku, kLink2}));
    waitIdle();
    QVERIFY(screen->indicater->isHidden());
    QVERIFY(screen->lbl_status->text().isEmpty());
  }

  // The card's answer to the PIN is told, and the screen is free for the next press; nothing is
  // registered.
  void pinAnswersAreToldAndTheScreenGoesIdle_data() {
    QTest::addColumn<QString>("personaFile");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QStringList>("messages");  // after one press each
    // The card rejected the launch URL's PIN: a further press does not send it again.
    QTest::newRow("wrong PIN, then not sent again")
        << "yamada-taro"
        << "9999" << QStringList{QStringLiteral("暗証番号に誤りがあります（残り２回）"), qs(test::kPinRejectedBefore)};
    // Return at the last-try question stops: no PIN is sent, so the next press asks again.
    QTest::newRow("the last try: asked, stopped, asked again")
        << "takahashi-kaoru"
        << "9999" << QStringList{lastTryQuestionText(), lastTryQuestionText()};
    QTest::newRow("locked PIN") << "suzuki-locked"
                                << "" << QStringList{qs(test::kLocked)};
  }
  void pinAnswersAreToldAndTheScreenGoesIdle() {
    QFETCH(QString, personaFile);
    QFETCH(QString, pin);
    QFETCH(QStringList, messages);
    AlertCloser closer;
    open("1", personaFile.toStdString(), pin.isEmpty() ? OptText() : OptText(pin.toStdString()));
    for (int i = 0; i < messages.size(); ++i) {
      press();
      QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), i + 1, 10000);
      waitIdle();
      QVERIFY(screen->indicater->isHidden());
      QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(screen->btnRegist), 10000);
    }
    QCOMPARE(closer.texts, messages);
    QVERIFY(transport->requests().empty());
    QVERIFY(browser->urls().empty());
  }

  // A registration that stops is told, the screen returns to idle, and the next press reads the
  // card and registers again.
  void aStoppedRegistrationCanBeRetried() {
    transport->answer(kRegist, test::jsonReply("\r\n{\"result\":\"24\",\"user_id\":\"\",\"Hash\":\"\"}"));
    AlertCloser closer;
    open("1");
    press();
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{qs(test::kRegistrationError + "24")}, 10000);
    waitIdle();
    QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(screen->btnRegist), 10000);
    QVERIFY(browser->urls().empty());

    transport->answer(kRegist, test::transferFailure("Operation timed out"));
    press();
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 2, 10000);
    QCOMPARE(closer.texts.back(), qs(test::kCommunicationFailed));
    waitIdle();
    QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(screen->btnRegist), 10000);

    transport->answer(kRegist, test::jsonReply(kRegistReply));
    press();
    QTRY_VERIFY_WITH_TIMEOUT(browser->terminated(), 10000);
    QCOMPARE(reader->connects(), 3);
    QCOMPARE(transport->paths(), (std::vector<std::string>{kRegist, kRegist, kRegist, kExtension, kKiyaku, kLink2}));
  }

  // Closing the window does not stop a registration under way: the window only hides, the finish
  // page still opens and the application is asked to end (which closes every window). A closed
  // idle screen is gone at once.
  void closingTheWindowLetsTheRegistrationFinish() {
    open("8");
    transport->hold(kJoin);
    press();
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    QTest::keyClick(focused(), Qt::Key_Tab);
    QCOMPARE(focused(), screen->btnClose);
    QTest::keyClick(focused(), Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->isVisible(), 10000);
    QVERIFY(!screen.isNull());
    transport->release(kJoin);
    QTRY_VERIFY_WITH_TIMEOUT(browser->terminated(), 10000);
    QCOMPARE(browser->urls().size(), std::size_t{1});
    waitIdle();
    QVERIFY(!screen->isVisible());  // not brought back: the application is ending
    QVERIFY(screen->close());
    QTRY_VERIFY_WITH_TIMEOUT(screen.isNull(), 10000);
  }

  // Without a user PIN from either screen or launch the card is not asked, and the participant
  // is told.
  void noUserPinAtAllIsTold() {
    AlertCloser closer;
    open("2");
    SessionState::shared().update([](SessionValues& v) { v.USER_PIN = ""; });
    press();
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{qs(test::kRegistError)}, 10000);
    waitIdle();
    QCOMPARE(reader->card().sent.size(), std::size_t{0});  // the card is not even opened
    QVERIFY(transport->requests().empty());
  }

  // The application ends while the terms check is still out: nothing waits for it, and the
  // screen does not hold the end up (ending the application asks every window to close).
  void theEndOfTheApplicationClosesTheScreenMidChain() {
    open("1");
    transport->hold(kKiyaku);
    press();
    QTRY_VERIFY_WITH_TIMEOUT(browser->terminated(), 10000);
    waitIdle();
    QCOMPARE(transport->parked(), std::size_t{1});
    QVERIFY(screen->close());
    QTRY_VERIFY_WITH_TIMEOUT(screen.isNull(), 10000);
    transport->release(kKiyaku);
    QTRY_VERIFY_WITH_TIMEOUT(transport->idle(), 10000);
  }

  void closingAnIdleWindowClosesIt() {
    open("1");
    QTest::keyClick(focused(), Qt::Key_Tab);
    QTest::keyClick(focused(), Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(screen.isNull(), 10000);
    QVERIFY(transport->requests().empty());
  }
};

QTEST_MAIN(ConfrimUserInfoControllerTest)
#include "confrim_user_info_controller_test.moc"
