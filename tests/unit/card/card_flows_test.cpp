// The four card flows over the in-process card model: every outcome the participant can see,
// including the faults the real daemon cannot produce on demand.
#include <gtest/gtest.h>

#include <functional>

#include "card/Apdu.h"
#include "card/CardFlows.h"
#include "tests/support/ModelCardReader.h"
#include "tests/support/CardMessages.h"
#include "tests/support/PinAnswers.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using test::ModelCardReader;
using test::readerFor;

using test::err;
using test::kCardReadFailed;
using test::kCheckCardSet;
using test::kLocked;
using test::kNoReader;
using test::kReaderReadFailed;
using test::kRegistError;

Bytes hex(const std::string& s) { return dataFromHex(s); }

enum class Flow { sign, user, cert, vav };

// Runs a flow with the persona's correct secrets; true when it handed data over.
bool runFlow(Flow flow, ModelCardReader& reader, const sim::Persona& p) {
  switch (flow) {
    case Flow::sign: return authencationSign(reader, p.sign_pin).has_value();
    case Flow::user: return authencationUser(reader, p.birth_code, p.due_year, p.sec_code).has_value();
    case Flow::cert: return authencationCert(reader, p.user_pin).has_value();
    case Flow::vav: return readVAVUser(reader, p.user_pin).has_value();
  }
  return false;
}

class CardFlows : public test::ServicesFixture {
 protected:
  test::LogCapture log;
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
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto result = authencationSign(*reader, lower);
    ASSERT_TRUE(result.has_value()) << c.persona;
    EXPECT_EQ(result->face.str_name, p.name);
    EXPECT_EQ(result->face.str_birth, p.dob);  // last 8 of era digit + YYYYMMDD
    EXPECT_EQ(result->face.str_gender, c.gender);
    EXPECT_EQ(result->face.str_address, p.address);
    EXPECT_FALSE(result->dCert.empty());
    // Typed in lower case, sent in upper case.
    ASSERT_GE(reader->sent.size(), 2u);
    Bytes verify = hex("0020009B");
    verify.push_back(static_cast<std::uint8_t>(p.sign_pin.size()));
    verify.insert(verify.end(), p.sign_pin.begin(), p.sign_pin.end());
    EXPECT_EQ(reader->sent[1], hex("0020009B"));  // the tries left, asked first
    EXPECT_EQ(reader->sent[2], verify);
    EXPECT_EQ(reader->sent.size(), 20u);  // SELECT, two VERIFY, SELECT and sixteen READ BINARY
  }
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(log.contains("結果"));
  EXPECT_FALSE(log.containsText("HANAKO2024"));
}

TEST_F(CardFlows, UserReadsTheCardFaceFileWhole) {
  for (const char* name : {"yamada-taro", "sato-hanako", "takahashi-kaoru"}) {
    auto reader = readerFor(name);
    const auto p = test::persona(name);
    auto result = authencationUser(*reader, p.birth_code, p.due_year, p.sec_code);
    ASSERT_TRUE(result.has_value()) << name;
    EXPECT_EQ(result->face.str_name, p.name);
    EXPECT_EQ(result->face.str_address, p.address);
    EXPECT_EQ(result->face.str_birth, p.dob);
    EXPECT_EQ(result->face.str_gender, p.gender);
    // Fields 1, 2 and 3 joined in order: 14 bytes of digits.
    Bytes verify = hex("002000800E");
    const std::string entry = p.birth_code + p.due_year + p.sec_code;
    verify.insert(verify.end(), entry.begin(), entry.end());
    EXPECT_EQ(reader->sent.at(4), verify);
  }
  EXPECT_TRUE(shown().empty());
}

