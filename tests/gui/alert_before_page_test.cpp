// No message is taken away by the application before the participant has closed it: with the real
// alert boxes, what waits for the alerts (the sign-in's page and the end of the application) runs
// only after the last box open or still queued has been closed.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <thread>

#include "core/ChainHost.h"
#include "net/SignInChain.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/ServerAddresses.h"
#include "tests/support/TestSupport.h"
#include "ui/QtServices.h"
#include "ui/alertView.h"

using namespace dodar;

namespace {

const std::string kIv = "0123456789abcdef";
const std::string kPersonal =
    "<userinfo><user><userid>V-SELF</userid><commonName>山田 花子</commonName><gender>2</gender>"
    "<extension>C100</extension><customid>x</customid></user></userinfo>";
const std::string kExtent = "<extentinfo></extentinfo>";
const QString kTermsAlert = QStringLiteral("規約同意の処理エラー：result error:NG");

std::string confirmReply() {
  const std::string key = test::kEncKey;
  return "{\"Result\":\"00\",\"EncID\":\"" + test::encryptHex("V-SELF", key, kIv) + "\",\"extentinfo\":\"" +
         test::encryptHex(kExtent, key, kIv) + "\",\"personalinfo\":\"" + test::encryptHex(kPersonal, key, kIv) + "\",\"IV\":\"" +
         kIv + "\"}";
}

// Polls for the next alert box; `ready` decides when it may close (a later poll asks again).
void whenBoxReady(std::function<bool(QMessageBox*)> ready) {
  QTimer::singleShot(10, [ready] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !ready(box)) {
      whenBoxReady(ready);
      return;
    }
    QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
  });
}

std::ptrdiff_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  const auto at = std::find(lines.begin(), lines.end(), line);
  return at == lines.end() ? -1 : at - lines.begin();
}

}  // namespace

class AlertBeforePageTest : public QObject {
  Q_OBJECT

  std::shared_ptr<test::ScriptedTransport> transport;
  std::shared_ptr<test::RecordingBrowser> browser;

  void script(const std::string& termsReply) {
    transport->answer(test::endpoint::kCertificateAuthentication, test::jsonReply(R"({"result":"00","Hash":"HASH1"})"));
    transport->answer(test::endpoint::kAuthConfirm, test::jsonReply(confirmReply()));
    transport->answer(test::endpoint::kCheckRegist, test::jsonReply(R"({"result":"SUCCESS","id_flg":"1"})"));
    transport->answer(test::endpoint::kCheckLoginKiyaku, test::jsonReply(termsReply));
    transport->answer(test::endpoint::kCheckUser, test::jsonReply(R"({"result":"SUCCESS"})"));
  }

 private slots:
  void initTestCase() { installQtServices(); }

  void init() {
    SessionState::shared().reset();
    transport = std::make_shared<test::ScriptedTransport>();
    browser = std::make_shared<test::RecordingBrowser>();
    services::setBrowserService(browser);
  }

  // The terms check's message stays on screen, with the sign-in still live and no page asked for,
  // until the participant closes it; then the page opens and the application ends.
  void theTermsMessageIsClosedBeforeThePageOpens() {
    script(R"({"result":"NG","error":"000"})");
    SignInChain chain(transport, makeServicesHost());
    test::LogCapture log;
    bool checked = false;
    bool marked = false;
    bool markPosted = false;
    whenBoxReady([&](QMessageBox* box) {
      if (box->text() != kTermsAlert) return false;
      // Everything the replies queued has run once the transport is idle and a task posted after
      // that has run: the sign-in has got as far as it goes while the box is open.
      if (!transport->idle()) return false;
      if (!markPosted) {
        markPosted = true;
        postToMain([&marked] { marked = true; });
      }
      if (!marked) return false;
      [&] {
        QVERIFY(box->isVisible());
        QVERIFY(browser->urls().empty());
        QVERIFY(!browser->terminated());
        QVERIFY(chain.running());
        checked = true;
      }();
      return true;
    });
    chain.uploadData({0x30, 0x82});
    QTRY_VERIFY_WITH_TIMEOUT(checked, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(browser->urls().size(), std::size_t{1}, 10000);
    QVERIFY(browser->terminated());
    QTRY_VERIFY_WITH_TIMEOUT(!chain.running(), 10000);
    const auto lines = log.lines();
    QVERIFY(indexOf(lines, "とじるクリック") >= 0);
    QVERIFY(indexOf(lines, "とじるクリック") < indexOf(lines, "＊＊　ログインOK ＊＊"));
  }

  // Without a message the page opens with no box in between.
  void withoutAMessageThePageOpensAtOnce() {
    script(R"({"result":"SUCCESS","error":"000"})");
    SignInChain chain(transport, makeServicesHost());
    test::LogCapture log;
    chain.uploadData({0x30, 0x82});
    QTRY_COMPARE_WITH_TIMEOUT(browser->urls().size(), std::size_t{1}, 10000);
    QVERIFY(browser->terminated());
    QVERIFY(!log.containsText("[alert]"));
  }

  // A message asked for on another thread counts from then on, before its box has appeared; the
  // wait ends only when the last of several boxes is closed.
  void messagesQueuedFromAnyThreadAreWaitedFor() {
    int closed = 0;
    bool ranEarly = false;
    bool ran = false;
    std::function<bool(QMessageBox*)> closeOne = [&](QMessageBox*) {
      ranEarly = ranEarly || ran;
      if (++closed < 2) whenBoxReady(closeOne);
      return true;
    };
    whenBoxReady(closeOne);
    std::thread worker([] {
      showAlert("一つ目");
      showAlert("二つ目");
    });
    worker.join();
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    whenAlertsClosed([&ran] { ran = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ran, 10000);
    QCOMPARE(closed, 2);
    QVERIFY(!ranEarly);

    // With none open it runs in a later turn of the main queue, never inside the call.
    bool again = false;
    whenAlertsClosed([&again] { again = true; });
    QVERIFY(!again);
    QTRY_VERIFY_WITH_TIMEOUT(again, 10000);
  }
};

QTEST_MAIN(AlertBeforePageTest)
#include "alert_before_page_test.moc"
