// The question before the last try of a PIN from the launch URL, driven by the keyboard: "やめる"
// has the focus first, so Return never spends the last try; only "続ける" sends the PIN. Also
// through the application's owner of the work over the in-process card model (mode "7" and the
// confirmation read), with the application ending while the question is open; and the card
// screen's reader line.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "app/AppJourneys.h"
#include "core/LaunchUrl.h"
#include "tests/support/CardMessages.h"
#include "tests/support/ModelCardReader.h"
#include "tests/support/TestSupport.h"
#include "ui/LastTryQuestion.h"
#include "ui/QtServices.h"
#include "ui/ViewController.h"

using namespace dodar;

namespace {

class OfflineTransport : public HttpTransport {
 public:
  void post(HttpRequest, std::function<void(HttpReply)> done) override {
    HttpReply reply;
    reply.error = "offline";
    done(reply);
  }
};

// The model card, with a watcher the test drives from a thread of its own.
class WatchedModelReader : public test::ModelCardReader {
 public:
  using ModelCardReader::ModelCardReader;
  std::function<void(const ReaderView&)> report;
  int watchers = 0;
  std::unique_ptr<ReaderWatcher> watch(std::function<void(const ReaderView&)> changed) override {
    ++watchers;
    report = std::move(changed);
    return std::make_unique<ReaderWatcher>();
  }
};

std::shared_ptr<WatchedModelReader> modelReader(int userTries) {
  const auto p = test::persona("yamada-taro");
  const auto certs = test::certsFor(p);
  auto model = std::make_shared<sim::CardModel>(p, certs.auth, certs.sign);
  model->setTriesLeft(sim::CardPin::user, userTries);
  return std::make_shared<WatchedModelReader>(model);
}

QMessageBox* openQuestion() {
  QMessageBox* box = nullptr;
  if (!QTest::qWaitFor(
          [&] {
            box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            return box != nullptr && box->text() == lastTryQuestionText() && QApplication::focusWidget() != nullptr &&
                   QApplication::focusWidget()->window() == box;
          },
          10000))
    return nullptr;
  return box;
}

QPushButton* button(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == text) return qobject_cast<QPushButton*>(b);
  return nullptr;
}

bool pinSent(const test::ModelCardReader& reader) {
  for (const Bytes& apdu : reader.sent)
    if (apdu.size() > 4 && apdu[1] == 0x20) return true;
  return false;
}

}  // namespace

class LastTryQuestionTest : public QObject {
  Q_OBJECT

  std::shared_ptr<test::RecordingAlerts> alerts;

 private slots:
  void initTestCase() {
    installQtServices();
    alerts = std::make_shared<test::RecordingAlerts>();
  }