TEST_F(CardFlows, CertificateFlowsHandOverExactlyTheCertificate) {
  for (const char* name : {"yamada-taro", "sato-hanako"}) {  // 0xFF and 0x00 padding
    const auto p = test::persona(name);
    const auto certs = test::certsFor(p);
    auto reader = readerFor(name);
    auto cert = authencationCert(*reader, p.user_pin);
    ASSERT_TRUE(cert.has_value()) << name;
    EXPECT_EQ(cert->certificate, certs.auth);
    EXPECT_GT(cert->dCert.size(), cert->certificate.size());
    // The confirmation screen keeps the first four characters of a longer entry.
    auto vav = readVAVUser(*reader, p.user_pin + "99");
    ASSERT_TRUE(vav.has_value()) << name;
    EXPECT_EQ(vav->certificate, certs.auth);
    Bytes verify = hex("0020009804");
    verify.insert(verify.end(), p.user_pin.begin(), p.user_pin.end());
    EXPECT_EQ(reader->sent.at(20 + 2), verify);
  }
  EXPECT_TRUE(shown().empty());
}

TEST_F(CardFlows, WrongPinCountsDownThenLocks) {
  auto reader = readerFor("yamada-taro");
  test::PinAnswers goOn(true);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(authencationCert(*reader, "0000", goOn).has_value());
  // 63C0 on the exhausting try is not in the table: the flow's VERIFY error message. Afterwards
  // the tries check finds the PIN locked and the PIN is not sent.
  EXPECT_EQ(shown(), (std::vector<std::string>{"暗証番号に誤りがあります（残り２回）", "暗証番号に誤りがあります（残り１回）",
                                               err("304"), kLocked, kLocked}));
  EXPECT_EQ(goOn.asked, 1);
  EXPECT_TRUE(log.contains("result 63c2"));
  EXPECT_TRUE(log.contains("result 6983"));
  EXPECT_FALSE(authencationCert(*reader, "1234", goOn).has_value());
  EXPECT_EQ(shown().back(), kLocked);
  EXPECT_EQ(reader->sent.back(), hex("00200098"));
}

TEST_F(CardFlows, UserPinWithLettersIsSentAsTyped) {
  auto reader = readerFor("yamada-taro");
  EXPECT_FALSE(authencationCert(*reader, "12ab").has_value());
  EXPECT_EQ(reader->sent.at(2), hex("002000980431326162"));
  EXPECT_FALSE(readVAVUser(*reader, std::string("ab12cd")).has_value());
  EXPECT_EQ(reader->sent.back(), hex("002000980461623132"));
  EXPECT_EQ(shown(), (std::vector<std::string>{"暗証番号に誤りがあります（残り２回）", "暗証番号に誤りがあります（残り１回）"}));
}

TEST_F(CardFlows, WrongSecretsShowTheRetryMessageOfTheirColumn) {
  auto reader = readerFor("yamada-taro");
  EXPECT_FALSE(authencationSign(*reader, "WRONG1").has_value());
  EXPECT_FALSE(authencationUser(*reader, "550315", "2030", "0000").has_value());
  EXPECT_FALSE(readVAVUser(*reader, std::string("9999")).has_value());
  EXPECT_EQ(shown(), (std::vector<std::string>{"暗証番号に誤りがあります（残り４回）",
                                               "入力欄①②③のいずれかの入力情報に誤りがあります（残り９回）",
                                               "暗証番号に誤りがあります（残り２回）"}));
  EXPECT_TRUE(log.contains("暗証番号が異なります"));
  EXPECT_EQ(reader->model().triesLeft(sim::CardPin::user), 2);

  auto locked = readerFor("suzuki-locked");
  const auto p = test::persona("suzuki-locked");
  EXPECT_FALSE(authencationSign(*locked, p.sign_pin).has_value());
  EXPECT_FALSE(authencationUser(*locked, p.birth_code, p.due_year, p.sec_code).has_value());
  EXPECT_FALSE(authencationCert(*locked, p.user_pin).has_value());
  EXPECT_FALSE(readVAVUser(*locked, p.user_pin).has_value());
  EXPECT_EQ(shown().size(), 7u);
  EXPECT_EQ(shown()[3], kLocked);
  EXPECT_EQ(shown()[4], kLocked);
  EXPECT_EQ(shown()[5], kLocked);
  EXPECT_EQ(shown()[6], kLocked);
}

