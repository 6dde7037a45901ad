// The four card flows over the in-process card model: what each hands over, and every way it ends
// without data as the failure value it returns (kind, step, status word, tries left, message),
// including the faults the real daemon cannot produce on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "card/Apdu.h"
#include "card/CardFlows.h"
#include "tests/support/CardFailures.h"
#include "tests/support/CardMessages.h"
#include "tests/support/ModelCardReader.h"
#include "tests/support/PinAnswers.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using test::ModelCardReader;
using test::readerFor;

using test::err;
using test::fails;
using test::failureOf;
using test::kCardInUse;
using test::kCardReadFailed;
using test::kCheckCardSet;
using test::kLocked;
using test::kNoEntry;
using test::kNoReader;
using test::kNoSignPin;
using test::kNotMyNumberCard;
using test::kNoUserPin;
using test::kReaderReadFailed;
using test::kRegistError;
using test::wrongEntry;
using test::wrongPin;
using Kind = CardFailureKind;

// Turns the hex text used in these tables into bytes.
Bytes hex(const std::string& s) {
  return dataFromHex(s);
}

enum class Flow { sign, user, cert, vav };

const char* flowName(Flow flow) {
  switch (flow) {
    case Flow::sign:
      return "sign";
    case Flow::user:
      return "user";
    case Flow::cert:
      return "cert";
    case Flow::vav:
      // The vav flow is labelled "confirmation" in the scoped traces.
      return "confirmation";
  }
  return "?";
}

// Runs a flow with the persona's secrets.
std::optional<CardFailure> runFlow(Flow flow, ModelCardReader& reader, const sim::Persona& p,
                                   PinConfirmation& confirm = keepLastTry()) {
  // Each flow receives only the secret it uses; the user flow gets birth code, expiry year and
  // security code as three separate fields. The default confirmation keeps the last try, so with
  // one try left and no answers given a flow ends with lastTryKept.
  switch (flow) {
    case Flow::sign:
      return failureOf(authencationSign(reader, p.sign_pin, confirm));
    case Flow::user:
      return failureOf(authencationUser(reader, p.birth_code, p.due_year, p.sec_code, confirm));
    case Flow::cert:
      return failureOf(authencationCert(reader, p.user_pin, confirm));
    case Flow::vav:
      return failureOf(readVAVUser(reader, p.user_pin, confirm));
  }
  // Reached only for a value outside the four enumerators.
  return std::nullopt;
}

using CardSetup = std::function<void(ModelCardReader&)>;

CardSetup listing(CardStatus status) {
  // Each setup returns a lambda that changes the reader before the flow runs. The lambdas capture
  // by value so a table row can be copied freely. listing sets the status the reader listing
  // reports, and connecting sets the one the connect call reports.
  return [status](ModelCardReader& r) { r.listStatus = status; };
}
CardSetup connecting(CardStatus status) {
  return [status](ModelCardReader& r) { r.connectStatus = status; };
}
// The card answers commands that start with `prefix` with `sw`.
CardSetup answering(const std::string& prefix, std::uint16_t sw) {
  // Matching is by prefix. 00A404 therefore catches every application SELECT, while 0020009B06
  // catches only a VERIFY whose Lc is 06, leaving the empty four-byte tries query untouched.
  return [prefix, sw](ModelCardReader& r) { r.model().addFault(hex(prefix), sw); };
}
// The transmit of command n (1-based) fails: the card is pulled.
CardSetup pulledAt(std::size_t n) {
  // Commands before n reach the card, so a flow stopped at command n leaves n - 1 commands in
  // sent.
  return [n](ModelCardReader& r) { r.failAtCommand = n; };
}
CardSetup holding(sim::CardApp app, std::uint16_t file, Bytes content) {
  return [app, file, content](ModelCardReader& r) { r.model().setFile(app, file, content); };
}
CardSetup triesLeft(sim::CardPin pin, int tries) {
  return [pin, tries](ModelCardReader& r) { r.model().setTriesLeft(pin, tries); };
}

class CardFlows : public test::ServicesFixture {
 protected:
  test::LogCapture log;
  // The alert texts, used to prove that the flows themselves never show anything.
  std::vector<std::string> shown() const { return alerts->texts(); }
};

TEST_F(CardFlows, SignReadsTheCardFaceFromTheSignatureCertificate) {
  struct Case {
    const char* persona;
    const char* gender;
  } cases[] = {{"yamada-taro", "男性"}, {"sato-hanako", "女性"}, {"takahashi-kaoru", "不明"}};
  for (const auto& c : cases) {
    auto reader = readerFor(c.persona);
    const auto p = test::persona(c.persona);
    std::string lower = p.sign_pin;
    // The PIN is lowered here so the check on the sent VERIFY proves the flow raised it back to
    // upper case.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto result = authencationSign(*reader, lower);
    ASSERT_TRUE(result) << c.persona;
    EXPECT_EQ(result->face.str_name, p.name);
    EXPECT_EQ(result->face.str_birth, p.dob);  // last 8 of era digit + YYYYMMDD
    EXPECT_EQ(result->face.str_gender, c.gender);
    EXPECT_EQ(result->face.str_address, p.address);
    EXPECT_FALSE(result->dCert.empty());
    // Typed in lower case, sent in upper case.
    ASSERT_GE(reader->sent.size(), 2u);
    Bytes verify = hex("0020009B");
    // The expected VERIFY is built from the persona's upper-case PIN, with Lc set to its length.
    verify.push_back(static_cast<std::uint8_t>(p.sign_pin.size()));
    verify.insert(verify.end(), p.sign_pin.begin(), p.sign_pin.end());
    EXPECT_EQ(reader->sent[1], hex("0020009B"));  // the tries left, asked first
    EXPECT_EQ(reader->sent[2], verify);
    // Command 0 selects the application, 1 is the empty tries query, 2 carries the PIN, and 3
    // selects the certificate file before the reads.
    EXPECT_EQ(reader->sent.size(), 20u);  // SELECT, two VERIFY, SELECT and sixteen READ BINARY
  }
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(log.contains("結果"));
  // The PIN text must never reach the log.
  EXPECT_FALSE(log.containsText("HANAKO2024"));
}