  void cleanup() {
    SessionState::shared().reset();
    for (QWidget* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void keyboard_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<bool>("goOn");
    QTest::newRow("Return") << QList<int>{Qt::Key_Return} << false;
    QTest::newRow("Enter") << QList<int>{Qt::Key_Enter} << false;
    QTest::newRow("Space") << QList<int>{Qt::Key_Space} << false;
    QTest::newRow("Escape") << QList<int>{Qt::Key_Escape} << false;
    QTest::newRow("Tab, Space") << QList<int>{Qt::Key_Tab, Qt::Key_Space} << true;
    QTest::newRow("Tab, Return") << QList<int>{Qt::Key_Tab, Qt::Key_Return} << true;
    QTest::newRow("Tab, Tab, Return") << QList<int>{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Return} << false;
  }
  void keyboard() {
    QFETCH(QList<int>, keys);
    QFETCH(bool, goOn);
    QWidget owner;
    owner.show();
    QVERIFY(QTest::qWaitForWindowActive(&owner));
    QList<bool> answers;
    askLastTry(&owner, [&answers](bool yes) { answers << yes; });
    QMessageBox* box = openQuestion();
    QVERIFY(box != nullptr);
    QCOMPARE(QApplication::focusWidget(), button(box, QStringLiteral("やめる")));
    QCOMPARE(box->defaultButton(), button(box, QStringLiteral("やめる")));
    for (int key : keys) QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(answers.front(), goOn);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(answers.size(), 1);  // answered once, even as the question is deleted
  }

  void deletedUnansweredIsNo() {
    QList<bool> answers;
    QPointer<QMessageBox> box = askLastTry(nullptr, [&answers](bool yes) { answers << yes; });
    delete box.data();
    QCOMPARE(answers, QList<bool>{false});
  }

  // Mode "7" with one try left: the read stops at the question; "やめる" sends no PIN and keeps the
  // try, "続ける" sends it (a wrong one here: the card then counts it).
  void signInStopsAtTheQuestion() {
    services::setAlertPresenter(alerts);
    auto reader = modelReader(1);
    AppJourneys journeys(reader, std::make_shared<OfflineTransport>());
    ViewController screen(journeys);
    screen.show();
    QVERIFY(QTest::qWaitForWindowActive(&screen));

    QVERIFY(journeys.readCard({CardReadRequest::Flow::Cert, "0000", {}, {}, {}}, &screen, nullptr));
    QMessageBox* box = openQuestion();
    QVERIFY(box != nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_COMPARE(journeys.stage(), Journeys::Stage::Idle);
    QVERIFY(!pinSent(*reader));
    QCOMPARE(reader->model().triesLeft(sim::CardPin::user), 1);

    const auto before = alerts->texts().size();
    QVERIFY(journeys.readCard({CardReadRequest::Flow::Cert, "0000", {}, {}, {}}, &screen, nullptr));
    box = openQuestion();
    QVERIFY(box != nullptr);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), button(box, QStringLiteral("続ける")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTRY_COMPARE(journeys.stage(), Journeys::Stage::Idle);
    QVERIFY(pinSent(*reader));
    QCOMPARE(reader->model().triesLeft(sim::CardPin::user), 0);
    QTRY_COMPARE(alerts->texts().size(), before + 1);
    QCOMPARE(alerts->texts().back(), test::kLocked);  // 63C0: the try spent was the last
  }

  // A PIN of this launch URL that the card rejected is not sent again, neither by the read button
  // nor by the confirmation read; a new launch URL clears the mark.
  void aRejectedPinIsNotSentAgain() {
    services::setAlertPresenter(alerts);
    auto reader = modelReader(3);
    AppJourneys journeys(reader, std::make_shared<OfflineTransport>());
    QWidget screen;
    screen.show();
    QVERIFY(QTest::qWaitForWindowActive(&screen));
    const auto read = [&] {
      const auto before = alerts->texts().size();
      if (!journeys.readCard({CardReadRequest::Flow::Cert, "0000", {}, {}, {}}, &screen, nullptr)) return std::string("busy");
      if (!QTest::qWaitFor([&] { return journeys.stage() == Journeys::Stage::Idle && alerts->texts().size() > before; }, 10000))
        return std::string("no message");
      return alerts->texts().back();
    };
    QCOMPARE(read(), test::wrongPin("２"));
    std::size_t sent = reader->sent.size();
    QCOMPARE(read(), test::kPinRejectedBefore);
    QCOMPARE(reader->sent.size(), sent);
    QVERIFY(journeys.regist(OptText("0000"), ConfirmationValues{}, &screen, RegistrationReport{}));
    QTRY_COMPARE(alerts->texts().back(), test::kPinRejectedBefore);
    QTRY_COMPARE(journeys.stage(), Journeys::Stage::Idle);
    QCOMPARE(reader->sent.size(), sent);
    QCOMPARE(reader->model().triesLeft(sim::CardPin::user), 2);

    handleOpenUrls({"dodarregist://authflg=7&key4=0000"});
    QCOMPARE(read(), test::wrongPin("１"));
    QVERIFY(reader->sent.size() > sent);
  }

  // The application ends while the question is open: the worker is released, nothing is sent.
  void endingWhileTheQuestionIsOpen() {
    auto reader = modelReader(1);
    auto journeys = std::make_unique<AppJourneys>(reader, std::make_shared<OfflineTransport>());
    QWidget screen;
    screen.show();
    QVERIFY(QTest::qWaitForWindowActive(&screen));
    QVERIFY(journeys->regist(OptText("1234"), ConfirmationValues{}, &screen, RegistrationReport{}));
    QVERIFY(openQuestion() != nullptr);
    journeys.reset();  // joins the card worker: a hang here is caught by the test's time-out
    QVERIFY(!pinSent(*reader));
  }

  // The reader line starts after the screen is shown and shows each view as reported.
  void readerLine() {
    auto reader = modelReader(3);
    AppJourneys journeys(reader, std::make_shared<OfflineTransport>());
    ViewController screen(journeys);
    QCOMPARE(reader->watchers, 0);
    screen.show();
    QVERIFY(QTest::qWaitForWindowActive(&screen));
    QTRY_COMPARE(reader->watchers, 1);
    QCOMPARE(screen.lbl_reader->text(), QString());
    struct Row {
      ReaderView view;
      QString text;
    } rows[] = {
        {{ReaderView::State::noReader, ""}, QStringLiteral("カードリーダーが見つかりません。カードリーダーを接続してください。")},
        {{ReaderView::State::noCard, "Virtual PCD 00 00"}, QStringLiteral("カードをカードリーダーにセットしてください。")},
        {{ReaderView::State::card, "Virtual PCD 00 01"}, QStringLiteral("カードを確認しました（Virtual PCD 00 01）")},
    };
    for (const auto& r : rows) {
      std::thread([&] { reader->report(r.view); }).join();  // from the watcher's thread
      QTRY_COMPARE(screen.lbl_reader->text(), r.text);
    }
    // A second screen shows the latest view at once; the watcher is started only once.
    ViewController again(journeys);
    QCOMPARE(again.lbl_reader->text(), rows[2].text);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCoreApplication::processEvents();
    QCOMPARE(reader->watchers, 1);
  }
};

QTEST_MAIN(LastTryQuestionTest)
#include "last_try_question_test.moc"
