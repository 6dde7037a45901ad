// Before the engine has loaded: the card screen's press waits and then reads the session the
// launch URL filled; the engine's journeys take every call once attached; URLs that arrive before
// their handler are handed over in order.
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/DeferredJourneys.h"
#include "core/SessionState.h"
#include "ui/ViewController.h"

using namespace dodar;

namespace {

// The engine's journeys as far as these tests need them: they record what they were asked.
class RecordingJourneys final : public Journeys {
 public:
  Stage stage() const override { return stage_; }
  bool readCard(CardReadRequest request, QObject*, std::function<void(const CardRead&)>) override {
    reads.push_back(request.pin);
    stage_ = Stage::ReadingCard;
    emit stageChanged(stage_);
    return true;
  }
  bool checkCohortNo(CohortCheckInput, QObject*, std::function<void()>, std::function<void(OptInt)>) override { return true; }
  bool regist(OptText, ConfirmationValues, QWidget*, RegistrationReport) override { return true; }
  void watchReaders() override { ++watches; }

  std::vector<std::string> reads;
  int watches = 0;

 private:
  Stage stage_ = Stage::Idle;
};

// What the launch URL "dodarregist://authflg=7&key4=5678" leaves in the session.
void launchModeSeven() {
  SessionValues values;
  values.AUTHFLG = "7";
  values.KEY = "5678";
  SessionState::shared().update([&](SessionValues& v) { v = values; });
}

}  // namespace

class DeferredJourneysTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { SessionState::shared().reset(); }

  // The press before the engine reads the session as it is once the URL is in: with the session
  // read at the press, the PIN would be missing and the press lost.
  void aPressBeforeTheEngineReadsTheLaunchUrlsSession() {
    DeferredJourneys journeys;
    ViewController screen(journeys);
    QTest::mouseClick(screen.findChild<QPushButton*>(QStringLiteral("btnRead")), Qt::LeftButton);
    launchModeSeven();
    auto engine = std::make_unique<RecordingJourneys>();
    RecordingJourneys* seen = engine.get();
    QSignalSpy stages(&journeys, &Journeys::stageChanged);
    journeys.attach(std::move(engine));
    QCOMPARE(seen->reads, std::vector<std::string>{"5678"});
    QCOMPARE(stages.count(), 1);  // the engine's stages reach the screens
    QVERIFY(journeys.busy());
  }

  void heldActionsRunInOrderAndOnlyForScreensThatStillExist() {
    DeferredJourneys journeys;
    std::vector<int> ran;
    QObject kept;
    auto gone = std::make_unique<QObject>();
    journeys.whenReady(&kept, [&] { ran.push_back(1); });
    journeys.whenReady(gone.get(), [&] { ran.push_back(2); });
    journeys.whenReady(&kept, [&] { ran.push_back(3); });
    gone.reset();
    QVERIFY(ran.empty());
    QVERIFY(!journeys.readCard({}, &kept, {}));  // nothing to start before the engine
    journeys.watchReaders();
    auto engine = std::make_unique<RecordingJourneys>();
    RecordingJourneys* seen = engine.get();
    journeys.attach(std::move(engine));
    QCOMPARE(ran, (std::vector<int>{1, 3}));
    QCOMPARE(seen->watches, 1);
    journeys.whenReady(&kept, [&] { ran.push_back(4); });  // ready: at once
    QCOMPARE(ran, (std::vector<int>{1, 3, 4}));
  }

  void urlsBeforeTheirHandlerAreHandedOverInOrder() {
    AppDelegate delegate;
    delegate.openURLs({QStringLiteral("dodarregist://a"), QStringLiteral("dodarregist://b")});
    delegate.openURLs({QStringLiteral("dodarregist://c")});
    std::vector<std::vector<std::string>> handed;
    delegate.setUrlHandler([&](const std::vector<std::string>& urls) { handed.push_back(urls); });
    delegate.openURLs({QStringLiteral("dodarregist://d")});
    QCOMPARE(handed.size(), std::size_t{2});
    QCOMPARE(handed[0], (std::vector<std::string>{"dodarregist://a", "dodarregist://b", "dodarregist://c"}));
    QCOMPARE(handed[1], std::vector<std::string>{"dodarregist://d"});
  }
};

QTEST_MAIN(DeferredJourneysTest)
#include "deferred_journeys_test.moc"