TEST_F(CardFlows, UserReadsTheCardFaceFileWhole) {
  for (const char* name : {"yamada-taro", "sato-hanako", "takahashi-kaoru"}) {
    auto reader = readerFor(name);
    const auto p = test::persona(name);
    // Answers yes when a flow asks whether to spend the last try.
    test::PinAnswers goOn(true);  // takahashi-kaoru's entry has one try left
    auto result = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code, goOn);
    ASSERT_TRUE(result) << name;
    EXPECT_EQ(result->face.str_name, p.name);
    EXPECT_EQ(result->face.str_address, p.address);
    EXPECT_EQ(result->face.str_birth, p.dob);
    EXPECT_EQ(result->face.str_gender, p.gender);
    // Fields 1, 2 and 3 joined in order: 14 bytes of digits.
    Bytes verify = hex("002000800E");
    const std::string entry = p.birth_code + p.due_year + p.sec_code;
    verify.insert(verify.end(), entry.begin(), entry.end());
    // The user flow selects the application, selects and reads 0005 and selects 0015 before the
    // query, so the query is command index 4.
    EXPECT_EQ(reader->sent.at(4), hex("00200080"));  // the tries left, asked first
    EXPECT_EQ(reader->sent.at(5), verify);
  }
  EXPECT_TRUE(shown().empty());
}

TEST_F(CardFlows, CertificateFlowsHandOverExactlyTheCertificate) {
  for (const char* name : {"yamada-taro", "sato-hanako"}) {  // 0xFF and 0x00 padding
    const auto p = test::persona(name);
    const auto certs = test::certsFor(p);
    auto reader = readerFor(name);
    auto cert = authencationCert(*reader, p.user_pin);
    ASSERT_TRUE(cert) << name;
    EXPECT_EQ(cert->certificate, certs.auth);
    // dCert holds more bytes than the trimmed certificate the flow hands over.
    EXPECT_GT(cert->dCert.size(), cert->certificate.size());
    // The confirmation screen keeps the first four characters of a longer entry.
    auto vav = readVAVUser(*reader, p.user_pin + "99");
    ASSERT_TRUE(vav) << name;
    EXPECT_EQ(vav->certificate, certs.auth);
    Bytes verify = hex("0020009804");
    verify.insert(verify.end(), p.user_pin.begin(), p.user_pin.end());
    // The cert flow sent 20 commands, and the confirmation read's VERIFY is its third command, so
    // it sits at index 22 with Lc 04 and only four PIN characters.
    EXPECT_EQ(reader->sent.at(20 + 2), verify);
  }
  EXPECT_TRUE(shown().empty());
}

// Every way a single read ends without data, one row each: the card or reader as the row sets it
// up, the flow run once, and the failure value it returns.
struct FailureRow {
  std::string what;
  Flow flow;
  CardSetup card;  // nullptr: the persona's card as issued
  // Compared whole: kind, step, message, status word and tries left.
  CardFailure expected;
  const char* persona = "yamada-taro";
  const char* secret = nullptr;                    // the flow's PIN or security code instead of the persona's
  bool absentEntry = false;                        // the confirmation read without a PIN entry
  // When set, the exact number of commands the reader saw.
  std::optional<std::size_t> sent = std::nullopt;  // commands that reached the card
  const char* console = nullptr;                   // a line the console must show
};

