// The card-reading screen: hidden fields, the field fill, the read button per mode, the busy
// state, and the hand-over to the entry screen. The card is an in-process model behind the reader
// seam; the transport records what the sign-in would send.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <mutex>

#include "app/AppJourneys.h"
#include "ui/QtServices.h"
#include "ui/SetUserInfoController.h"
#include "tests/support/AlertCloser.h"
#include "tests/support/TestSupport.h"
#include "ui/ViewController.h"

using namespace dodar;

namespace {

// Element by element: GCC 12 at -O2 misreports vector::insert into a small vector (array-bounds).
void append(Bytes& to, const Bytes& more) {
  for (auto b : more) to.push_back(b);
}

// Builds a DF-tagged item with a one-byte length that counts the string's bytes, not its
// characters. For "19800101" this gives DF 24 08 followed by the eight digit bytes. The value must
// stay under 256 bytes to fit the length byte.
Bytes tlv(std::uint8_t tag, const std::string& value) {
  Bytes out{0xDF, tag, static_cast<std::uint8_t>(value.size())};
  for (char c : value) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// The card-face file: FF 20 LL, the offsets item, then name, address, date of birth, gender.
Bytes cardFaceFile() {
  // The offsets item is DF 21 08 followed by eight zero bytes. The four text items follow it in
  // the order name, address, date of birth, gender.
  Bytes items{0xDF, 0x21, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const Bytes& b : {tlv(0x22, "山田　太郎"), tlv(0x23, "東京都千代田区千代田１－１"), tlv(0x24, "19800101"), tlv(0x25, "1")})
    append(items, b);
  // The outer length is also a single byte, so all items together must stay under 256 bytes.
  Bytes file{0xFF, 0x20, static_cast<std::uint8_t>(items.size())};
  append(file, items);
  // Forty bytes of 0xFF follow the declared content, so a reader sees filler past the length that
  // FF 20 announces.
  file.resize(file.size() + 40, 0xFF);
  return file;
}

Bytes certificateFile() {
  // This is a DER SEQUENCE header with a two-byte length of 0x0100, which is 256. The 256 bytes
  // 00..FF follow, for 260 bytes in all. Padding then fills the file to 600 bytes.
  Bytes cert{0x30, 0x82, 0x01, 0x00};
  for (int i = 0; i < 0x100; ++i) cert.push_back(static_cast<std::uint8_t>(i));
  Bytes file = cert;
  file.resize(600, 0xFF);
  return file;
}

// A well-behaved card that answers 9000 to everything and serves two files; it records every
// command it receives. holdFirst makes the first command wait until released.
class ModelCard : public CardReader {
 public:
  // State shared by the ModelCard and every Connection it hands out. Through it the test reads
  // commands and toggles hold after a connection exists. All fields are guarded by mutex.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<CommandApdu> commands;
    // The file id from the last SELECT with P1 02. It stays 0 until such a SELECT, and a READ
    // BINARY then serves the certificate.
    std::uint16_t selected = 0;
    bool hold = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  ReaderList listReaders() override { return {CardStatus::ok, {{"Model Reader 00", true}}}; }

  // The reader name is ignored. Each call returns a new Connection over the same Shared.
  ConnectResult connect(const std::string&) override {
    class Connection : public CardConnection {
     public:
      explicit Connection(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
      TransmitResult transmit(const CommandApdu& c) override {
        std::unique_lock lock(s_->mutex);
        // Every command, not only the first, waits here while hold is true. setHold(false) wakes
        // them.
        s_->cv.wait(lock, [&] { return !s_->hold; });
        s_->commands.push_back(c);
        // The id is taken big-endian from the first two data bytes, so 00 02 selects the card-face
        // file.
        if (c.ins == 0xA4 && c.p1 == 0x02) s_->selected = static_cast<std::uint16_t>(c.data[0] << 8 | c.data[1]);
        ResponseApdu answer{{}, 0x9000};
        if (c.ins == 0xB0) {
          const Bytes file = s_->selected == 0x0002 ? cardFaceFile() : certificateFile();
          // The offset comes from P1 alone in 256-byte pages, and P2 is ignored. For the 600-byte
          // certificate, P1=2 returns bytes 512–599, and P1=3 gives offset 768, which is past the
          // end and answers 6B00.
          const std::size_t offset = static_cast<std::size_t>(c.p1) * 256;
          if (offset >= file.size()) return {CardStatus::ok, {{}, 0x6B00}};
          answer.data.assign(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(std::min(file.size(), offset + 256)));
        }
        return {CardStatus::ok, answer};
      }

     private:
      std::shared_ptr<Shared> s_;
    };
    return {CardStatus::ok, std::make_unique<Connection>(shared)};
  }

  std::vector<CommandApdu> commands() {
    std::lock_guard lock(shared->mutex);
    return shared->commands;
  }
  // The flag is set under the lock and notified after it is released. The waiting transmit
  // re-checks the predicate, so it cannot miss the change.
  void setHold(bool hold) {
    {
      std::lock_guard lock(shared->mutex);
      shared->hold = hold;
    }
    shared->cv.notify_all();
  }
};

class RecordingTransport : public HttpTransport {
 public:
  // The request is recorded, then done runs at once on the caller's thread with the error
  // "offline". Every sign-in therefore ends as a failed transfer.
  void post(HttpRequest request, std::function<void(HttpReply)> done) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    HttpReply reply;
    reply.error = "offline";
    done(reply);
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

// Resets first and then replaces all values, so nothing from an earlier test carries into the
// launch.
void launch(const SessionValues& values) {
  SessionState::shared().reset();
  SessionState::shared().update([&](SessionValues& v) { v = values; });
}

// The three codes joined give "800101"+"2030"+"1234" = "80010120301234", which is the
// combined-entry PIN expected for modes 1 and 8.
SessionValues mode(const std::string& authflg, OptText key) {
  SessionValues v;
  v.AUTHFLG = authflg;
  v.KEY = std::move(key);
  v.BIRTH_CODE = "800101";
  v.DUE_CODE = "2030";
  v.SEC_CODE = "1234";
  return v;
}

using test::AlertCloser;

}  // namespace

class ViewControllerTest : public QObject {
  Q_OBJECT

  std::shared_ptr<ModelCard> card;
  std::shared_ptr<RecordingTransport> transport;
  std::unique_ptr<AppJourneys> journeys;
  std::unique_ptr<ViewController> screen;

 private slots:
  void initTestCase() { installQtServices(); }

  // Each test gets a fresh card and transport. The screen holds a reference to journeys, so it is
  // built after journeys and destroyed before it.
  void init() {
    SessionState::shared().reset();
    card = std::make_shared<ModelCard>();
    transport = std::make_shared<RecordingTransport>();
    journeys = std::make_unique<AppJourneys>(card, transport);
    screen = std::make_unique<ViewController>(*journeys);
  }

  // The screen goes first because it refers to journeys. Windows it opened, such as the entry
  // screen, are deleted through DeferredDelete before journeys is released.
  void cleanup() {
    screen.reset();
    for (QWidget* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    journeys.reset();
  }

  void fieldsAreHiddenAndReadButtonHasFocus() {
    screen->show();
    QVERIFY(QTest::qWaitForWindowActive(screen.get()));
    for (QLineEdit* f : {screen->txt_sign_code, screen->txt_user_code, screen->txt_birth_code, screen->txt_due_code, screen->txt_sec_code})
      QVERIFY(f->isHidden());
    QCOMPARE(QApplication::focusWidget(), screen->btnRead);
    QVERIFY(screen->indicater->isHidden());
  }

  void fieldFillOnlyInModeOne_data() {
    QTest::addColumn<QString>("authflg");
    QTest::addColumn<bool>("keyPresent");
    QTest::addColumn<bool>("filled");
    QTest::newRow("1") << "1" << true << true;
    QTest::newRow("8") << "8" << true << false;
    QTest::newRow("7") << "7" << true << false;
    QTest::newRow("1 without KEY") << "1" << false << false;
    // With AUTHFLG empty, the case stands for the state before a launch URL arrived.
    QTest::newRow("before launch") << "" << true << false;
  }
  void fieldFillOnlyInModeOne() {
    QFETCH(QString, authflg);
    QFETCH(bool, keyPresent);
    QFETCH(bool, filled);
    launch(mode(authflg.toStdString(), keyPresent ? OptText("1234") : std::nullopt));
    // In this case KEY becomes empty text rather than staying absent.
    if (authflg.isEmpty()) SessionState::shared().update([](SessionValues& v) { v.KEY = ""; });
    screen->clickDataReload();
    QCOMPARE(screen->txt_user_code->text(), filled ? QStringLiteral("1234") : QString());
    QCOMPARE(screen->txt_birth_code->text(), filled ? QStringLiteral("800101") : QString());
    QCOMPARE(screen->txt_sec_code->text(), filled ? QStringLiteral("1234") : QString());
  }

  // Which flow the read button starts shows in the card's first commands and the PIN it receives.
  void readButtonStartsTheModesFlow_data() {
    QTest::addColumn<QString>("authflg");
    QTest::addColumn<int>("firstP2");      // P2 of the first VERIFY, 0 = none expected
    QTest::addColumn<QByteArray>("pin");   // its data
    QTest::newRow("1: combined entry") << "1" << 0x80 << QByteArray("80010120301234");
    QTest::newRow("8: combined entry") << "8" << 0x80 << QByteArray("80010120301234");
    // Mode 2 upper-cases the key, so "abc123" is sent as "ABC123" with P2 9B.
    QTest::newRow("2: signature PIN upper-cased") << "2" << 0x9B << QByteArray("ABC123");
    QTest::newRow("7: user PIN") << "7" << 0x98 << QByteArray("abc123");
    QTest::newRow("other mode: nothing") << "5" << 0 << QByteArray();
  }
  void readButtonStartsTheModesFlow() {
    QFETCH(QString, authflg);
    QFETCH(int, firstP2);
    QFETCH(QByteArray, pin);
    AlertCloser closer;
    launch(mode(authflg.toStdString(), "abc123"));
    screen->show();
    QTest::mouseClick(screen->btnRead, Qt::LeftButton);
    // Mode 5 is not one of the read modes, so the click must start nothing at all.
    if (firstP2 == 0) {
      // A read that started would have made the screen busy in the click itself.
      QVERIFY(!screen->busy());
      QCOMPARE(journeys->stage(), Journeys::Stage::Idle);
      QVERIFY(card->commands().empty());
      return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 10000);
    bool found = false;
    // Only the first VERIFY that carries data counts. A VERIFY without data only asks how many
    // tries are left.
    for (const auto& c : card->commands()) {
      if (c.ins != 0x20 || c.data.empty()) continue;  // past the question for the tries left
      QCOMPARE(int(c.p2), firstP2);
      QCOMPARE(QByteArray(reinterpret_cast<const char*>(c.data.data()), int(c.data.size())), pin);
      found = true;
      break;
    }
    QVERIFY(found);
    QVERIFY(screen->txt_sign_code->isHidden());
  }

  void modeTwoLeavesAccessCodeFieldsAlone() {
    AlertCloser closer;
    // Set before the launch and the click, so any write to the field by mode 2 would show.
    screen->txt_birth_code->setText(QStringLiteral("kept"));
    launch(mode("2", "pin"));
    screen->clickReadCard();
    QCOMPARE(screen->txt_sign_code->text(), QStringLiteral("pin"));
    QCOMPARE(screen->txt_birth_code->text(), QStringLiteral("kept"));
    // Waits for the flow to end so cleanup does not tear down a running read.
    QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 10000);
  }

  void handOverToEntryScreen() {
    launch(mode("1", "5678"));
    SetUserInfoController* next = nullptr;
    // qobject_cast yields null for any other widget type, so the wait only ends on the entry
    // screen.
    connect(screen.get(), &ViewController::segueShown, this, [&](QWidget* w) { next = qobject_cast<SetUserInfoController*>(w); });
    screen->show();
    QTest::mouseClick(screen->btnRead, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(next != nullptr, 10000);
    QCOMPARE(next->str_name, OptText("山田　太郎"));
    QCOMPARE(next->str_address, OptText("東京都千代田区千代田１－１"));
    QCOMPARE(next->str_birth, OptText("19800101"));
    QCOMPARE(next->str_gender, OptText("1"));
    QCOMPARE(next->str_pin_user, OptText("5678"));
    QCOMPARE(next->str_pin_birth, OptText("800101"));
    QCOMPARE(next->str_pin_due, OptText("2030"));
    QCOMPARE(next->str_pin_sec, OptText("1234"));
    // Mode 1 passes no signature PIN to the entry screen.
    QVERIFY(!next->str_pin_sign.has_value());
    QVERIFY(next->isVisible());
    QCOMPARE(next->txt_name->text(), QStringLiteral("山田　太郎"));
    // The gender code "1" shows as 男性 on the entry screen.
    QCOMPARE(next->txt_gender->text(), QStringLiteral("男性"));
  }

  void otherSegueIdentifierLeavesDestinationUntouched() {
    SetUserInfoController next(*journeys);
    screen->str_name = "x";
    // The screen has a name set, yet a segue with this identifier copies nothing to the
    // destination.
    screen->prepare(Segue{"ConfirmSegue", screen.get(), &next});
    QVERIFY(!next.str_name.has_value());
  }

  // While a flow runs the indicator spins and further presses are ignored.
  void secondPressWhileBusyIsIgnored() {
    AlertCloser closer;
    launch(mode("7", "1234"));
    screen->show();
    // Hold is set before the click, so the flow's first command blocks and the screen stays busy
    // for the extra presses.
    card->setHold(true);
    QTest::mouseClick(screen->btnRead, Qt::LeftButton);
    QVERIFY(screen->busy());
    QVERIFY(screen->indicater->isVisible());
    // Console capture starts here, so only the two extra presses are checked.
    test::LogCapture console;
    QTest::mouseClick(screen->btnRead, Qt::LeftButton);
    QTest::mouseClick(screen->btnRead, Qt::LeftButton);
    QVERIFY(console.contains("読み取り中のため操作を無視しました"));  // refused, and said so
    card->setHold(false);
    // The certificate reaches the sign-in (one upload), whose transfer fails: the screen is free again.
    QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 10000);
    // Three presses led to exactly one upload.
    QCOMPARE(transport->requests().size(), std::size_t{1});
    QVERIFY(transport->requests().front().url.ends_with("base/ext/CertificateAuthentication.php"));
    int selects = 0;
    // Counts SELECTs by name (P1 04). A count of one shows that only one flow ran.
    for (const auto& c : card->commands()) selects += (c.ins == 0xA4 && c.p1 == 0x04) ? 1 : 0;
    QCOMPARE(selects, 1);
    QVERIFY(screen->indicater->isHidden());
    // At least one alert was shown and closed once the offline sign-in failed.
    QTRY_VERIFY_WITH_TIMEOUT(!closer.texts.isEmpty(), 10000);
  }
};

QTEST_MAIN(ViewControllerTest)
#include "view_controller_test.moc"
