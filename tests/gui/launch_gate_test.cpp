// A launch URL handed over while the application runs, through the delegate and the gate, with the
// real screens over the application's owner of the work: refused (with a message) while the entry
// or confirmation screen is open or an action is live, applied while the card screen alone is
// idle. Every screen names the task it serves. The card is the in-process card model; the servers
// are a scripted transport.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "app/AppDelegate.h"
#include "app/AppJourneys.h"
#include "app/LaunchGate.h"
#include "core/LaunchUrl.h"
#include "tests/support/AlertCloser.h"
#include "tests/support/ModelCardReader.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/ServerAddresses.h"
#include "tests/support/TestSupport.h"
#include "ui/ConfrimUserInfoController.h"
#include "ui/QtServices.h"
#include "ui/SetUserInfoController.h"
#include "ui/ViewController.h"

using namespace dodar;

namespace {

const std::string kCheck = test::endpoint::kCheckCohortV2;
const std::string kUpload = test::endpoint::kCertificateAuthentication;

const std::string kLaunch1 = "dodarregist://authflg=1&key1=550315&key2=2030&key3=5678&key4=1234?tid=VR1000000001";
const std::string kLaunch7 = "dodarregist://authflg=7&key4=1234";
const std::string kLaunch8 =
    "dodarregist://authflg=8&key1=550315&key2=2030&key3=5678&key4=1234?tid=VR1000000001&cohort_no=D0012345&chdname=%E5%B1%B1%E7%"
    "94%B0%E8%8A%B1%E5%AD%90";

const QString kRefusedFamilyLink = QStringLiteral(
    "別の手続き（ご家族の連携）の画面が開いているため、ポータルからの新しい操作を受け付けられませんでした。その手続きを終えるか画"
    "面を閉じてか"
    "ら、もう一度ポータルから操作してください。");
const QString kRefusedSignIn = QStringLiteral(
    "別の手続き（ログイン）の画面が開いているため、ポータルからの新しい操作を受け付けられませんでした。その手続きを終えるか画面を"
    "閉じてから、"
    "もう一度ポータルから操作してください。");
const std::string kRefusedLine = "launch URL refused: another task is open";

OptText mode() {
  return SessionState::shared().read([](const SessionValues& v) { return v.AUTHFLG; });
}

}  // namespace

class LaunchGateTest : public QObject {
  Q_OBJECT

  std::shared_ptr<test::ScriptedTransport> transport;
  std::shared_ptr<test::RecordingBrowser> browser;
  std::unique_ptr<AppJourneys> journeys;
  std::unique_ptr<AppDelegate> delegate;
  QPointer<ViewController> card;
  QPointer<SetUserInfoController> entry;
  QPointer<ConfrimUserInfoController> confirmation;

  // A launch URL as the running instance receives it.
  void handOver(const std::string& url) { delegate->openURLs({QString::fromStdString(url)}); }

  void showCardScreen() {
    card = new ViewController(*journeys);
    card->setAttribute(Qt::WA_DeleteOnClose, true);
    connect(card, &ViewController::segueShown, this, [this](QWidget* w) { entry = qobject_cast<SetUserInfoController*>(w); });
    card->show();
    QVERIFY(QTest::qWaitForWindowActive(card));
  }

  void toEntry() {
    QTest::keyClick(card->btnRead, Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(!entry.isNull() && entry->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!journeys->busy(), 10000);
    connect(entry, &SetUserInfoController::segueShown, this,
            [this](QWidget* w) { confirmation = qobject_cast<ConfrimUserInfoController*>(w); });
  }

  static QString caption(QWidget* screen) {
    auto* label = screen->findChild<QLabel*>(QStringLiteral("lbl_task"));
    return label != nullptr && !label->isHidden() ? label->text() : QStringLiteral("<none>");
  }

 private slots:
  void initTestCase() { installQtServices(); }

  void init() {
    SessionState::shared().reset();
    transport = std::make_shared<test::ScriptedTransport>();
    transport->answer(kCheck, test::jsonReply(R"({"result":"SUCCESS"})"));
    browser = std::make_shared<test::RecordingBrowser>();
    services::setBrowserService(browser);
    journeys = std::make_unique<AppJourneys>(test::readerFor("yamada-taro"), transport);
    delegate = std::make_unique<AppDelegate>();
    delegate->setUrlHandler(LaunchGate(*journeys, [](const std::vector<std::string>& urls) { handleOpenUrls(urls); }));
  }

  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delegate.reset();
    journeys.reset();
  }

  // A registration launch while the family link's entry screen is open: the participant is told,
  // and the entry screen goes on as the family link it was opened for (no e-mail address asked).
  void aLaunchWhileTheEntryScreenIsOpenIsRefused() {
    showCardScreen();
    handOver(kLaunch8);
    QCOMPARE(card->windowTitle(), QStringLiteral("ご家族の連携 - マイナンバーカード読み取り - DodarRegist"));
    toEntry();
    QCOMPARE(entry->windowTitle(), QStringLiteral("ご家族の連携 - 利用者情報の入力 - DodarRegist"));
    QCOMPARE(caption(entry), QStringLiteral("手続き：ご家族の連携"));
    QVERIFY(entry->txt_email->isHidden());

    test::LogCapture log;
    test::AlertCloser closer;
    handOver(kLaunch1);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{kRefusedFamilyLink}, 10000);
    QVERIFY(log.contains(kRefusedLine));
    QVERIFY(!log.containsText("authflg=1"));  // never the URL: it carries PINs
    QCOMPARE(mode(), OptText("8"));
    QCOMPARE(card->windowTitle(), QStringLiteral("ご家族の連携 - マイナンバーカード読み取り - DodarRegist"));
    QCOMPARE(entry->windowTitle(), QStringLiteral("ご家族の連携 - 利用者情報の入力 - DodarRegist"));
    QVERIFY(entry->txt_email->isHidden());