std::vector<FailureRow> failureTable() {
  const auto p = test::persona("yamada-taro");
  const auto certs = test::certsFor(p);
  // A copy of the signature certificate with one marker altered, used as file content in a row
  // below.
  Bytes noMarker5 = certs.sign;
  // Break the entry after the address (1.2.392.200149.8.5.5.2): its marker's last byte.
  const Bytes m2{0x06, 0x0A, 0x2A, 0x83, 0x08, 0x8C, 0x9B, 0x55, 0x08, 0x05, 0x05, 0x02};
  auto it = std::search(noMarker5.begin(), noMarker5.end(), m2.begin(), m2.end());
  // Throws rather than building a row that would test nothing if the certificate ever lacks this
  // marker.
  if (it == noMarker5.end()) throw std::runtime_error("the address entry's marker is not in the signature certificate");
  // Index 11 is the marker's last byte; changing it to 09 makes marker 2 absent, so the address
  // has no entry after it.
  it[11] = 0x09;

  std::vector<FailureRow> rows;
  // At connect every flow ends alike, with its own words for a missing card and a held one; the
  // sign-in's flows end silently when another program holds the card.
  struct Words {
    Flow flow;
    std::string noCard;
    std::optional<std::string> refused;
  } words[] = {
      {Flow::sign, kCardReadFailed, std::nullopt},
      {Flow::user, kReaderReadFailed, kCheckCardSet},
      {Flow::cert, kCardReadFailed, std::nullopt},
      {Flow::vav, kRegistError, std::nullopt},
  };
  for (const auto& w : words) {
    // Every connect failure is reported with step "connect" and with no command sent. This
    // includes faults that arise while listing readers.
    const auto atConnect = [&](const char* what, CardSetup setup, Kind kind, const std::optional<std::string>& message) {
      rows.push_back(
          {.what = what, .flow = w.flow, .card = std::move(setup), .expected = fails(kind, "connect", message), .sent = 0});
    };
    atConnect("no smart-card service", listing(CardStatus::noService), Kind::noReader, kNoReader);
    // With the reader list emptied, the flow has no reader to choose.
    atConnect(
        "no reader attached", [](ModelCardReader& r) { r.readers.clear(); }, Kind::noReader, kNoReader);
    atConnect("service gone at connect", connecting(CardStatus::noService), Kind::noReader, kNoReader);
    atConnect("reader gone at connect", connecting(CardStatus::readerGone), Kind::noReader, kNoReader);
    atConnect("no reader at connect", connecting(CardStatus::noReader), Kind::noReader, kNoReader);
    // An empty reader, a mute card and a card pulled mid-connect all become noCard with the flow's
    // own no-card words.
    atConnect("empty reader", connecting(CardStatus::noCard), Kind::noCard, w.noCard);
    atConnect("card without power or answer", connecting(CardStatus::unresponsive), Kind::noCard, w.noCard);
    atConnect("card pulled while connecting", connecting(CardStatus::cardRemoved), Kind::noCard, w.noCard);
    // Other connect faults give sessionRefused with the flow's refused words; only the user flow
    // has any.
    atConnect("session refused otherwise", connecting(CardStatus::other), Kind::sessionRefused, w.refused);
    // A card held elsewhere always gives the in-use message, whatever the flow.
    atConnect("card held by another program", connecting(CardStatus::cardInUse), Kind::sessionRefused, kCardInUse);
  }

  const std::vector<FailureRow> steps = {
      // Mode "2": the signature certificate after the signature PIN.
      {.what = "application refused",
       .flow = Flow::sign,
       .card = answering("00A4040C0AD392F0", 0x6A82),
       .expected = fails(Kind::wrongCard, "select application", err("001"), 0x6A82),
       .sent = 1},
      {.what = "VERIFY 63C0: the last try spent",
       .flow = Flow::sign,
       .card = answering("0020009B06", 0x63C0),
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x63C0)},
      {.what = "VERIFY 6983",
       .flow = Flow::sign,
       .card = answering("0020009B06", 0x6983),
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x6983)},
      {.what = "VERIFY 6A80",
       .flow = Flow::sign,
       .card = answering("0020009B06", 0x6A80),
       .expected = fails(Kind::statusWord, "verify", err("002"), 0x6A80)},
      {.what = "VERIFY 63C9, not in the PIN column",
       .flow = Flow::sign,
       .card = answering("0020009B06", 0x63C9),
       .expected = fails(Kind::wrongPin, "verify", err("002"), 0x63C9, 9)},
      {.what = "wrong PIN",
       .flow = Flow::sign,
       .card = nullptr,
       .expected = fails(Kind::wrongPin, "verify", wrongPin("４"), 0x63C4, 4),
       .secret = "WRONG1",
       .sent = 3,
       .console = "result 63c4"},
      {.what = "VERIFY 6984",
       .flow = Flow::sign,
       .card = answering("0020009B06", 0x6984),
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x6984)},
      {.what = "locked card",
       .flow = Flow::sign,
       .card = nullptr,
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x6983),
       .persona = "suzuki-locked",
       .sent = 2},
      {.what = "last try kept",
       .flow = Flow::sign,
       .card = triesLeft(sim::CardPin::sign, 1),
       .expected = fails(Kind::lastTryKept, "verify", std::nullopt, 0x63C1, 1),
       .sent = 2,
       .console = "暗証番号を送らずに終了しました"},
      {.what = "pulled at the application",
       .flow = Flow::sign,
       .card = pulledAt(1),
       .expected = fails(Kind::transmitFailed, "select application", err("001")),
       .sent = 0},
      {.what = "pulled at the tries check",
       .flow = Flow::sign,
       .card = pulledAt(2),
       .expected = fails(Kind::transmitFailed, "verify", err("002")),
       .sent = 1},
      {.what = "pulled at the certificate file",
       .flow = Flow::sign,
       .card = pulledAt(4),
       .expected = fails(Kind::transmitFailed, "select file", kCardReadFailed),
       .sent = 3},
      {.what = "pulled during the read",
       .flow = Flow::sign,
       .card = pulledAt(12),
       .expected = fails(Kind::transmitFailed, "read binary", kCardReadFailed),
       .sent = 11},
      {.what = "empty certificate file",
       .flow = Flow::sign,
       .card = holding(sim::CardApp::publicAuth, 0x0001, {}),
       .expected = fails(Kind::unreadableData, "card data", kCardReadFailed)},
      {.what = "no certificate in the file",
       .flow = Flow::sign,
       .card = holding(sim::CardApp::publicAuth, 0x0001, Bytes(700, 0x42)),
       .expected = fails(Kind::unreadableData, "card data", kCardReadFailed)},
      {.what = "an item's marker broken",
       .flow = Flow::sign,
       .card = holding(sim::CardApp::publicAuth, 0x0001, noMarker5),
       .expected = fails(Kind::unreadableData, "card data", kCardReadFailed)},

      // Modes "1" and "8": the input support application after the combined entry.
      {.what = "unknown card",
       .flow = Flow::user,
       .card = answering("00A404", 0x6A82),
       .expected = fails(Kind::wrongCard, "select application", kCheckCardSet, 0x6A82),
       .sent = 1},
      {.what = "file 0005 refused",
       .flow = Flow::user,
       .card = answering("00A4020C020005", 0x6A82),
       .expected = fails(Kind::statusWord, "select file", err("101"), 0x6A82)},
      {.what = "file 0005 unread",
       .flow = Flow::user,
       .card = answering("00B0", 0x6B00),
       .expected = fails(Kind::statusWord, "read binary", err("102"), 0x6B00)},
      {.what = "file 0015 refused",
       .flow = Flow::user,
       .card = answering("00A4020C020015", 0x6A82),
       .expected = fails(Kind::statusWord, "select file", err("103"), 0x6A82)},
      {.what = "VERIFY 6A80",
       .flow = Flow::user,
       .card = answering("00200080", 0x6A80),
       .expected = fails(Kind::statusWord, "verify", err("104"), 0x6A80)},
      {.what = "wrong security code",
       .flow = Flow::user,
       .card = nullptr,
       .expected = fails(Kind::wrongPin, "verify", wrongEntry("９"), 0x63C9, 9),
       .secret = "0000",
       .sent = 6},
      {.what = "VERIFY 63C0: the last try spent",
       .flow = Flow::user,
       .card = answering("002000800E", 0x63C0),
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x63C0),
       .sent = 6,
       .console = "result 63c0"},
      {.what = "entry with one try left, kept",
       .flow = Flow::user,
       .card = nullptr,
       .expected = fails(Kind::lastTryKept, "verify", std::nullopt, 0x63C1, 1),
       .persona = "takahashi-kaoru",
       .sent = 5},
      {.what = "locked card",
       .flow = Flow::user,
       .card = nullptr,
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x6983),
       .persona = "suzuki-locked",
       .sent = 5},
      {.what = "card-face file refused",
       .flow = Flow::user,
       .card = answering("00A4020C020002", 0x6A82),
       .expected = fails(Kind::statusWord, "select file", err("105"), 0x6A82)},
      {.what = "pulled at the application",
       .flow = Flow::user,
       .card = pulledAt(1),
       .expected = fails(Kind::transmitFailed, "select application", kCheckCardSet),
       .sent = 0},
      {.what = "pulled at the card-face read",
       .flow = Flow::user,
       .card = pulledAt(8),
       .expected = fails(Kind::transmitFailed, "read binary", kCheckCardSet),
       .sent = 7},
      {.what = "empty card-face file",
       .flow = Flow::user,
       .card = holding(sim::CardApp::inputSupport, 0x0002, {}),
       .expected = fails(Kind::unreadableData, "card data", kCheckCardSet)},
      {.what = "card-face header only",
       .flow = Flow::user,
       .card = holding(sim::CardApp::inputSupport, 0x0002, hex("FF20")),
       .expected = fails(Kind::unreadableData, "card data", kCheckCardSet)},
      {.what = "card-face filler",
       .flow = Flow::user,
       .card = holding(sim::CardApp::inputSupport, 0x0002, Bytes(600, 0xDF)),
       .expected = fails(Kind::unreadableData, "card data", kCheckCardSet)},
      {.what = "card-face items cut",
       .flow = Flow::user,
       .card = holding(sim::CardApp::inputSupport, 0x0002, hex("FF200ADF2203414243DF230141")),
       .expected = fails(Kind::unreadableData, "card data", kCheckCardSet)},

      // Mode "7": the user-authentication certificate after the user PIN.
      {.what = "application refused",
       .flow = Flow::cert,
       .card = answering("00A4040C0AD392F0", 0x6A82),
       .expected = fails(Kind::wrongCard, "select application", err("303"), 0x6A82),
       .sent = 1},
      {.what = "VERIFY 6A80",
       .flow = Flow::cert,
       .card = answering("0020009804", 0x6A80),
       .expected = fails(Kind::statusWord, "verify", err("304"), 0x6A80)},
      {.what = "wrong PIN with letters, sent as typed",
       .flow = Flow::cert,
       .card = nullptr,
       .expected = fails(Kind::wrongPin, "verify", wrongPin("２"), 0x63C2, 2),
       .secret = "12ab",
       .sent = 3},
      {.what = "VERIFY 63C0: the last try spent",
       .flow = Flow::cert,
       .card = answering("0020009804", 0x63C0),
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x63C0),
       .sent = 3},
      {.what = "no try left",
       .flow = Flow::cert,
       .card = triesLeft(sim::CardPin::user, 0),
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x6983),
       .sent = 2,
       .console = "result 6983"},
      {.what = "last try kept",
       .flow = Flow::cert,
       .card = triesLeft(sim::CardPin::user, 1),
       .expected = fails(Kind::lastTryKept, "verify", std::nullopt, 0x63C1, 1),
       .sent = 2},
      {.what = "certificate file refused",
       .flow = Flow::cert,
       .card = answering("00A4020C02000A", 0x6A82),
       .expected = fails(Kind::statusWord, "select file", err("305"), 0x6A82)},
      {.what = "pulled during the read",
       .flow = Flow::cert,
       .card = pulledAt(5),
       .expected = fails(Kind::transmitFailed, "read binary", kCardReadFailed),
       .sent = 4},
      {.what = "empty certificate file",
       .flow = Flow::cert,
       .card = holding(sim::CardApp::publicAuth, 0x000A, {}),
       .expected = fails(Kind::notCertificate, "card data", kCardReadFailed),
       .console = "card data is not a certificate"},
      {.what = "certificate cut",
       .flow = Flow::cert,
       .card = holding(sim::CardApp::publicAuth, 0x000A, hex("308205")),
       .expected = fails(Kind::notCertificate, "card data", kCardReadFailed)},
      {.what = "no certificate in the file",
       .flow = Flow::cert,
       .card = holding(sim::CardApp::publicAuth, 0x000A, Bytes(300, 0x42)),
       .expected = fails(Kind::notCertificate, "card data", kCardReadFailed)},

      // The confirmation screen: every VERIFY answer is told, as the sign-in tells it; nothing is
      // read after a refused PIN.
      {.what = "unknown card",
       .flow = Flow::vav,
       .card = answering("00A404", 0x6A82),
       .expected = fails(Kind::wrongCard, "select application", kNotMyNumberCard, 0x6A82),
       .sent = 1},
      {.what = "VERIFY 6A80",
       .flow = Flow::vav,
       .card = answering("0020009804", 0x6A80),
       .expected = fails(Kind::statusWord, "verify", kRegistError, 0x6A80),
       .sent = 3,
       .console = "暗証番号が異なります"},
      {.what = "VERIFY 63C2",
       .flow = Flow::vav,
       .card = answering("0020009804", 0x63C2),
       .expected = fails(Kind::wrongPin, "verify", wrongPin("２"), 0x63C2, 2),
       .sent = 3,
       .console = "result 63c2"},
      {.what = "VERIFY 63C1, the last try",
       .flow = Flow::vav,
       .card = answering("0020009804", 0x63C1),
       .expected = fails(Kind::wrongPin, "verify", wrongPin("１"), 0x63C1, 1),
       .sent = 3,
       .console = "result 63c1"},
      {.what = "VERIFY 6984",
       .flow = Flow::vav,
       .card = answering("0020009804", 0x6984),
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x6984),
       .sent = 3,
       .console = "result 6984"},
      {.what = "VERIFY 63C0: the last try spent",
       .flow = Flow::vav,
       .card = answering("0020009804", 0x63C0),
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x63C0),
       .sent = 3,
       .console = "result 63c0"},
      {.what = "VERIFY 63C9, more tries than a user PIN has",
       .flow = Flow::vav,
       .card = answering("0020009804", 0x63C9),
       .expected = fails(Kind::wrongPin, "verify", kRegistError, 0x63C9, 9),
       .sent = 3,
       .console = "result 63c9"},
      {.what = "VERIFY 6700",
       .flow = Flow::vav,
       .card = answering("0020009804", 0x6700),
       .expected = fails(Kind::statusWord, "verify", kRegistError, 0x6700),
       .sent = 3,
       .console = "result 6700"},
      {.what = "wrong PIN",
       .flow = Flow::vav,
       .card = nullptr,
       .expected = fails(Kind::wrongPin, "verify", wrongPin("２"), 0x63C2, 2),
       .secret = "9999"},
      {.what = "locked card",
       .flow = Flow::vav,
       .card = nullptr,
       .expected = fails(Kind::pinLocked, "verify", kLocked, 0x6983),
       .persona = "suzuki-locked",
       .sent = 2},
      {.what = "last try kept",
       .flow = Flow::vav,
       .card = triesLeft(sim::CardPin::user, 1),
       .expected = fails(Kind::lastTryKept, "verify", std::nullopt, 0x63C1, 1),
       .sent = 2},
      {.what = "no PIN entry: no VERIFY sent",
       .flow = Flow::vav,
       .card = nullptr,
       .expected = fails(Kind::noPinEntry, "verify", kRegistError),
       .absentEntry = true,
       .sent = 0,
       .console = "暗証番号が異なります"},
      {.what = "certificate file refused",
       .flow = Flow::vav,
       .card = answering("00A4020C02000A", 0x6A82),
       .expected = fails(Kind::statusWord, "select file", err("ERR-006"), 0x6A82),
       .console = "カードとの通信に失敗しました（エラーコード：ERR-006）"},
      {.what = "pulled at the certificate file",
       .flow = Flow::vav,
       .card = pulledAt(4),
       .expected = fails(Kind::transmitFailed, "select file", kRegistError),
       .sent = 3},
      {.what = "no certificate in the file",
       .flow = Flow::vav,
       .card = holding(sim::CardApp::publicAuth, 0x000A, Bytes(300, 0xFF)),
       .expected = fails(Kind::notCertificate, "card data", kRegistError)},
  };
  // The connect rows for all four flows come first, then the step rows.
  rows.insert(rows.end(), steps.begin(), steps.end());
  return rows;
}