// The confirmation read tells every VERIFY answer, as the sign-in does: the participant must not
// press again with the same PIN and lock the card.
TEST_F(CardFlows, ConfirmationReadShowsEveryVerifyAnswer) {
  struct Case {
    std::uint16_t sw;
    std::string alert;
  } cases[] = {
      {0x63C2, "暗証番号に誤りがあります（残り２回）"},
      {0x63C1, "暗証番号に誤りがあります（残り１回）"},  // the last try
      {0x6984, kLocked},
      {0x63C0, kRegistError},  // no try left, not in the table
      {0x63C9, kRegistError},  // more tries than a user PIN has
      {0x6700, kRegistError},
  };
  const auto p = test::persona("yamada-taro");
  for (const auto& c : cases) {
    auto reader = readerFor("yamada-taro");
    reader->model().addFault(hex("0020009804"), c.sw);
    EXPECT_FALSE(readVAVUser(*reader, p.user_pin).has_value()) << statusText(c.sw);
    EXPECT_EQ(shown().back(), c.alert) << statusText(c.sw);
    EXPECT_TRUE(log.contains("result " + statusText(c.sw)));
    EXPECT_EQ(reader->sent.size(), 3u);  // nothing read after a refused PIN
  }
  EXPECT_TRUE(log.contains("暗証番号が異なります"));

  // The model card counting down for real: two wrong tries, then the right PIN on a locked card.
  auto reader = readerFor("takahashi-kaoru");  // one try left on the user PIN
  const auto t = test::persona("takahashi-kaoru");
  const auto before = shown().size();
  test::PinAnswers goOn(true);
  EXPECT_FALSE(readVAVUser(*reader, std::string("0000"), goOn).has_value());
  EXPECT_FALSE(readVAVUser(*reader, t.user_pin, goOn).has_value());
  const auto all = shown();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{kRegistError, kLocked}));
}

// The tries left are asked before a PIN from the launch URL is sent: one left asks the
// participant, none left shows the lock without sending the PIN, a card that does not tell
// is verified as before.
TEST_F(CardFlows, TriesCheckBeforeThePin) {
  enum class Answer { none, stop, goOn };
  struct Case {
    const char* name;
    int tries;                     // set on the flow's PIN before the read
    std::optional<std::uint16_t> emptyVerify;  // a card that answers the query with this
    Answer answer;
    bool pinSent;
    bool handedOver;
    std::optional<std::string> alert;
    int asked;
  } cases[] = {
      {"three or more left", 3, std::nullopt, Answer::none, true, true, std::nullopt, 0},
      {"two left", 2, std::nullopt, Answer::none, true, true, std::nullopt, 0},
      {"one left, stop", 1, std::nullopt, Answer::stop, false, false, std::nullopt, 1},
      {"one left, go on", 1, std::nullopt, Answer::goOn, true, true, std::nullopt, 1},
      {"none left", 0, std::nullopt, Answer::goOn, false, false, kLocked, 0},
      {"no query, one left", 1, 0x6A86, Answer::stop, true, true, std::nullopt, 0},
      {"query 6700", 3, 0x6700, Answer::stop, true, true, std::nullopt, 0},
      {"query 63C0", 3, 0x63C0, Answer::goOn, false, false, kLocked, 0},
      {"query 6984", 3, 0x6984, Answer::goOn, false, false, kLocked, 0},
      {"query 9000", 1, 0x9000, Answer::stop, true, true, std::nullopt, 0},
  };
  struct FlowCase {
    Flow flow;
    sim::CardPin pin;
    std::uint8_t reference;
  } flows[] = {{Flow::sign, sim::CardPin::sign, 0x9B}, {Flow::cert, sim::CardPin::user, 0x98}, {Flow::vav, sim::CardPin::user, 0x98}};
  const auto p = test::persona("yamada-taro");
  for (const auto& f : flows) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + " / flow " + std::to_string(static_cast<int>(f.flow));
      auto reader = readerFor("yamada-taro");
      reader->model().setTriesLeft(f.pin, c.tries);
      if (c.emptyVerify) reader->model().setEmptyVerifyAnswer(*c.emptyVerify);
      test::PinAnswers answers(c.answer == Answer::goOn);
      const auto before = shown().size();
      bool handedOver = false;
      switch (f.flow) {
        case Flow::sign: handedOver = authencationSign(*reader, p.sign_pin, answers).has_value(); break;
        case Flow::cert: handedOver = authencationCert(*reader, p.user_pin, answers).has_value(); break;
        default: handedOver = readVAVUser(*reader, p.user_pin, answers).has_value(); break;
      }
      EXPECT_EQ(handedOver, c.handedOver) << what;
      EXPECT_EQ(answers.asked, c.asked) << what;
      const bool pinSent = std::any_of(reader->sent.begin(), reader->sent.end(), [&](const Bytes& apdu) {
        return apdu.size() > 4 && apdu[1] == 0x20 && apdu[3] == f.reference;
      });
      EXPECT_EQ(pinSent, c.pinSent) << what;
      if (c.alert) {
        ASSERT_EQ(shown().size(), before + 1) << what;
        EXPECT_EQ(shown().back(), *c.alert) << what;
      } else {
        EXPECT_EQ(shown().size(), before) << what;
      }
      if (!c.pinSent && !c.emptyVerify) {
        EXPECT_EQ(reader->model().triesLeft(f.pin), c.tries) << what;
      }
    }
  }
}

