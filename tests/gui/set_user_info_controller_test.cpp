// The entry screen driven from the keyboard, as a participant and the acceptance tests use it:
// focus and Tab order, the checks and their messages, the hyphen step, mode "8"'s hidden rows,
// one cohort check at a time, and the hand-over of every value to the confirmation screen. The
// server is a scripted transport.
#include <QAccessible>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "core/Text.h"
#include "tests/support/EntryMessages.h"
#include "tests/support/ServerMessages.h"
#include "tests/support/AlertCloser.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ScriptedTransport.h"
#include "app/AppJourneys.h"
#include "tests/support/ModelCardReader.h"
#include "tests/support/ServerAddresses.h"
#include "ui/ConfrimUserInfoController.h"
#include "ui/QtServices.h"
#include "ui/SetUserInfoController.h"

using namespace dodar;

namespace {

// Every test scripts the cohort check under this key; init gives it a success reply, and a later
// answer() for the same key replaces that reply, as failuresStayOnTheEntryScreen relies on when
// its second press succeeds.
const std::string kCheckPath = test::endpoint::kCheckCohortV2;
// The test asserts this address is exactly 70 grapheme clusters. It is long enough that the
// address label has to wrap, which showsTheCardFaceReadOnly then measures.
const QString kAddress70 = QStringLiteral(
    "北海道札幌市中央区北一条西二丁目三番地四　ドダールレジストテストマンション・ノースウエストタワー五千六百七十八号室"
    "　佐藤太郎様方　北側入口前");

using test::AlertCloser;

// The helpers send every keystroke to whichever widget holds the focus. A wrong Tab order
// therefore sends text to the wrong field instead of being hidden by targeting fields directly.
QWidget* focused() {
  return QApplication::focusWidget();
}

// ASCII from the keyboard; anything else as an input method commits it, as a participant's
// Japanese input method does.
void type(const QString& text) {
  // QTest::keyClick takes a char, so only ASCII can be typed as keys. Each other character arrives
  // as its own input-method commit: "ヤマダ" becomes three commit events, while "090-1234-5678"
  // becomes thirteen key clicks.
  for (QChar c : text) {
    if (c.unicode() < 0x80) {
      QTest::keyClick(focused(), c.toLatin1());
    } else {
      QInputMethodEvent commit;
      commit.setCommitString(QString(c));
      QCoreApplication::sendEvent(focused(), &commit);
    }
  }
}

// Shift+Backtab is sent through this with ShiftModifier; every other call uses the default of no
// modifier.
void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(focused(), k, modifiers);
}

}  // namespace

// init builds a new transport, card reader and AppJourneys for each slot, and open() builds a new
// entry screen over them. cleanup deletes every top-level widget, so windows from one test cannot
// be counted by another, for example by oneCheckAtATime's count of confirmation screens.
class SetUserInfoControllerTest : public QObject {
  Q_OBJECT

  std::shared_ptr<test::ScriptedTransport> transport;
  // Kept as a member because journeys is constructed over this reader.
  std::shared_ptr<test::ModelCardReader> reader;
  std::unique_ptr<AppJourneys> journeys;
  // The screen is raw and deletes itself on close (WA_DeleteOnClose). closingMidCheckIsQuiet
  // therefore watches it through a QPointer and sets this to null once it is gone.
  SetUserInfoController* screen = nullptr;
  // Set from segueShown. As a QPointer it reads null again once the confirmation window is
  // deleted, which the closing check in acceptedNumberHandsEverythingToTheConfirmationScreen
  // accepts.
  QPointer<ConfrimUserInfoController> confirmation;