TEST_F(CardFlows, EveryFailureAsItsValue) {
  for (const auto& row : failureTable()) {
    SCOPED_TRACE(std::string(flowName(row.flow)) + ": " + row.what + " (" + row.persona + ")");
    auto reader = readerFor(row.persona);
    // A row without setup runs against the persona's card as issued.
    if (row.card) row.card(*reader);
    auto p = test::persona(row.persona);
    // The replacement goes into all three secret fields so that whichever flow runs picks it up.
    if (row.secret) {
      p.sign_pin = row.secret;
      p.sec_code = row.secret;
      p.user_pin = row.secret;
    }
    // Only log lines written during this row count for the console check.
    const auto linesBefore = log.lines().size();
    // absentEntry calls the confirmation read with no PIN value at all, rather than with an empty
    // string.
    const auto failure = row.absentEntry ? failureOf(readVAVUser(*reader, std::nullopt)) : runFlow(row.flow, *reader, p);
    EXPECT_EQ(failure, row.expected);
    if (row.sent) {
      EXPECT_EQ(reader->sent.size(), *row.sent);
    }
    if (row.console) {
      const auto lines = log.lines();
      EXPECT_NE(std::find(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end(), row.console), lines.end())
          << row.console;
    }
  }
  // The flows only return their messages: the caller shows them.
  EXPECT_TRUE(shown().empty());
}

