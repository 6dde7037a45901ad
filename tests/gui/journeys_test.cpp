// The registration as the application runs it: the card screen, its read button and the real
// segues to the entry and confirmation screens, over the application's owner of the work. Windows
// are closed and pressed at every step while the registration is in flight; the registration is
// never lost, never doubled, and never changed by a launch URL that arrives meanwhile. The card
// is the in-process card model; the servers are a scripted transport.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/AppJourneys.h"
#include "core/LaunchUrl.h"
#include "tests/support/AlertCloser.h"
#include "tests/support/CardMessages.h"
#include "tests/support/ModelCardReader.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ServerAddresses.h"
#include "ui/ConfrimUserInfoController.h"
#include "ui/QtServices.h"
#include "ui/SetUserInfoController.h"
#include "ui/ViewController.h"

using namespace dodar;

namespace {

const std::string kCheck = test::endpoint::kCheckCohortV2;
using namespace test::registrationSteps;
const std::string kFinish = test::dodarBase() + test::endpoint::kFinishPage;

const std::string kId = "RZ1000000000070";
const std::string kHash = "38317d2a3e721c14849323d292edaf0cfd704707e1593b0dd6ac57a1cc83cf4e";
const std::string kRegistReply = "\r\n{\"result\":\"21\",\"user_id\":\"" + kId + "\",\"Hash\":\"" + kHash + "\"}";

const std::string kLaunch1 = "dodarregist://authflg=1&key1=550315&key2=2030&key3=5678&key4=1234?tid=VR1000000001";
const std::string kLaunch8 =
    "dodarregist://authflg=8&key1=550315&key2=2030&key3=5678&key4=1234?tid=VR1000000001&cohort_no=D0012345&chdname=%E5%B1%B1%E7%"
    "94%B0%E8%8A%B1%E5%AD%90";

using test::AlertCloser;

int count(const std::vector<std::string>& paths, const std::string& path) {
  return static_cast<int>(std::count(paths.begin(), paths.end(), path));
}

std::string field(const HttpRequest& request, const std::string& name) {
  const auto fields = test::readMultipart(request.body);
  if (!fields) return "<not multipart>";
  for (const auto& f : *fields)
    if (f.name == name) return f.value;
  return "<missing>";
}

const HttpRequest* requestTo(const std::vector<HttpRequest>& requests, const std::string& path) {
  for (const auto& r : requests)
    if (r.url.ends_with(path)) return &r;
  return nullptr;
}

}  // namespace

class JourneysTest : public QObject {
  Q_OBJECT

  std::shared_ptr<test::ScriptedTransport> transport;
  std::shared_ptr<test::RecordingBrowser> browser;
  std::unique_ptr<AppJourneys> journeys;
  QPointer<ViewController> card;
  QPointer<SetUserInfoController> entry;
  QPointer<ConfrimUserInfoController> confirmation;

  // From the launch URL to the confirmation screen, as the participant gets there: the read
  // button, the entries, "次へ".
  void toConfirmation(const std::string& launchUrl) {
    handleOpenUrls({launchUrl});
    card = new ViewController(*journeys);
    card->setAttribute(Qt::WA_DeleteOnClose, true);
    connect(card, &ViewController::segueShown, this, [this](QWidget* w) { entry = qobject_cast<SetUserInfoController*>(w); });
    card->show();
    QVERIFY(QTest::qWaitForWindowActive(card));
    QTest::keyClick(card->btnRead, Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(!entry.isNull() && entry->isVisible(), 10000);
    connect(entry, &SetUserInfoController::segueShown, this,
            [this](QWidget* w) { confirmation = qobject_cast<ConfrimUserInfoController*>(w); });
    entry->txt_kana->setText(QStringLiteral("ヤマダ　タロウ"));
    if (entry->txt_email->isVisible()) {
      entry->txt_email->setText(QStringLiteral("taro@example.jp"));
      entry->txt_tel->setText(QStringLiteral("0312345678"));
    }
    entry->txt_cohort->setText(QStringLiteral("VAV100001"));
    entry->btnNext->click();
    QTRY_VERIFY_WITH_TIMEOUT(!confirmation.isNull() && confirmation->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!journeys->busy(), 10000);
  }

  void pressRegist() { QTest::keyClick(confirmation->btnRegist, Qt::Key_Space); }
  std::vector<std::string> sentPaths() {
    std::vector<std::string> out;
    for (const auto& p : transport->paths()) out.push_back(p);
    return out;
  }

 private slots:
  void initTestCase() { installQtServices(); }

  void init() {
    SessionState::shared().reset();
    transport = std::make_shared<test::ScriptedTransport>();
    transport->answer(kCheck, test::jsonReply(R"({"result":"SUCCESS"})"));
    transport->answer(kRegist, test::jsonReply(kRegistReply));
    transport->answer(kExtension, test::jsonReply(R"({"result":"00"})"));
    transport->answer(kKiyaku, test::jsonReply(R"({"result":"SUCCESS"})"));
    transport->answer(kLink2, test::jsonReply(R"({"result":"SUCCESS"})"));
    transport->answer(kJoin, test::jsonReply(R"({"result":"00"})"));
    transport->answer(kLink, test::jsonReply(R"({"result":"SUCCESS"})"));
    transport->answer(kParent, test::jsonReply(R"({"result":"SUCCESS"})"));
    browser = std::make_shared<test::RecordingBrowser>();
    services::setBrowserService(browser);
    journeys = std::make_unique<AppJourneys>(test::readerFor("yamada-taro"), transport);
  }

  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    journeys.reset();
  }