TEST_F(CardFlows, EachCheckedStepShowsItsErrorCode) {
  struct Case {
    Flow flow;
    const char* prefix;
    std::uint16_t sw;
    std::optional<std::string> alert;   // no value: console line only
    const char* consoleLine;
  } cases[] = {
      {Flow::sign, "00A4040C0AD392F0", 0x6A82, err("001"), nullptr},
      {Flow::sign, "0020009B06", 0x6A80, err("002"), nullptr},
      {Flow::sign, "0020009B06", 0x63C9, err("002"), nullptr},  // 63C9 is not in the PIN column
      {Flow::user, "00A404", 0x6A82, err("101"), nullptr},    // unknown card: its SELECT is unchecked
      {Flow::user, "00A4020C020005", 0x6A82, err("101"), nullptr},
      {Flow::user, "00B0", 0x6B00, err("102"), nullptr},
      {Flow::user, "00A4020C020015", 0x6A82, err("103"), nullptr},
      {Flow::user, "00200080", 0x6A80, err("104"), nullptr},
      {Flow::user, "00A4020C020002", 0x6A82, err("105"), nullptr},
      {Flow::cert, "00A4040C0AD392F0", 0x6A82, err("303"), nullptr},
      {Flow::cert, "0020009804", 0x6A80, err("304"), nullptr},
      {Flow::cert, "00A4020C02000A", 0x6A82, err("305"), nullptr},
      // The confirmation read does not check its application SELECT; the VERIFY that follows fails.
      {Flow::vav, "00A404", 0x6A82, kRegistError, "暗証番号が異なります"},
      {Flow::vav, "0020009804", 0x6A80, kRegistError, "暗証番号が異なります"},
      {Flow::vav, "00A4020C02000A", 0x6A82, err("ERR-006"), "カードとの通信に失敗しました（エラーコード：ERR-006）"},
  };
  const auto p = test::persona("yamada-taro");
  for (const auto& c : cases) {
    auto reader = readerFor("yamada-taro");
    reader->model().addFault(hex(c.prefix), c.sw);
    const auto before = shown().size();
    EXPECT_FALSE(runFlow(c.flow, *reader, p)) << c.prefix;
    const auto after = shown();
    if (c.alert) {
      ASSERT_EQ(after.size(), before + 1) << c.prefix;
      EXPECT_EQ(after.back(), *c.alert) << c.prefix;
      if (c.consoleLine) {
        EXPECT_TRUE(log.contains(c.consoleLine)) << c.prefix;
      }
    } else {
      EXPECT_EQ(after.size(), before) << c.prefix;
      EXPECT_TRUE(log.contains(c.consoleLine)) << c.prefix;
    }
  }
}