TEST_F(CardFlows, WrongPinCountsDownThenLocks) {
  auto reader = readerFor("yamada-taro");
  test::PinAnswers goOn(true);
  std::vector<std::optional<CardFailure>> ends;
  // The PIN starts with three tries. Run one gets 63C2. Run two sees two left and gets 63C1. Run
  // three sees one left, asks once, goes on and gets 63C0. Runs four and five find 6983 at the
  // query.
  for (int i = 0; i < 5; ++i) ends.push_back(failureOf(authencationCert(*reader, "0000", goOn)));
  // 63C0 on the exhausting try: the card is locked now. Afterwards the tries check finds the PIN
  // locked and the PIN is not sent.
  EXPECT_EQ(ends, (std::vector<std::optional<CardFailure>>{
                      fails(Kind::wrongPin, "verify", wrongPin("２"), 0x63C2, 2),
                      fails(Kind::wrongPin, "verify", wrongPin("１"), 0x63C1, 1),
                      fails(Kind::pinLocked, "verify", kLocked, 0x63C0),
                      fails(Kind::pinLocked, "verify", kLocked, 0x6983),
                      fails(Kind::pinLocked, "verify", kLocked, 0x6983),
                  }));
  EXPECT_EQ(goOn.asked, 1);
  EXPECT_TRUE(log.contains("result 63c2"));
  EXPECT_TRUE(log.contains("result 6983"));
  EXPECT_EQ(failureOf(authencationCert(*reader, "1234", goOn)), fails(Kind::pinLocked, "verify", kLocked, 0x6983));
  // On a locked card the last command is the empty query; a correct PIN is never sent.
  EXPECT_EQ(reader->sent.back(), hex("00200098"));
}