  // The confirmation screen closed while busy, then the entry screen: both only hide, and the
  // registration goes on to its links, the finish page and the end.
  void closingEveryWindowLetsTheRegistrationFinish() {
    toConfirmation(kLaunch1);
    transport->hold(kExtension);
    pressRegist();
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    confirmation->btnClose->click();
    QVERIFY(!confirmation->isVisible());
    QVERIFY(!entry->close());
    QVERIFY(!card->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!entry.isNull() && !confirmation.isNull() && !card.isNull());
    QVERIFY(!entry->isVisible() && !card->isVisible());

    transport->release(kExtension);
    QTRY_VERIFY_WITH_TIMEOUT(browser->terminated(), 10000);
    QCOMPARE(browser->urls(), std::vector<std::string>{kFinish});
    QCOMPARE(sentPaths(), (std::vector<std::string>{kCheck, kRegist, kExtension, kKiyaku, kLink2}));
    // The application is ending: the screens let it close them.
    QTRY_VERIFY_WITH_TIMEOUT(!journeys->busy(), 10000);
    QVERIFY(confirmation->close());
  }

  // With the busy confirmation screen hidden, the entry screen takes presses again, but no press
  // starts a second check or registration while the first runs.
  void noSecondRegistrationFromAnyWindow() {
    toConfirmation(kLaunch1);
    transport->hold(kRegist);
    pressRegist();
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    confirmation->btnClose->click();
    QVERIFY(!confirmation->isVisible());
    QVERIFY(entry->indicater->isVisible());
    QPointer<ConfrimUserInfoController> first = confirmation;
    entry->btnNext->click();
    QTest::keyClick(entry->txt_cohort, Qt::Key_Return);
    card->btnRead->click();
    QCOMPARE(confirmation, first);  // no second confirmation screen
    transport->release(kRegist);
    QTRY_VERIFY_WITH_TIMEOUT(browser->terminated(), 10000);
    const auto paths = sentPaths();
    QCOMPARE(count(paths, kCheck), 1);
    QCOMPARE(count(paths, kRegist), 1);
    QCOMPARE(count(paths, kExtension), 1);
    QCOMPARE(count(paths, kLink2), 1);
  }

