// The simulated card answers as a real Individual Number Card does; the integration tests and
// the manual demo rely on these answers.
#include <gtest/gtest.h>

#include "core/Hex.h"
#include "tests/support/ModelCardReader.h"

namespace dodar {
namespace {

class CardModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persona = test::persona("yamada-taro");
    certs = test::certsFor(persona);
    card = std::make_unique<sim::CardModel>(persona, certs.auth, certs.sign);
    card->powerOn();
  }
  std::string send(const std::string& apduHex) {
    const Bytes answer = card->process(dataFromHex(apduHex));
    return bytesConvertToHexstring(answer);
  }
  std::string sw(const std::string& apduHex) { return send(apduHex).substr(send(apduHex).size() - 4); }

  sim::Persona persona;
  sim::PersonaCerts certs;
  std::unique_ptr<sim::CardModel> card;
};

TEST_F(CardModelTest, AnswersLikeTheCard) {
  struct Step {
    const char* apdu;
    const char* sw;
  } steps[] = {
      {"00A4040C0AD392F000260100000099", "6A82"},  // unknown application
      {"00A4020C02000A", "6A82"},                  // no application selected
      {"00A4040C0AD392F000260100000001", "9000"},
      {"00A4020C020077", "6A82"},                  // unknown file
      {"00A4020C020001", "9000"},
      {"00B0000000", "6982"},                      // signature certificate needs the signature PIN
      {"0020009B", "63C5"},                        // VERIFY without data: tries left
      {"0020009B06414243313233", "9000"},          // ABC123
      {"00B0000000", "9000"},
      {"00B0080000", "6B00"},                      // at the end of the 2048-byte file
      {"00A4020C020018", "9000"},
      {"002000800439393939", "63C2"},              // P2 80 after selecting the user PIN file
      {"002000980439393939393939", "6700"},        // Lc does not match the data
      {"00A4040C0AD3921000310001010408", "9000"},
      {"00A4020C020002", "9000"},
      {"00B0000000", "6982"},                      // card face needs the combined entry
      {"00A4020C020015", "9000"},
      {"002000980431323334", "6A88"},              // no user PIN in the input support application
      {"002000800E3535303331353230333035363738", "9000"},  // 550315 2030 5678
      {"00A4020C020002", "9000"},
      {"00B0000000", "9000"},
  };
  for (const auto& s : steps) {
    const std::string answer = send(s.apdu);
    EXPECT_EQ(answer.substr(answer.size() - 4), s.sw) << s.apdu;
  }
}

TEST_F(CardModelTest, ExhaustingAPinGives63C0Then6984) {
  send("00A4040C0AD392F000260100000001");
  EXPECT_EQ(send("002000980430303030"), "63C2");
  EXPECT_EQ(send("002000980430303030"), "63C1");
  EXPECT_EQ(send("002000980430303030"), "63C0");
  EXPECT_EQ(send("002000980430303030"), "6984");
  EXPECT_EQ(send("002000980431323334"), "6984");  // even the right PIN
  EXPECT_EQ(card->triesLeft(sim::CardPin::user), 0);
}

// VERIFY without data reports the state of the PIN and never costs a try.
TEST_F(CardModelTest, VerifyWithoutDataTellsTheTriesLeft) {
  struct Step {
    const char* apdu;
    const char* sw;
  } steps[] = {
      {"00A4040C0AD392F000260100000001", "9000"},
      {"00200098", "63C3"},
      {"00200098", "63C3"},                // asking twice costs nothing
      {"002000980430303030", "63C2"},
      {"00200098", "63C2"},
      {"002000980431323334", "9000"},
      {"00200098", "9000"},                // already verified
      {"00A4040C0AD392F000260100000001", "9000"},
      {"00200098", "63C3"},                // selecting the application again drops it
      {"002000980430303030", "63C2"},
      {"002000980430303030", "63C1"},
      {"002000980430303030", "63C0"},
      {"00200098", "6983"},                // locked
      {"002000980431323334", "6984"},
  };
  for (const auto& s : steps) EXPECT_EQ(send(s.apdu), s.sw) << s.apdu;
  EXPECT_EQ(card->triesLeft(sim::CardPin::user), 0);
}

TEST_F(CardModelTest, TriesSetAtStartAndACardWithoutTheQuery) {
  card->setTriesLeft(sim::CardPin::sign, 1);
  card->setTriesLeft(sim::CardPin::user, 9);  // at most the maximum
  send("00A4040C0AD392F000260100000001");
  EXPECT_EQ(send("0020009B"), "63C1");
  EXPECT_EQ(send("00200098"), "63C3");
  card->setEmptyVerifyAnswer(0x6A86);
  EXPECT_EQ(send("0020009B"), "6A86");
  EXPECT_EQ(send("0020009B06414243313233"), "9000");  // VERIFY with data as before
}

TEST_F(CardModelTest, ReadsReturnTheRestAndPaddingFollowsTheCertificate) {
  send("00A4040C0AD392F000260100000001");
  send("00A4020C02000A");
  Bytes file;
  for (int chunk = 0; chunk < 16; ++chunk) {
    const Bytes answer = card->process(Bytes{0x00, 0xB0, static_cast<std::uint8_t>(chunk), 0x00, 0x00});
    file.insert(file.end(), answer.begin(), answer.end() - 2);
  }
  ASSERT_GT(file.size(), certs.auth.size());
  EXPECT_TRUE(std::equal(certs.auth.begin(), certs.auth.end(), file.begin()));
  EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(certs.auth.size()), file.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  // Asking for more than remains gives the rest with 9000.
  const Bytes last = card->process(Bytes{0x00, 0xB0, 0x07, 0xF0, 0x00});
  EXPECT_EQ(last.size(), 16u + 2);
  EXPECT_EQ(last[16], 0x90);
}

TEST(CardFaceFile, LongAddressUsesLongFormLengths) {
  const auto p = test::persona("sato-hanako");
  const Bytes file = sim::buildCardFaceFile(p);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0x20);
  EXPECT_EQ(file[2], 0x82);  // content past 255 bytes
  const std::size_t addressTag = 5 + 11 + 3 + p.name.size();  // FF 20 82 hh ll, DF21, DF22
  EXPECT_EQ(file[addressTag], 0xDF);
  EXPECT_EQ(file[addressTag + 1], 0x23);
  EXPECT_EQ(file[addressTag + 2], 0x82);
}

}  // namespace
}  // namespace dodar