TEST_F(CardFlows, UserPinWithLettersIsSentAsTyped) {
  auto reader = readerFor("yamada-taro");
  EXPECT_EQ(failureOf(authencationCert(*reader, "12ab")), fails(Kind::wrongPin, "verify", wrongPin("２"), 0x63C2, 2));
  // 12ab is sent as ASCII 31 32 61 62 with Lc 04.
  EXPECT_EQ(reader->sent.at(2), hex("002000980431326162"));
  // The confirmation read sends only ab12 with Lc 04. The count carries on from the previous wrong
  // PIN, so the answer is 63C1.
  EXPECT_EQ(failureOf(readVAVUser(*reader, std::string("ab12cd"))), fails(Kind::wrongPin, "verify", wrongPin("１"), 0x63C1, 1));
  EXPECT_EQ(reader->sent.back(), hex("002000980461623132"));
}

// The model card counting down for real at the confirmation screen: a wrong PIN with the last
// try, then the right PIN on the locked card.
TEST_F(CardFlows, ConfirmationReadOnTheLastTry) {
  auto reader = readerFor("takahashi-kaoru");  // one try left on the user PIN
  const auto t = test::persona("takahashi-kaoru");
  test::PinAnswers goOn(true);
  // With one try left the answer set goes on, and the wrong PIN spends the last try, giving 63C0.
  EXPECT_EQ(failureOf(readVAVUser(*reader, std::string("0000"), goOn)), fails(Kind::pinLocked, "verify", kLocked, 0x63C0));
  // The card is now locked, so the query answers 6983 and even the right PIN is not sent; no
  // second question is asked.
  EXPECT_EQ(failureOf(readVAVUser(*reader, t.user_pin, goOn)), fails(Kind::pinLocked, "verify", kLocked, 0x6983));
  EXPECT_EQ(goOn.asked, 1);
  EXPECT_TRUE(log.contains("暗証番号が異なります"));
}