  // A registration that stops after its window was closed brings the window back with the
  // message; the participant may press again.
  void aStopAfterTheWindowClosedBringsItBack() {
    AlertCloser closer;
    transport->answer(kLink2, test::jsonReply(R"({"result":"NG"})"));
    toConfirmation(kLaunch1);
    transport->hold(kRegist);
    pressRegist();
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    confirmation->btnClose->click();
    QVERIFY(!confirmation->isVisible());
    transport->release(kRegist);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{QStringLiteral("データ登録エラー：result error:NG")}, 10000);
    QVERIFY(!confirmation.isNull() && confirmation->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!journeys->busy(), 10000);
    QVERIFY(browser->urls().empty());
    QVERIFY(confirmation->btnRegist->isEnabled());
  }

  // A cohort link that fails while the terms check is still out: the screen is free at once, with
  // the focus on the registration button, before the terms check returns.
  void aStopDoesNotWaitForTheTermsCheck() {
    AlertCloser closer;
    transport->answer(kLink2, test::jsonReply(R"({"result":"NG"})"));
    transport->hold(kKiyaku);
    toConfirmation(kLaunch1);
    pressRegist();
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!confirmation->busy(), 10000);
    QVERIFY(confirmation->indicater->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(confirmation->btnRegist), 10000);
    QCOMPARE(transport->parked(), std::size_t{1});
    transport->release(kKiyaku);
    QTRY_VERIFY_WITH_TIMEOUT(transport->idle(), 10000);
    QCOMPARE(closer.texts.size(), 1);
  }

  // A card read that ends without data: the flow's message is on screen before the screens take
  // presses again; a silent end only frees them.
  void aCardFailureIsOnScreenBeforeTheScreensGoIdle_data() {
    QTest::addColumn<bool>("registration");  // the confirmation read, else the card screen's read
    QTest::addColumn<int>("atConnect");      // the reader's answer to the connect
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("message");  // empty: silent
    const auto qs = [](const std::string& s) { return QString::fromStdString(s); };
    QTest::newRow("sign-in read, no card") << false << static_cast<int>(CardStatus::noCard) << "1234"
                                           << qs(test::kCardReadFailed);
    QTest::newRow("sign-in read, card held elsewhere") << false << static_cast<int>(CardStatus::other) << "1234" << QString();
    QTest::newRow("confirmation read, wrong PIN")
        << true << static_cast<int>(CardStatus::ok) << "9999" << QStringLiteral("暗証番号に誤りがあります（残り２回）");
    QTest::newRow("confirmation read, no card")
        << true << static_cast<int>(CardStatus::noCard) << "1234" << qs(test::kRegistError);
  }
  void aCardFailureIsOnScreenBeforeTheScreensGoIdle() {
    QFETCH(bool, registration);
    QFETCH(int, atConnect);
    QFETCH(QString, pin);
    QFETCH(QString, message);
    auto reader = test::readerFor("yamada-taro");
    reader->connectStatus = static_cast<CardStatus>(atConnect);
    journeys = std::make_unique<AppJourneys>(reader, transport);
    AlertCloser closer;
    QStringList onScreenWhenIdle;
    connect(journeys.get(), &Journeys::stageChanged, this, [&onScreenWhenIdle](Journeys::Stage stage) {
      if (stage != Journeys::Stage::Idle) return;
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      onScreenWhenIdle << (box != nullptr ? box->text() : QString());
    });
    if (registration) {
      QVERIFY(journeys->regist(OptText(pin.toStdString()), ConfirmationValues{}, nullptr, RegistrationReport{}));
    } else {
      QVERIFY(journeys->readCard({CardReadRequest::Flow::Cert, pin.toStdString(), {}, {}, {}}, nullptr, nullptr));
    }
    QTRY_COMPARE_WITH_TIMEOUT(onScreenWhenIdle.size(), 1, 10000);
    QCOMPARE(onScreenWhenIdle.front(), message);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, message.isEmpty() ? QStringList{} : QStringList{message}, 10000);
  }

  // A launch URL handed to the running application mid-registration changes nothing the
  // registration sends: the values are those of the press.
  void aLaunchUrlMidRegistrationChangesNothingSent() {
    toConfirmation(kLaunch8);
    transport->hold(kRegist);
    pressRegist();
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    handleOpenUrls({"dodarregist://authflg=1&key4=9999?tid=VR9999999999&cohort_no=D9999999&chdname=OTHER"});
    transport->release(kRegist);
    QTRY_VERIFY_WITH_TIMEOUT(browser->terminated(), 10000);
    const auto requests = transport->requests();
    QCOMPARE(sentPaths(), (std::vector<std::string>{kCheck, kRegist, kJoin, kLink, kParent}));
    QCOMPARE(field(*requestTo(requests, kJoin), "user_id"), std::string("VR1000000001"));
    QCOMPARE(field(*requestTo(requests, kLink), "name"), std::string("山田花子"));
    QCOMPARE(field(*requestTo(requests, kParent), "cohortno"), std::string("D0012345"));
    QCOMPARE(field(*requestTo(requests, kParent), "pid"), std::string("VR1000000001"));
  }
};

QTEST_MAIN(JourneysTest)
#include "journeys_test.moc"