TEST_F(CardFlows, CardPulledAtEveryCommandOfEveryFlow) {
  struct Case {
    Flow flow;
    std::size_t commands;
    std::function<std::string(std::size_t)> expected;  // message for a failure at command n
  } cases[] = {
      {Flow::sign, 20, [](std::size_t n) { return n == 1 ? err("001") : n <= 3 ? err("002") : kCardReadFailed; }},
      {Flow::user, 7,
       [](std::size_t n) {
         const char* codes[] = {"", "", "101", "102", "103", "104", "105"};
         return n == 1 || n == 7 ? kCheckCardSet : err(codes[n]);
       }},
      {Flow::cert, 20,
       [](std::size_t n) { return n == 1 ? err("303") : n <= 3 ? err("304") : n == 4 ? err("305") : kCardReadFailed; }},
      {Flow::vav, 20, [](std::size_t) { return kRegistError; }},
  };
  const auto p = test::persona("yamada-taro");
  for (const auto& c : cases) {
    for (std::size_t n = 1; n <= c.commands; ++n) {
      auto reader = readerFor("yamada-taro");
      reader->failAtCommand = n;
      const auto before = shown().size();
      EXPECT_FALSE(runFlow(c.flow, *reader, p)) << static_cast<int>(c.flow) << " at " << n;
      ASSERT_EQ(shown().size(), before + 1) << static_cast<int>(c.flow) << " at " << n;
      EXPECT_EQ(shown().back(), c.expected(n)) << static_cast<int>(c.flow) << " at " << n;
      EXPECT_EQ(reader->sent.size(), n - 1);
    }
  }
}

TEST_F(CardFlows, NoReaderNoCardAndRefusedSession) {
  const auto p = test::persona("yamada-taro");
  struct Case {
    Flow flow;
    std::string noCard;
    std::optional<std::string> refused;
  } cases[] = {
      {Flow::sign, kCardReadFailed, std::nullopt},
      {Flow::user, kReaderReadFailed, kCheckCardSet},
      {Flow::cert, kCardReadFailed, std::nullopt},
      {Flow::vav, kRegistError, std::nullopt},
  };
  for (const auto& c : cases) {
    auto noService = readerFor("yamada-taro");
    noService->listStatus = CardStatus::noService;
    auto noReaders = readerFor("yamada-taro");
    noReaders->readers.clear();
    for (auto* r : {noService.get(), noReaders.get()}) {
      EXPECT_FALSE(runFlow(c.flow, *r, p));
      EXPECT_EQ(shown().back(), kNoReader);
      EXPECT_TRUE(r->sent.empty());
    }
    // An empty reader, a card that cannot be powered or does not answer, a card pulled while
    // connecting: every mode says that there is no card to read.
    for (const CardStatus status : {CardStatus::noCard, CardStatus::unresponsive, CardStatus::cardRemoved}) {
      auto empty = readerFor("yamada-taro");
      empty->connectStatus = status;
      const auto before = shown().size();
      EXPECT_FALSE(runFlow(c.flow, *empty, p));
      ASSERT_EQ(shown().size(), before + 1) << describe(status);
      EXPECT_EQ(shown().back(), c.noCard) << describe(status);
      EXPECT_TRUE(empty->sent.empty());
    }

    auto refused = readerFor("yamada-taro");
    refused->connectStatus = CardStatus::other;
    const auto before = shown().size();
    EXPECT_FALSE(runFlow(c.flow, *refused, p));
    if (c.refused) {
      EXPECT_EQ(shown().back(), *c.refused);
    } else {
      EXPECT_EQ(shown().size(), before);
    }
  }
}