// The tries left are asked before a PIN from the launch URL is sent: one left asks the
// participant, none left ends with the lock without sending the PIN, a card that does not tell
// is verified as before.
TEST_F(CardFlows, TriesCheckBeforeThePin) {
  enum class Answer { none, stop, goOn };
  struct Case {
    const char* name;
    int tries;                                 // set on the flow's PIN before the read
    // Overrides the model's answer to the empty query, for cards that do not report a count.
    std::optional<std::uint16_t> emptyVerify;  // a card that answers the query with this
    Answer answer;
    bool pinSent;
    std::optional<CardFailure> failure;  // no value: handed over
    int asked;
  } cases[] = {
      {"three or more left", 3, std::nullopt, Answer::none, true, std::nullopt, 0},
      {"two left", 2, std::nullopt, Answer::none, true, std::nullopt, 0},
      {"one left, stop", 1, std::nullopt, Answer::stop, false, fails(Kind::lastTryKept, "verify", std::nullopt, 0x63C1, 1), 1},
      {"one left, go on", 1, std::nullopt, Answer::goOn, true, std::nullopt, 1},
      {"none left", 0, std::nullopt, Answer::goOn, false, fails(Kind::pinLocked, "verify", kLocked, 0x6983), 0},
      {"no query, one left", 1, 0x6A86, Answer::stop, true, std::nullopt, 0},
      {"query 6700", 3, 0x6700, Answer::stop, true, std::nullopt, 0},
      {"query 63C0", 3, 0x63C0, Answer::goOn, false, fails(Kind::pinLocked, "verify", kLocked, 0x63C0), 0},
      {"query 6984", 3, 0x6984, Answer::goOn, false, fails(Kind::pinLocked, "verify", kLocked, 0x6984), 0},
      {"query 9000", 1, 0x9000, Answer::stop, true, std::nullopt, 0},
  };
  struct FlowCase {
    Flow flow;
    sim::CardPin pin;
    // P2 of each flow's VERIFY, used to spot its PIN among the sent commands.
    std::uint8_t reference;
  } flows[] = {{Flow::sign, sim::CardPin::sign, 0x9B},
               {Flow::user, sim::CardPin::entry, 0x80},
               {Flow::cert, sim::CardPin::user, 0x98},
               {Flow::vav, sim::CardPin::user, 0x98}};
  const auto p = test::persona("yamada-taro");
  for (const auto& f : flows) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + flowName(f.flow));
      auto reader = readerFor("yamada-taro");
      reader->model().setTriesLeft(f.pin, c.tries);
      if (c.emptyVerify) reader->model().setEmptyVerifyAnswer(*c.emptyVerify);
      test::PinAnswers answers(c.answer == Answer::goOn);
      EXPECT_EQ(runFlow(f.flow, *reader, p, answers), c.failure);
      EXPECT_EQ(answers.asked, c.asked);
      // A PIN went out if any VERIFY to this reference carried more than the four header bytes.
      const bool pinSent = std::any_of(reader->sent.begin(), reader->sent.end(), [&](const Bytes& apdu) {
        return apdu.size() > 4 && apdu[1] == 0x20 && apdu[3] == f.reference;
      });
      EXPECT_EQ(pinSent, c.pinSent);
      // When no PIN went out and the query was not overridden, the counter must be untouched,
      // which shows no try was spent.
      if (!c.pinSent && !c.emptyVerify) {
        EXPECT_EQ(reader->model().triesLeft(f.pin), c.tries);
      }
    }
  }
}

TEST_F(CardFlows, CardPulledAtEveryCommandOfEveryFlow) {
  struct Case {
    Flow flow;
    std::size_t commands;
    std::function<CardFailure(std::size_t)> expected;  // for a failed transmit at command n
  } cases[] = {
      {Flow::sign, 20,
       [](std::size_t n) {
         // Commands 2 and 3 are the query and the VERIFY, so both report step "verify".
         if (n == 1) return fails(Kind::transmitFailed, "select application", err("001"));
         if (n <= 3) return fails(Kind::transmitFailed, "verify", err("002"));
         return fails(Kind::transmitFailed, n == 4 ? "select file" : "read binary", kCardReadFailed);
       }},
      {Flow::user, 8,
       [](std::size_t n) {
         // Index 0 is unused, so n indexes the step directly. The query and the VERIFY share code
         // 104, and the first and last commands give the card-set message instead of a code.
         const char* steps[] = {"",       "select application", "select file", "read binary", "select file", "verify",
                                "verify", "select file",        "read binary"};
         const char* codes[] = {"", "", "101", "102", "103", "104", "104", "105", ""};
         return fails(Kind::transmitFailed, steps[n], n == 1 || n == 8 ? kCheckCardSet : err(codes[n]));
       }},
      {Flow::cert, 20,
       [](std::size_t n) {
         if (n == 1) return fails(Kind::transmitFailed, "select application", err("303"));
         if (n <= 3) return fails(Kind::transmitFailed, "verify", err("304"));
         if (n == 4) return fails(Kind::transmitFailed, "select file", err("305"));
         return fails(Kind::transmitFailed, "read binary", kCardReadFailed);
       }},
      {Flow::vav, 20,
       [](std::size_t n) {
         const char* step = n == 1 ? "select application" : n <= 3 ? "verify" : n == 4 ? "select file" : "read binary";
         return fails(Kind::transmitFailed, step, kRegistError);
       }},
  };
  const auto p = test::persona("yamada-taro");
  for (const auto& c : cases) {
    for (std::size_t n = 1; n <= c.commands; ++n) {
      SCOPED_TRACE(std::string(flowName(c.flow)) + " at " + std::to_string(n));
      auto reader = readerFor("yamada-taro");
      reader->failAtCommand = n;
      EXPECT_EQ(runFlow(c.flow, *reader, p), c.expected(n));
      // Each run starts from a fresh reader, so exactly the commands before the pulled one were
      // sent.
      EXPECT_EQ(reader->sent.size(), n - 1);
    }
  }
}

bool anyVerifyWithData(const std::vector<Bytes>& sent) {
  // Any VERIFY with data, whatever its reference; the tries query is exactly four bytes and does
  // not count.
  return std::any_of(sent.begin(), sent.end(), [](const Bytes& apdu) { return apdu.size() > 4 && apdu[1] == 0x20; });
}

