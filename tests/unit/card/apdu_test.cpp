/*
 * Checks the low-level card command layer. It covers the bytes each command builder puts on the
 * wire, how a card answer splits into data and status word, and the text form of a status word. It
 * also covers which VERIFY answers give a message for the PIN and for the combined entry, and how
 * reader choice and PC/SC result codes reduce to a few outcomes. Each test runs a table through
 * one function and prints the status word or code on a failed row.
 */
#include "card/Apdu.h"

#include <gtest/gtest.h>

#include "card/CardFlows.h"
#include "card/CardReader.h"

namespace dodar {
namespace {

TEST(Apdu, CommandShapesOnTheWire) {
  // The PIN is four ASCII digits, so VERIFY carries Lc 04 and then the bytes 31 32 33 34 after the
  // header 00 20 00 98.
  const Bytes pin{'1', '2', '3', '4'};
  struct Case {
    CommandApdu command;
    std::string wire;
  } cases[] = {
      {CommandApdu::selectApplication(kPublicAuthAid), "00A4040C0AD392F000260100000001"},
      {CommandApdu::selectApplication(kInputSupportAid), "00A4040C0AD3921000310001010408"},
      {CommandApdu::selectFile(0x0015), "00A4020C020015"},
      {CommandApdu::verify(0x98, pin), "002000980431323334"},
      {CommandApdu::verify(0x9B, Bytes{}), "0020009B"},
      {CommandApdu::readBinary(0), "00B0000000"},
      {CommandApdu::readBinary(15), "00B00F0000"},
  };
  // Commands with data read as class, instruction, P1, P2, Lc, data. The VERIFY with an empty PIN
  // stops after the four header bytes. READ BINARY puts its argument in P1 with P2 00 and ends
  // with Le 00, so 15 gives 0F 00 00.
  for (const auto& c : cases) EXPECT_EQ(bytesConvertToHexstring(c.command.wire()), c.wire);
}

// The last two bytes always form the status word (63 C2 gives 0x63C2) and everything before them
// is data. An answer shorter than two bytes yields no value.
TEST(Apdu, AnswerNeedsBothStatusBytes) {
  EXPECT_FALSE(ResponseApdu::fromWire(Bytes{}).has_value());
  EXPECT_FALSE(ResponseApdu::fromWire(Bytes{0x90}).has_value());
  auto r = ResponseApdu::fromWire(Bytes{0x01, 0x02, 0x63, 0xC2});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sw, 0x63C2);
  EXPECT_EQ(r->data, (Bytes{0x01, 0x02}));
}

// Lower-case hex with no zero padding, so 0x0A0B prints as "a0b" and zero as a single "0".
TEST(Apdu, StatusTextIsLowerCaseWithoutLeadingZeros) {
  EXPECT_EQ(statusText(0x9000), "9000");
  EXPECT_EQ(statusText(0x63C2), "63c2");
  EXPECT_EQ(statusText(0x6A82), "6a82");
  EXPECT_EQ(statusText(0x0000), "0");
  EXPECT_EQ(statusText(0x0A0B), "a0b");
}

// The PIN column gives a message only for 63C1 to 63C5 and 6984. The combined-entry column also
// covers 63C6 to 63C9. 63C0, 63CA and the other words give none in either column, so the caller
// must choose its own words for them.
TEST(Apdu, VerifyAnswerTableBothColumns) {
  struct Case {
    std::uint16_t sw;
    std::optional<std::string> pin;
    std::optional<std::string> entry;
  } cases[] = {
      {0x63C9, std::nullopt, "入力欄①②③のいずれかの入力情報に誤りがあります（残り９回）"},
      {0x63C6, std::nullopt, "入力欄①②③のいずれかの入力情報に誤りがあります（残り６回）"},
      {0x63C5, "暗証番号に誤りがあります（残り５回）", "入力欄①②③のいずれかの入力情報に誤りがあります（残り５回）"},
      {0x63C2, "暗証番号に誤りがあります（残り２回）", "入力欄①②③のいずれかの入力情報に誤りがあります（残り２回）"},
      {0x63C1, "暗証番号に誤りがあります（残り１回）", "入力欄①②③のいずれかの入力情報に誤りがあります（残り１回）"},
      {0x63C0, std::nullopt, std::nullopt},
      {0x63CA, std::nullopt, std::nullopt},
      {0x6984, "認証がロックされています", "認証がロックされています"},
      {0x9000, std::nullopt, std::nullopt},
      {0x6A82, std::nullopt, std::nullopt},
      {0x6983, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyAnswerMessage(c.sw, VerifyTarget::pin), c.pin) << statusText(c.sw);
    EXPECT_EQ(verifyAnswerMessage(c.sw, VerifyTarget::combinedEntry), c.entry) << statusText(c.sw);
  }
  // The count comes from the low nibble of 63Cx, so 63C3 yields three tries and the wrongPin kind.
  EXPECT_EQ(decideStatus(0x63C3).triesLeft, 3);
  EXPECT_EQ(decideStatus(0x63C3).kind, StatusKind::wrongPin);
}

// chooseReader returns the first reader that reports a card, else the first one listed, and null
// for an empty list.
TEST(CardReaderChoice, FirstReaderWithCardElseFirst) {
  EXPECT_EQ(chooseReader({}), nullptr);
  std::vector<ReaderInfo> none{{"A", false}, {"B", false}};
  EXPECT_EQ(chooseReader(none)->name, "A");
  std::vector<ReaderInfo> second{{"A", false}, {"B", true}, {"C", true}};
  EXPECT_EQ(chooseReader(second)->name, "B");
}

// Several distinct result codes fold into one CardStatus, so the flows only ever branch on these
// few outcomes.
TEST(CardReaderChoice, PcscCodesMapToFewOutcomes) {
  struct Case {
    long rv;
    CardStatus status;
  } cases[] = {
      {0x00000000L, CardStatus::ok},           {0x8010001DL, CardStatus::noService},   {0x8010002EL, CardStatus::noReader},
      {0x8010000CL, CardStatus::noCard},       {0x80100069L, CardStatus::cardRemoved}, {0x80100016L, CardStatus::cardRemoved},
      {0x80100017L, CardStatus::readerGone},   {0x80100009L, CardStatus::readerGone},  {0x80100066L, CardStatus::unresponsive},
      {0x80100067L, CardStatus::unresponsive},  // mute, unpowered
      {0x8010000BL, CardStatus::cardInUse},     // sharing violation: the card is held by someone else
      {0x80100008L, CardStatus::other},         // insufficient buffer
  };
  for (const auto& c : cases) EXPECT_EQ(mapPcscResult(c.rv), c.status) << std::hex << c.rv;
}

}  // namespace
}  // namespace dodar