TEST_F(CardFlows, TheReaderHoldingTheCardIsUsed) {
  auto reader = readerFor("yamada-taro");
  reader->readers = {{"Virtual PCD 00 00", false}, {"Virtual PCD 00 01", true}};
  EXPECT_TRUE(authencationCert(*reader, "1234").has_value());
  EXPECT_EQ(reader->connectedTo, "Virtual PCD 00 01");
  EXPECT_TRUE(log.contains("Virtual PCD 00 01"));
  reader->readers = {{"Virtual PCD 00 00", false}, {"Virtual PCD 00 01", false}};
  reader->connectStatus = CardStatus::noCard;
  EXPECT_FALSE(authencationCert(*reader, "1234").has_value());
  EXPECT_EQ(reader->connectedTo, "Virtual PCD 00 00");
}

TEST_F(CardFlows, DamagedCardDataIsNeverHandedOver) {
  const auto p = test::persona("yamada-taro");
  const auto certs = test::certsFor(p);
  Bytes noMarker5 = certs.sign;
  // Break the entry after the address (1.2.392.200149.8.5.5.2): its marker's last byte.
  const Bytes m2{0x06, 0x0A, 0x2A, 0x83, 0x08, 0x8C, 0x9B, 0x55, 0x08, 0x05, 0x05, 0x02};
  auto it = std::search(noMarker5.begin(), noMarker5.end(), m2.begin(), m2.end());
  ASSERT_NE(it, noMarker5.end());
  it[11] = 0x09;
  struct Case {
    Flow flow;
    sim::CardApp app;
    std::uint16_t file;
    Bytes content;
    std::string message;
  } cases[] = {
      {Flow::sign, sim::CardApp::publicAuth, 0x0001, {}, kCardReadFailed},
      {Flow::sign, sim::CardApp::publicAuth, 0x0001, Bytes(700, 0x42), kCardReadFailed},
      {Flow::sign, sim::CardApp::publicAuth, 0x0001, noMarker5, kCardReadFailed},
      {Flow::user, sim::CardApp::inputSupport, 0x0002, {}, kCheckCardSet},
      {Flow::user, sim::CardApp::inputSupport, 0x0002, hex("FF20"), kCheckCardSet},
      {Flow::user, sim::CardApp::inputSupport, 0x0002, Bytes(600, 0xDF), kCheckCardSet},
      {Flow::user, sim::CardApp::inputSupport, 0x0002, hex("FF200ADF2203414243DF230141"), kCheckCardSet},
      {Flow::cert, sim::CardApp::publicAuth, 0x000A, {}, kCardReadFailed},
      {Flow::cert, sim::CardApp::publicAuth, 0x000A, hex("308205"), kCardReadFailed},
      {Flow::cert, sim::CardApp::publicAuth, 0x000A, Bytes(300, 0x42), kCardReadFailed},
      {Flow::vav, sim::CardApp::publicAuth, 0x000A, Bytes(300, 0xFF), kRegistError},
  };
  for (const auto& c : cases) {
    auto reader = readerFor("yamada-taro");
    reader->model().setFile(c.app, c.file, c.content);
    EXPECT_FALSE(runFlow(c.flow, *reader, p)) << bytesConvertToHexstring(c.content).substr(0, 16);
    EXPECT_EQ(shown().back(), c.message);
  }
}

TEST_F(CardFlows, AbsentPinEntryOnTheConfirmationScreenSendsNoVerify) {
  auto reader = readerFor("yamada-taro");
  EXPECT_FALSE(readVAVUser(*reader, std::nullopt).has_value());
  EXPECT_TRUE(log.contains("暗証番号が異なります"));
  EXPECT_EQ(shown(), std::vector<std::string>{kRegistError});
  ASSERT_EQ(reader->sent.size(), 1u);  // the application SELECT only
  EXPECT_EQ(reader->model().triesLeft(sim::CardPin::user), 3);
}

}  // namespace
}  // namespace dodar