  // The card screen's hand-over, then the screen as it opens.
  void open(const std::string& authflg, OptText gender = "1",
            QString address = QStringLiteral("東京都千代田区霞が関一丁目１番１号")) {
    // The session is reset first so nothing carries over from an earlier test. The portal's name
    // and cohort are seeded here so the tests can see whether the confirmation step replaces them:
    // mode "1" does, and mode "8" keeps them.
    SessionState::shared().reset();
    SessionState::shared().update([&](SessionValues& v) {
      v.AUTHFLG = authflg;
      v.MYNAME = "ポータルの氏名";
      v.SELFCNO = "D0012345";
    });
    // The card values are assigned after construction but before show(). The later assertions on
    // the displayed texts depend on the screen reading them no earlier than showing.
    screen = new SetUserInfoController(*journeys);
    screen->setAttribute(Qt::WA_DeleteOnClose, true);
    screen->str_name = "山田　太郎";
    screen->str_birth = "19800101";
    screen->str_address = address.toStdString();
    screen->str_gender = std::move(gender);
    // The signature PIN is absent here, and the hand-over test checks that it stays absent on the
    // confirmation screen.
    screen->str_pin_sign = std::nullopt;
    screen->str_pin_user = "1234";
    screen->str_pin_birth = "800101";
    screen->str_pin_due = "2030";
    screen->str_pin_sec = "5678";
    // Connected before show() so that a confirmation screen is captured whenever a press opens it.
    connect(screen, &SetUserInfoController::segueShown, this,
            [this](QWidget* w) { confirmation = qobject_cast<ConfrimUserInfoController*>(w); });
    screen->show();
    // A QVERIFY failure here returns from open() only; QTest still records it as the test's
    // failure.
    QVERIFY(QTest::qWaitForWindowActive(screen));
  }

  // Types the four entries from the kana field on, as a participant does (Tab between fields);
  // hidden fields are skipped by Tab, so mode "8" types only kana and cohort.
  void fill(const QString& kana, const QString& email, const QString& tel, const QString& cohort) {
    // fill() starts from the kana field, which is where the screen puts the focus when it opens.
    QCOMPARE(focused(), screen->txt_kana);
    type(kana);
    key(Qt::Key_Tab);
    // The email field is used as the mode switch: in mode "8" email and telephone are hidden, so
    // Tab goes straight from kana to cohort.
    if (screen->txt_email->isVisible()) {
      type(email);
      key(Qt::Key_Tab);
      type(tel);
      key(Qt::Key_Tab);
    }
    // Checks that the Tab order ended on the cohort field, where the callers then press Return.
    QCOMPARE(focused(), screen->txt_cohort);
    type(cohort);
  }

  // busy() changes only after the reply's completion runs through the event loop, so it has to be
  // polled, here for up to 10 s.
  void waitIdle() { QTRY_VERIFY_WITH_TIMEOUT(!screen->busy(), 10000); }

 private slots:
  void initTestCase() { installQtServices(); }

  void init() {
    transport = std::make_shared<test::ScriptedTransport>();
    transport->answer(kCheckPath, test::jsonReply(R"({"result":"SUCCESS"})"));
    reader = test::readerFor("yamada-taro");
    journeys = std::make_unique<AppJourneys>(reader, transport);
    confirmation = nullptr;
  }