// A card that is not an Individual Number Card gets no secret: a foreign card refuses the
// application, or has it but not the PIN; either way nothing of the launch URL's secrets leaves.
TEST_F(CardFlows, AForeignCardGetsNoSecret) {
  struct Case {
    Flow flow;
    std::string refusedApplication;  // the message when the application's SELECT is refused
    std::string noSuchPin;           // the message when the tries query answers 6A88
  } cases[] = {
      {Flow::sign, err("001"), kNotMyNumberCard},
      {Flow::user, kCheckCardSet, kCheckCardSet},
      {Flow::cert, err("303"), kNotMyNumberCard},
      {Flow::vav, kNotMyNumberCard, kNotMyNumberCard},
  };
  const auto p = test::persona("yamada-taro");
  for (const auto& c : cases) {
    SCOPED_TRACE(flowName(c.flow));
    {
      auto reader = readerFor("yamada-taro");
      reader->model().addFault(hex("00A404"), 0x6A82);  // as the simulator's --unknown-card
      EXPECT_EQ(runFlow(c.flow, *reader, p), fails(Kind::wrongCard, "select application", c.refusedApplication, 0x6A82));
      EXPECT_EQ(reader->sent.size(), 1u);
    }
    {
      auto reader = readerFor("yamada-taro");
      // 6A88 to the tries query makes the flow treat the PIN as absent. It ends as wrongCard at
      // "verify" without asking and without sending the secret.
      reader->model().setEmptyVerifyAnswer(0x6A88);
      test::PinAnswers goOn(true);
      EXPECT_EQ(runFlow(c.flow, *reader, p, goOn), fails(Kind::wrongCard, "verify", c.noSuchPin, 0x6A88));
      EXPECT_FALSE(anyVerifyWithData(reader->sent));
      EXPECT_EQ(goOn.asked, 0);
    }
  }
}

// An empty secret is none: no card is opened and no VERIFY goes out (an empty VERIFY would be the
// tries query). The longest secret a short command carries is sent; a longer one is not cut.
TEST_F(CardFlows, EmptyAndOverlongSecretsAreNotSent) {
  // 255 is the largest Lc a short command can carry, so 256 cannot be sent without cutting.
  const std::string longest(255, '1');
  const std::string tooLong(256, '1');
  struct Case {
    const char* what;
    std::function<std::optional<CardFailure>(ModelCardReader&)> run;
    std::optional<CardFailure> expected;  // no value: the secret went to the card
  } cases[] = {
      {"empty signature PIN", [](ModelCardReader& r) { return failureOf(authencationSign(r, "")); },
       fails(Kind::noPinEntry, "verify", kNoSignPin)},
      {"empty user PIN", [](ModelCardReader& r) { return failureOf(authencationCert(r, "")); },
       fails(Kind::noPinEntry, "verify", kNoUserPin)},
      {"empty confirmation PIN", [](ModelCardReader& r) { return failureOf(readVAVUser(r, std::string())); },
       fails(Kind::noPinEntry, "verify", kRegistError)},
      {"empty entry", [](ModelCardReader& r) { return failureOf(authencationUser(r, "", "", "")); },
       fails(Kind::noPinEntry, "verify", kNoEntry)},
      {"entry without its birth date", [](ModelCardReader& r) { return failureOf(authencationUser(r, "", "2030", "5678")); },
       fails(Kind::noPinEntry, "verify", kNoEntry)},
      {"entry without its expiry", [](ModelCardReader& r) { return failureOf(authencationUser(r, "550315", "", "5678")); },
       fails(Kind::noPinEntry, "verify", kNoEntry)},
      {"entry without its security code", [](ModelCardReader& r) { return failureOf(authencationUser(r, "550315", "2030", "")); },
       fails(Kind::noPinEntry, "verify", kNoEntry)},
      {"signature PIN of 256 bytes", [&](ModelCardReader& r) { return failureOf(authencationSign(r, tooLong)); },
       fails(Kind::noPinEntry, "verify", kNoSignPin)},
      {"user PIN of 256 bytes", [&](ModelCardReader& r) { return failureOf(authencationCert(r, tooLong)); },
       fails(Kind::noPinEntry, "verify", kNoUserPin)},
      {"entry of 256 bytes",
       [&](ModelCardReader& r) { return failureOf(authencationUser(r, tooLong.substr(8), "2030", "5678")); },
       fails(Kind::noPinEntry, "verify", kNoEntry)},
      {"user PIN of 255 bytes", [&](ModelCardReader& r) { return failureOf(authencationCert(r, longest)); },
       fails(Kind::wrongPin, "verify", wrongPin("２"), 0x63C2, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = readerFor("yamada-taro");
    EXPECT_EQ(c.run(*reader), c.expected);
    // Every case has an expected value, so the dereference is well defined.
    EXPECT_EQ(anyVerifyWithData(reader->sent), c.expected->kind != Kind::noPinEntry);
    if (c.expected->kind == Kind::noPinEntry) {
      EXPECT_TRUE(reader->sent.empty());
      // An empty secret is rejected before any reader is chosen or connected.
      EXPECT_TRUE(reader->connectedTo.empty());
    }
  }
}

TEST_F(CardFlows, TheReaderHoldingTheCardIsUsed) {
  auto reader = readerFor("yamada-taro");
  reader->readers = {{"Virtual PCD 00 00", false}, {"Virtual PCD 00 01", true}};
  EXPECT_TRUE(authencationCert(*reader, "1234"));
  // Of the two readers, only the second holds a card, so the flow connects to it and logs its
  // name.
  EXPECT_EQ(reader->connectedTo, "Virtual PCD 00 01");
  EXPECT_TRUE(log.contains("Virtual PCD 00 01"));
  reader->readers = {{"Virtual PCD 00 00", false}, {"Virtual PCD 00 01", false}};
  reader->connectStatus = CardStatus::noCard;
  EXPECT_FALSE(authencationCert(*reader, "1234"));
  // With no card in either reader, the first reader is tried and the connect fails with noCard.
  EXPECT_EQ(reader->connectedTo, "Virtual PCD 00 00");
}

}  // namespace
}  // namespace dodar
