// Alerts requested from any thread appear later, on the main thread, with one "閉じる" button.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <thread>

#include "ui/QtServices.h"
#include "tests/support/TestSupport.h"
#include "ui/alertView.h"

using namespace dodar;

class AlertTest : public QObject {
  Q_OBJECT

 private:
  // Waits for the next modal box; runs check on it, then closes it with close.
  static void onNextBox(std::function<void(QMessageBox*)> check, std::function<void(QMessageBox*)> close) {
    QTimer::singleShot(0, [check, close] { pollForBox(check, close); });
  }
  // Each wait is a fresh timer holding copies of the two calls (a poll that held itself leaked).
  static void pollForBox(std::function<void(QMessageBox*)> check, std::function<void(QMessageBox*)> close) {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(10, [check, close] { pollForBox(check, close); });
      return;
    }
    check(box);
    close(box);
  }

 private slots:
  void initTestCase() { installQtServices(); }

  void backgroundThreadAlertShowsOnMainThread() {
    test::LogCapture log;
    bool checked = false;
    onNextBox(
        [&](QMessageBox* box) {
          QCOMPARE(QThread::currentThread(), QApplication::instance()->thread());
          QCOMPARE(box->text(), QStringLiteral("カードの読み込みに失敗しました\n二行目"));
          QCOMPARE(box->informativeText(), QString());
          QCOMPARE(box->icon(), QMessageBox::Information);
          QCOMPARE(box->buttons().size(), 1);
          QCOMPARE(box->buttons().first()->text(), QStringLiteral("閉じる"));
          checked = true;
        },
        [](QMessageBox* box) { QTest::mouseClick(box->buttons().first(), Qt::LeftButton); });

    std::thread worker([] { alertView::alertDialog("カードの読み込みに失敗しました\n二行目"); });
    worker.join();
    // The call has returned, and no alert exists yet: it is shown by the main loop.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(checked, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("とじるクリック"), 10000);
    QVERIFY(log.contains("[alert] カードの読み込みに失敗しました\n二行目"));
  }

  void otherWayOfClosingLogsOther() {
    test::LogCapture log;
    onNextBox([](QMessageBox* box) { QCOMPARE(box->text(), QString()); }, [](QMessageBox* box) { box->done(-1); });
    alertView::alertDialog("");
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("その他"), 10000);
  }

  // Result codes from the servers are appended to alert texts: markup in them is shown as written.
  void textIsNeverReadAsRichText() {
    const QString text = QStringLiteral("データ取得エラー：result error:<b>99</b><a href=\"https://x.example/\">ここ</a><br>");
    bool checked = false;
    onNextBox(
        [&](QMessageBox* box) {
          QCOMPARE(box->textFormat(), Qt::PlainText);
          auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
          QVERIFY(label != nullptr);
          QCOMPARE(label->textFormat(), Qt::PlainText);
          QCOMPARE(label->text(), text);
          checked = true;
        },
        [](QMessageBox* box) { QTest::mouseClick(box->buttons().first(), Qt::LeftButton); });
    alertView::alertDialog(text.toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(checked, 10000);
  }

  // Only the "閉じる" button counts as closing with it; Escape and the window's close button do not.
  void eachWayOfClosingLogsItsLine() {
    struct Case {
      const char* way;
      std::function<void(QMessageBox*)> close;
      const char* line;
    };
    const std::vector<Case> cases{
        {"click", [](QMessageBox* b) { QTest::mouseClick(b->buttons().first(), Qt::LeftButton); }, "とじるクリック"},
        {"Return", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }, "とじるクリック"},
        {"Escape", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, "その他"},
        {"window close", [](QMessageBox* b) { b->close(); }, "その他"},
    };
    for (const auto& c : cases) {
      test::LogCapture log;
      onNextBox([](QMessageBox*) {}, c.close);
      alertView::alertDialog(c.way);
      QTRY_VERIFY2_WITH_TIMEOUT(log.contains("とじるクリック") || log.contains("その他"), c.way, 10000);
      QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 10000);
      QVERIFY2(log.contains(c.line), c.way);
      QCOMPARE(log.contains("とじるクリック") + log.contains("その他"), 1);
    }
  }

  void severalCallsGiveSeveralAlerts() {
    QStringList seen;
    onNextBox([&](QMessageBox* b) { seen << b->text(); },
              [&](QMessageBox* b) {
                QTest::mouseClick(b->buttons().first(), Qt::LeftButton);
                onNextBox([&](QMessageBox* b2) { seen << b2->text(); },
                          [](QMessageBox* b2) { QTest::mouseClick(b2->buttons().first(), Qt::LeftButton); });
              });
    alertView::alertDialog("一");
    alertView::alertDialog("二");
    // Each call has its own alert; the later one opens on top of the earlier one.
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 10000);
    seen.sort();
    QCOMPARE(seen, (QStringList{QStringLiteral("一"), QStringLiteral("二")}));
  }
};

QTEST_MAIN(AlertTest)
#include "alert_test.moc"