  // Widgets are deleted, and their deferred deletes flushed, before journeys is reset, because the
  // screens were built over *journeys.
  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets()) w->deleteLater();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    screen = nullptr;
    journeys.reset();
  }

  void opensOnTheKanaFieldAndTabsThroughTheEntries_data() {
    QTest::addColumn<QString>("authflg");
    QTest::newRow("registration") << "1";
    QTest::newRow("family link") << "8";
  }
  void opensOnTheKanaFieldAndTabsThroughTheEntries() {
    QFETCH(QString, authflg);
    open(authflg.toStdString());
    QCOMPARE(focused(), screen->txt_kana);
    // Expected Tab cycle. In mode "8" it has four stops: kana, cohort, 次へ, 閉じる.
    std::vector<QWidget*> order{screen->txt_kana,   screen->txt_email, screen->txt_tel,
                                screen->txt_cohort, screen->btnNext,   screen->btnClose};
    if (authflg == "8") order = {screen->txt_kana, screen->txt_cohort, screen->btnNext, screen->btnClose};
    // The Tab with index i should land on order[i % size], so the last Tab wraps to the kana
    // field. For mode "8" the stops are cohort, 次へ, 閉じる and then kana.
    for (std::size_t i = 1; i <= order.size(); ++i) {
      key(Qt::Key_Tab);
      QCOMPARE(focused(), order[i % order.size()]);
    }
    // The focus is back on kana, so the first Backtab (i = size) lands on order[size-1], which is
    // 閉じる. The last one (i = 1) returns to order[0].
    for (std::size_t i = order.size(); i > 0; --i) {
      key(Qt::Key_Backtab, Qt::ShiftModifier);
      QCOMPARE(focused(), order[(i - 1) % order.size()]);
    }
  }

  void everyControlIsNamedByItsCaption() {
    open("1");
    const std::vector<std::pair<QWidget*, QString>> named{
        {screen->txt_kana, QStringLiteral("フリガナ（全角カタカナ）")},
        {screen->txt_email, QStringLiteral("メールアドレス")},
        {screen->txt_tel, QStringLiteral("電話番号")},
        {screen->txt_cohort, QStringLiteral("追加コホート番号")},
        {screen->btnNext, QStringLiteral("次へ")},
        {screen->btnClose, QStringLiteral("閉じる")},
        {screen->txt_name, QStringLiteral("氏名")},
        {screen->txt_birth, QStringLiteral("生年月日")},
        {screen->txt_gender, QStringLiteral("性別")},
        {screen->txt_address, QStringLiteral("住所")},
    };
    // Each control's accessible name must equal its visible caption.
    for (const auto& [widget, caption] : named) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
      QVERIFY(a != nullptr);
      QCOMPARE(a->text(QAccessible::Name), caption);
    }
    QCOMPARE(screen->lbl_email->text(), QStringLiteral("メールアドレス"));
    QCOMPARE(screen->lbl_tel->text(), QStringLiteral("電話番号"));
    // The card's values are read out as the descriptions of their rows.
    QCOMPARE(QAccessible::queryAccessibleInterface(screen->txt_name)->text(QAccessible::Description),
             QStringLiteral("山田　太郎"));
  }

  // Rows cover numeric codes and certificate words: "不明" is shown as "その他". The "absent" row
  // passes nullopt instead of an empty string, and the screen then shows nothing.
  void showsTheCardFaceReadOnly_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("shown");
    QTest::newRow("1") << "1" << true << "男性";
    QTest::newRow("2") << "2" << true << "女性";
    QTest::newRow("3") << "3" << true << "その他";
    QTest::newRow("a word from the signature certificate: female") << "女性" << true << "女性";
    QTest::newRow("a word from the signature certificate: male") << "男性" << true << "男性";
    QTest::newRow("a word from the signature certificate: unknown") << "不明" << true << "その他";
    QTest::newRow("absent") << "" << false << "";
  }
  void showsTheCardFaceReadOnly() {
    QFETCH(QString, code);
    QFETCH(bool, present);
    QFETCH(QString, shown);
    // Every row uses the 70-character address, so the wrapping checks run with every gender value.
    open("1", present ? OptText(code.toStdString()) : std::nullopt, kAddress70);
    QCOMPARE(screen->txt_gender->text(), shown);
    QCOMPARE(screen->txt_name->text(), QStringLiteral("山田　太郎"));
    QCOMPARE(screen->txt_birth->text(), QStringLiteral("19800101"));
    // The mismatch counter starts at 0 on a newly opened screen.
    QCOMPARE(screen->qrmissmatch, OptInt(0));
    // The 70-character address is whole: wrapped inside the window, nothing cut off.
    QCOMPARE(graphemeCount(kAddress70.toStdString()), std::size_t{70});
    QCOMPARE(screen->txt_address->text(), kAddress70);
    QVERIFY(screen->txt_address->wordWrap());
    const int lineHeight = screen->txt_address->fontMetrics().height();
    // Being at least two line-heights tall shows that the address actually wrapped.
    QVERIFY2(screen->txt_address->height() >= 2 * lineHeight, "the address did not wrap");
    // The label is no shorter than heightForWidth at its present width, so no wrapped line is
    // clipped at the bottom.
    QVERIFY(screen->txt_address->height() >= screen->txt_address->heightForWidth(screen->txt_address->width()));
    // The label's rectangle is mapped into window coordinates and must fit inside the window, so
    // nothing runs past its edge.
    const QRect inWindow(screen->txt_address->mapTo(screen, QPoint(0, 0)), screen->txt_address->size());
    QVERIFY(screen->rect().contains(inWindow));
    // The card values are read-only labels that Tab must skip.
    for (QLabel* value : {screen->txt_name, screen->txt_birth, screen->txt_gender, screen->txt_address})
      QVERIFY(!(value->focusPolicy() & Qt::TabFocus));
  }

  // The first check that fails shows its message; nothing is stored and nothing is sent. The
  // participant presses Return in the cohort field, closes the alert with Return, and is back
  // in that field.
  void checksShowTheirMessages_data() {
    // Each row breaks one rule. Telephones of 9 and 12 digits fail while 10 ("0312345678") and 11
    // ("09012345678") pass. The cohort "VAV1234" (7) fails, "VAV123456" (9) passes and
    // "QRV12345678" (11) fails. Mode "8" rows leave email and telephone empty because fill() skips
    // them.
    QTest::addColumn<QString>("authflg");
    QTest::addColumn<QString>("kana");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("tel");
    QTest::addColumn<QString>("cohort");
    QTest::addColumn<QString>("message");
    auto row = [](const char* name, const char* mode, const char* kana, const char* email, const char* tel, const char* cohort,
                  const std::string& message) {
      QTest::newRow(name) << mode << QString::fromUtf8(kana) << QString::fromUtf8(email) << QString::fromUtf8(tel)
                          << QString::fromUtf8(cohort) << QString::fromStdString(message);
    };
    row("kana empty", "1", "", "a@b.jp", "0312345678", "VAV123456", test::kKanaMissing);
    row("kana spaces only", "1", "　 ", "a@b.jp", "0312345678", "VAV123456", test::kKanaNotKatakana);
    row("hiragana", "1", "やまだ", "a@b.jp", "0312345678", "VAV123456", test::kKanaNotKatakana);
    row("half-width kana", "1", "ﾔﾏﾀﾞ", "a@b.jp", "0312345678", "VAV123456", test::kKanaNotKatakana);
    row("Latin letters", "1", "Yamada", "a@b.jp", "0312345678", "VAV123456", test::kKanaNotKatakana);
    row("e-mail empty", "1", "ヤマダ", "", "0312345678", "VAV123456", test::kEmailMissing);
    row("e-mail malformed", "1", "ヤマダ", "yamada@", "0312345678", "VAV123456", test::kEmailMalformed);
    row("e-mail with a space", "1", "ヤマダ", "yamada@example.jp ", "0312345678", "VAV123456", test::kEmailMalformed);
    row("e-mail, one-letter domain", "1", "ヤマダ", "yamada@example.j", "0312345678", "VAV123456", test::kEmailMalformed);
    row("telephone empty", "1", "ヤマダ", "a@b.jp", "", "VAV123456", test::kTelMissing);
    row("telephone 9", "1", "ヤマダ", "a@b.jp", "031234567", "VAV123456", test::kTelLength);
    row("telephone 12", "1", "ヤマダ", "a@b.jp", "031234567890", "VAV123456", test::kTelLength);
    row("cohort empty", "1", "ヤマダ", "a@b.jp", "0312345678", "", test::kCohortMissing);
    row("cohort without marker", "1", "ヤマダ", "a@b.jp", "0312345678", "ABC123456", test::kCohortWrong);
    row("cohort 7", "1", "ヤマダ", "a@b.jp", "0312345678", "VAV1234", test::kCohortLength);
    row("family link: kana", "8", "やまだ", "", "", "QRV123456", test::kKanaNotKatakana);
    row("family link: cohort", "8", "ヤマダ", "", "", "QRV12345678", test::kCohortLength);
  }
  void checksShowTheirMessages() {
    QFETCH(QString, authflg);
    QFETCH(QString, kana);
    QFETCH(QString, email);
    QFETCH(QString, tel);
    QFETCH(QString, cohort);
    QFETCH(QString, message);
    AlertCloser closer;
    open(authflg.toStdString());
    fill(kana, email, tel, cohort);
    // Return in the cohort field runs the same checks as the 次へ button.
    key(Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 1, 10000);
    QCOMPARE(closer.texts.front(), message);
    // The focus goes back only after the alert has closed, so the test waits for the modal widget
    // to disappear first.
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(screen->txt_cohort), 10000);
    // A failed check stores none of the four entries and sends no request.
    QVERIFY(!screen->str_kana && !screen->str_email && !screen->str_tel && !screen->str_cohort);
    QVERIFY(transport->requests().empty());
    QVERIFY(!screen->busy());
  }

  // The focus goes back to the field where Return was pressed (email here), not always to cohort,
  // and Escape closes the alert just as Return does.
  void escapeClosesTheAlertAndTheFocusGoesBack() {
    AlertCloser closer;
    closer.key = Qt::Key_Escape;
    open("1");
    key(Qt::Key_Tab);
    QCOMPARE(focused(), screen->txt_email);
    key(Qt::Key_Return);  // the kana is empty
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{QString::fromStdString(test::kKanaMissing)}, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(screen->txt_email), 10000);
    // The next button, pressed from the keyboard, checks just the same.
    for (int i = 0; i < 3; ++i) key(Qt::Key_Tab);
    QCOMPARE(focused(), screen->btnNext);
    key(Qt::Key_Space);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), 2, 10000);
    // After the second alert the focus returns to the button that started the check.
    QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(screen->btnNext), 10000);
  }

  // The first press only removes the hyphens, so "090-1234-5678" becomes "09012345678" with
  // nothing stored, sent or shown. The second press runs the checks and sends exactly one request.
  void hyphensAreRemovedByTheFirstPress() {
    AlertCloser closer;
    open("1");
    fill(QStringLiteral("ヤマダ　タロウ"), QStringLiteral("taro@example.jp"), QStringLiteral("090-1234-5678"),
         QStringLiteral("VAV123456"));
    key(Qt::Key_Return);
    QCOMPARE(screen->txt_tel->text(), QStringLiteral("09012345678"));
    QVERIFY(transport->requests().empty());
    QVERIFY(!screen->str_tel);
    key(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(confirmation != nullptr, 10000);
    QCOMPARE(confirmation->strtel, OptText("09012345678"));
    QCOMPARE(transport->requests().size(), std::size_t{1});
    QVERIFY(closer.texts.isEmpty());  // neither press showed an alert
  }

  void familyLinkHidesAndSkipsEmailAndTelephone() {
    AlertCloser closer;
    open("8");
    for (QWidget* w : std::initializer_list<QWidget*>{screen->txt_tel, screen->txt_email, screen->lbl_tel, screen->lbl_email,
                                                      screen->mustmark_tel, screen->mustmark_email})
      QVERIFY(w->isHidden());
    for (QWidget* w : std::initializer_list<QWidget*>{screen->txt_kana, screen->txt_cohort, screen->btnNext, screen->btnClose})
      QVERIFY(w->isVisible());
    // Whatever the hidden fields hold is neither checked nor corrected, and is handed on as it stands.
    screen->txt_tel->setText(QStringLiteral("03-x"));
    // The empty email and telephone are never typed, because fill() sees the hidden email field
    // and skips both.
    fill(QStringLiteral("ヤマダ　ハナコ"), {}, {}, QStringLiteral("QRV000001"));
    key(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(confirmation != nullptr, 10000);
    QVERIFY(closer.texts.isEmpty());
    // The hidden telephone's "03-x" is stored as it stands, and the empty hidden email is stored
    // as an empty string, not as absent.
    QCOMPARE(screen->str_tel, OptText("03-x"));
    QCOMPARE(screen->str_email, OptText(""));
    // The first request's multipart body holds exactly three fields: the typed cohort, the card
    // birth date and linkflg.
    const auto fields = test::readMultipart(transport->requests().at(0).body);
    QVERIFY(fields);
    QCOMPARE(QString::fromStdString(test::fieldsText(*fields)),
             QStringLiteral("cohort_no=QRV000001\nbirth_ym=19800101\nlinkflg=1\n"));
  }

  // The server accepts: the confirmation screen opens over the entry screen with all thirteen
  // values, shows them, and takes the focus on its registration button.
  void acceptedNumberHandsEverythingToTheConfirmationScreen() {
    // The thirteen values are the four card-face values, four typed entries and five PINs, of
    // which the signature PIN is absent.
    AlertCloser closer;
    open("1", "2", kAddress70);
    fill(QStringLiteral("サトウ　ハナコ"), QStringLiteral("hanako+dodar@mail.example.co.jp"), QStringLiteral("0312345678"),
         QStringLiteral("123VAV456"));
    key(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(confirmation != nullptr, 10000);
    waitIdle();
    QVERIFY(closer.texts.isEmpty());

    QCOMPARE(confirmation->strname, OptText("山田　太郎"));
    QCOMPARE(confirmation->strbirth, OptText("19800101"));
    QCOMPARE(confirmation->straddress, OptText(kAddress70.toStdString()));
    QCOMPARE(confirmation->strgender, OptText("2"));
    QCOMPARE(confirmation->strkana, OptText("サトウ　ハナコ"));
    QCOMPARE(confirmation->stremail, OptText("hanako+dodar@mail.example.co.jp"));
    QCOMPARE(confirmation->strtel, OptText("0312345678"));
    QCOMPARE(confirmation->strcohort, OptText("123VAV456"));
    QVERIFY(!confirmation->str_pin_sign);
    QCOMPARE(confirmation->str_pin_user, OptText("1234"));
    QCOMPARE(confirmation->str_pin_birth, OptText("800101"));
    QCOMPARE(confirmation->str_pin_due, OptText("2030"));
    QCOMPARE(confirmation->str_pin_sec, OptText("5678"));

    // The focus moves to the registration button only once the confirmation window is active, so
    // the test waits for that first.
    QVERIFY(QTest::qWaitForWindowActive(confirmation));
    QCOMPARE(focused(), confirmation->btnRegist);
    QCOMPARE(confirmation->txt_gender->text(), QStringLiteral("女性"));
    QCOMPARE(confirmation->txt_kana->text(), QStringLiteral("サトウ　ハナコ"));
    QCOMPARE(confirmation->txt_email->text(), QStringLiteral("hanako+dodar@mail.example.co.jp"));
    QCOMPARE(confirmation->txt_tel->text(), QStringLiteral("0312345678"));
    QCOMPARE(confirmation->txt_cohort->text(), QStringLiteral("123VAV456"));
    QCOMPARE(confirmation->txt_address->text(), kAddress70);
    QVERIFY(confirmation->txt_email->isVisible() && confirmation->txt_tel->isVisible());
    // In mode "1" acceptance replaces the portal's session values with the card name and the typed
    // cohort; compare the mode "8" test below.
    const auto s = SessionState::shared().snapshot();
    QCOMPARE(s.MYNAME, OptText("山田　太郎"));
    QCOMPARE(s.SELFCNO, OptText("123VAV456"));

    // While it is open the entries cannot change; closing it returns to them.
    QCOMPARE(confirmation->windowModality(), Qt::WindowModal);
    // One Tab goes from the registration button to the confirmation screen's close button.
    key(Qt::Key_Tab);
    QCOMPARE(focused(), confirmation->btnClose);
    key(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(confirmation == nullptr || !confirmation->isVisible(), 10000);
    QVERIFY(screen->isVisible());
  }

  // In mode "8" the contact rows are hidden on the confirmation screen too, and MYNAME and SELFCNO
  // keep the values seeded in open().
  void familyLinkConfirmationHidesContactRowsAndKeepsThePortalsValues() {
    open("8");
    fill(QStringLiteral("ヤマダ"), {}, {}, QStringLiteral("QRV000001"));
    key(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(confirmation != nullptr, 10000);
    for (QWidget* w : std::initializer_list<QWidget*>{confirmation->txt_tel, confirmation->txt_email, confirmation->lbl_tel,
                                                      confirmation->lbl_email})
      QVERIFY(w->isHidden());
    QVERIFY(confirmation->txt_kana->isVisible() && confirmation->txt_cohort->isVisible());
    const auto s = SessionState::shared().snapshot();
    QCOMPARE(s.MYNAME, OptText("ポータルの氏名"));
    QCOMPARE(s.SELFCNO, OptText("D0012345"));
  }

  // A refused number, an unreadable reply or a failed transfer: the message, and the participant
  // stays on the entry screen, free to press again.
  void failuresStayOnTheEntryScreen_data() {
    QTest::addColumn<QString>("authflg");
    QTest::addColumn<QByteArray>("body");  // empty: the transfer fails
    QTest::addColumn<QString>("message");
    QTest::newRow("ALREADY") << "1" << QByteArray(R"({"result":"ALREADY"})") << QString::fromStdString(test::kMsgAlready);
    QTest::newRow("005") << "1" << QByteArray(R"({"result":"ERROR","error":"005"})") << QString::fromStdString(test::kMsgError6);
    QTest::newRow("008, family link") << "8" << QByteArray(R"({"result":"ERROR","error":"008"})")
                                      << QString::fromStdString(test::kMsgError8);
    QTest::newRow("not JSON") << "1" << QByteArray("<html>") << QString::fromStdString(test::kRegistrationError);
    QTest::newRow("no connection") << "1" << QByteArray() << QString::fromStdString(test::kCommunicationFailed);
  }
  void failuresStayOnTheEntryScreen() {
    QFETCH(QString, authflg);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    // An empty body stands for a failed transfer; any other body is sent back as a JSON reply.
    transport->answer(kCheckPath, body.isEmpty() ? test::transferFailure() : test::jsonReply(body.toStdString()));
    AlertCloser closer;
    open(authflg.toStdString());
    fill(QStringLiteral("ヤマダ"), QStringLiteral("a@b.jp"), QStringLiteral("0312345678"), QStringLiteral("VAV123456"));
    key(Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(closer.texts, QStringList{message}, 10000);
    waitIdle();
    QVERIFY(confirmation == nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(screen->txt_cohort), 10000);
    // The progress indicator is hidden again after a failure, so nothing suggests a check is still
    // running.
    QVERIFY(screen->indicater->isHidden());
    // Corrected and pressed again, the number goes through.
    transport->answer(kCheckPath, test::jsonReply(R"({"result":"SUCCESS"})"));
    // Pressed again after the reply is changed; this makes two requests in all, the failed one and
    // the retry.
    key(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(confirmation != nullptr, 10000);
    QCOMPARE(transport->requests().size(), std::size_t{2});
  }

  void fifthMismatchOnTheScreenSendsToTheContactDesk() {
    transport->answer(kCheckPath, test::jsonReply(R"({"result":"ERROR","error":"003"})"));
    AlertCloser closer;
    open("1");
    fill(QStringLiteral("ヤマダ"), QStringLiteral("a@b.jp"), QStringLiteral("0312345678"), QStringLiteral("VAV123456"));
    // Each press waits for its alert, for idle and for the focus to return, so the next press is
    // not ignored as busy.
    for (int press = 1; press <= 5; ++press) {
      key(Qt::Key_Return);
      QTRY_COMPARE_WITH_TIMEOUT(closer.texts.size(), press, 10000);
      waitIdle();
      QTRY_COMPARE_WITH_TIMEOUT(focused(), static_cast<QWidget*>(screen->txt_cohort), 10000);
    }
    const QString three = QString::fromStdString(test::kMsgError3);
    // Four identical refusals are followed on the fifth press by the contact-desk message; the
    // mismatch counter then reads 4, not 5.
    QCOMPARE(closer.texts, (QStringList{three, three, three, three, QString::fromStdString(test::msgError5())}));
    QCOMPARE(screen->qrmissmatch, OptInt(4));
    QVERIFY(confirmation == nullptr);
  }

  // While the server checks, further presses are ignored and the indicator spins.
  void oneCheckAtATime() {
    // The check request is parked until released, which keeps the screen busy.
    transport->hold(kCheckPath);
    open("1");
    fill(QStringLiteral("ヤマダ"), QStringLiteral("a@b.jp"), QStringLiteral("0312345678"), QStringLiteral("VAV123456"));
    key(Qt::Key_Return);
    // busy() and the indicator are already set when the press returns, before any reply arrives.
    QVERIFY(screen->busy());
    QVERIFY(screen->indicater->isVisible());
    // The log is captured only from here, so only the two ignored presses can produce the message.
    test::LogCapture console;
    key(Qt::Key_Return);
    screen->btnNext->click();
    QVERIFY(console.contains("確認中のため操作を無視しました"));  // refused, and said so
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    QCOMPARE(transport->requests().size(), std::size_t{1});
    transport->release(kCheckPath);
    QTRY_VERIFY_WITH_TIMEOUT(confirmation != nullptr, 10000);
    waitIdle();
    QVERIFY(screen->indicater->isHidden());
    int confirmations = 0;
    // Three presses produced exactly one confirmation screen.
    for (QWidget* w : QApplication::topLevelWidgets()) confirmations += qobject_cast<ConfrimUserInfoController*>(w) ? 1 : 0;
    QCOMPARE(confirmations, 1);
  }

  void closingMidCheckIsQuiet() {
    transport->hold(kCheckPath);
    AlertCloser closer;
    open("1");
    fill(QStringLiteral("ヤマダ"), QStringLiteral("a@b.jp"), QStringLiteral("0312345678"), QStringLiteral("VAV123456"));
    key(Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(transport->parked(), std::size_t{1}, 10000);
    // The screen deletes itself on close, so only a QPointer can show that it is gone.
    QPointer<SetUserInfoController> watched(screen);
    // Two Tabs from cohort go through 次へ to 閉じる.
    for (int i = 0; i < 2; ++i) key(Qt::Key_Tab);
    QCOMPARE(focused(), screen->btnClose);
    key(Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), 10000);
    // Cleared so that nothing later touches the deleted screen.
    screen = nullptr;
    transport->release(kCheckPath);
    QTRY_VERIFY_WITH_TIMEOUT(transport->idle(), 10000);
    // The reply's completion is queued by now; a marker queued after it runs after it.
    bool reached = false;
    // A queued call runs after events already posted, so once reached is true the reply's
    // completion has run and the assertions below see its full effect.
    QMetaObject::invokeMethod(qApp, [&reached] { reached = true; }, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(reached, 10000);
    QVERIFY(confirmation == nullptr);
    QVERIFY(closer.texts.isEmpty());
  }
};

QTEST_MAIN(SetUserInfoControllerTest)
#include "set_user_info_controller_test.moc"