    // "次へ" without an e-mail address goes to the check, as in a family link.
    entry->txt_kana->setText(QStringLiteral("ヤマダ　タロウ"));
    entry->txt_cohort->setText(QStringLiteral("VAV100001"));
    entry->btnNext->click();
    QTRY_VERIFY_WITH_TIMEOUT(!confirmation.isNull() && confirmation->isVisible(), 10000);
    QCOMPARE(closer.texts, QStringList{kRefusedFamilyLink});
    QCOMPARE(confirmation->windowTitle(), QStringLiteral("ご家族の連携 - 登録内容の確認 - DodarRegist"));
    QVERIFY(confirmation->txt_email->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!journeys->busy(), 10000);

    // The confirmation screen over it refuses as well.
    entry->hide();
    handOver(kLaunch1);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 2, 10000);
    QCOMPARE(mode(), OptText("8"));
  }

  // With the card screen alone and idle, a new launch takes over: the card screen shows its task.
  void aLaunchWhileOnlyTheIdleCardScreenIsOpenIsApplied() {
    showCardScreen();
    QCOMPARE(card->windowTitle(), QStringLiteral("マイナンバーカード読み取り - DodarRegist"));
    QCOMPARE(caption(card), QStringLiteral("<none>"));
    handOver(kLaunch7);
    QCOMPARE(card->windowTitle(), QStringLiteral("ログイン - マイナンバーカード読み取り - DodarRegist"));
    QCOMPARE(caption(card), QStringLiteral("手続き：ログイン"));

    test::LogCapture log;
    handOver(kLaunch1);
    QCOMPARE(mode(), OptText("1"));
    QCOMPARE(card->windowTitle(), QStringLiteral("利用登録 - マイナンバーカード読み取り - DodarRegist"));
    QCOMPARE(caption(card), QStringLiteral("手続き：利用登録"));
    QVERIFY(!log.contains(kRefusedLine));

    // The entry screen the card screen then opens serves the new launch.
    toEntry();
    QCOMPARE(entry->windowTitle(), QStringLiteral("利用登録 - 利用者情報の入力 - DodarRegist"));
    QVERIFY(!entry->txt_email->isHidden());
  }

  // An entry screen closed by the participant no longer holds a new launch back.
  void aLaunchAfterTheEntryScreenClosedIsApplied() {
    showCardScreen();
    handOver(kLaunch8);
    toEntry();
    entry->btnClose->click();
    QTRY_VERIFY_WITH_TIMEOUT(entry.isNull(), 10000);
    handOver(kLaunch1);
    QCOMPARE(mode(), OptText("1"));
    QCOMPARE(card->windowTitle(), QStringLiteral("利用登録 - マイナンバーカード読み取り - DodarRegist"));
  }

  // While an action is live the card screen alone is enough to refuse: the sign-in in flight
  // serves the launch it started from.
  void aLaunchWhileTheSignInRunsIsRefused() {
    showCardScreen();
    handOver(kLaunch7);
    transport->answer(kUpload, test::jsonReply(R"({"result":"99"})"));
    transport->hold(kUpload);
    QTest::keyClick(card->btnRead, Qt::Key_Space);
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    QVERIFY(journeys->busy());

    test::LogCapture log;
    test::AlertCloser closer;
    handOver(kLaunch1);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{kRefusedSignIn}, 10000);
    QVERIFY(log.contains(kRefusedLine));
    QCOMPARE(mode(), OptText("7"));
    QCOMPARE(card->windowTitle(), QStringLiteral("ログイン - マイナンバーカード読み取り - DodarRegist"));
    transport->release(kUpload);
    QTRY_VERIFY_WITH_TIMEOUT(!journeys->busy(), 10000);
  }

  // Each mode's task, and none for another mode or none at all.
  void everyModeNamesItsTask_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("title");
    QTest::newRow("1") << QString::fromStdString(kLaunch1)
                       << QStringLiteral("利用登録 - マイナンバーカード読み取り - DodarRegist");
    QTest::newRow("2") << QStringLiteral("dodarregist://authflg=2&key5=123456")
                       << QStringLiteral("利用登録 - マイナンバーカード読み取り - DodarRegist");
    QTest::newRow("7") << QString::fromStdString(kLaunch7)
                       << QStringLiteral("ログイン - マイナンバーカード読み取り - DodarRegist");
    QTest::newRow("8") << QString::fromStdString(kLaunch8)
                       << QStringLiteral("ご家族の連携 - マイナンバーカード読み取り - DodarRegist");
    QTest::newRow("3") << QStringLiteral("dodarregist://authflg=3") << QStringLiteral("マイナンバーカード読み取り - DodarRegist");
    QTest::newRow("none") << QStringLiteral("dodarregist://key4=1234")
                          << QStringLiteral("マイナンバーカード読み取り - DodarRegist");
  }
  void everyModeNamesItsTask() {
    QFETCH(QString, url);
    QFETCH(QString, title);
    showCardScreen();
    handOver(url.toStdString());
    QCOMPARE(card->windowTitle(), title);
  }
};

QTEST_MAIN(LaunchGateTest)
#include "launch_gate_test.moc"
