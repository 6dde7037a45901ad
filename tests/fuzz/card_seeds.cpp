// Writes seeds for the card flow targets: each simulator persona's card answering each flow with
// its right secrets, recorded in the fuzzing reader's format (see FuzzCardReader.h).
//   fuzz_card_seeds <corpus folder> <certificate cache folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>

#include "card/CardFlows.h"
#include "sim/card/CardModel.h"
#include "sim/card/TestCerts.h"

using namespace dodar;

namespace {

// Passes each command to the card model and appends the model's answer to script in
// FuzzCardReader's format, so replaying the script gives the fuzz target the same answers.
class RecordingReader : public CardReader {
 public:
  explicit RecordingReader(sim::CardModel& model) : model_(model) {}
  // Read as FuzzCardReader's two set-up bytes, 0x28 gives list status 0, (0x28 >> 3) & 3 = 1
  // reader, and bit 5 set so that reader holds a card; the last 0x00 is connect ok.
  Bytes script{0x00, 0x28, 0x00};  // secrets of 8 characters; one reader, holding a card; connect ok

  ReaderList listReaders() override { return {CardStatus::ok, {{"Virtual PCD 00 00", true}}}; }
  ConnectResult connect(const std::string&) override {
    // The card is powered on at each connect, so every connection starts from the model's power-on
    // state.
    model_.powerOn();
    return {CardStatus::ok, std::make_unique<Connection>(*this)};
  }

 private:
  class Connection : public CardConnection {
   public:
    explicit Connection(RecordingReader& r) : r_(r) {}
    TransmitResult transmit(const CommandApdu& command) override {
      const Bytes answer = r_.model_.process(command.wire());
      // Each answer is a two-byte big-endian length followed by its bytes; a 258-byte answer gets
      // the prefix 0x01 0x02.
      r_.script.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
      r_.script.push_back(static_cast<std::uint8_t>(answer.size() & 0xFF));
      r_.script.insert(r_.script.end(), answer.begin(), answer.end());
      return {CardStatus::ok, *ResponseApdu::fromWire(answer)};
    }

   private:
    RecordingReader& r_;
  };
  sim::CardModel& model_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fuzz_card_seeds <corpus folder> <certificate cache folder>\n";
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  using Flow = std::function<void(CardReader&, const sim::Persona&)>;
  // Each name is both the corpus folder and the fuzz target whose seed the flow produces.
  const std::pair<const char*, Flow> flows[] = {
      {"fuzz_card_sign", [](CardReader& r, const sim::Persona& p) { authencationSign(r, p.sign_pin); }},
      {"fuzz_card_user", [](CardReader& r, const sim::Persona& p) { authencationUser(r, p.birth_code, p.due_year, p.sec_code); }},
      {"fuzz_card_cert", [](CardReader& r, const sim::Persona& p) { authencationCert(r, p.user_pin); }},
      {"fuzz_card_confirmation", [](CardReader& r, const sim::Persona& p) { readVAVUser(r, p.user_pin); }},
  };
  // One seed per persona file in the source tree; a persona that fails to load stops the run with
  // exit code 1.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(DODAR_SOURCE_DIR) + "/sim/card/personas")) {
    std::string error;
    const auto persona = sim::loadPersona(entry.path().string(), error);
    if (!persona) {
      std::cerr << entry.path() << ": " << error << "\n";
      return 1;
    }
    const auto certs = sim::makePersonaCerts(*persona, argv[2]);
    // The seed's file name comes from the persona file's stem, so each target folder gets one file
    // per persona under the same name.
    const std::string seed = "persona-" + entry.path().stem().string();
    auto write = [&](const char* target, const Bytes& bytes) {
      std::filesystem::create_directories(corpus / target);
      std::ofstream(corpus / target / seed, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // The signature certificate file as a read of sixteen chunks finds it: the DER, then filler.
    Bytes signFile = certs.sign;
    // This pads the DER to 4096 bytes with the persona's filler byte, like the sixteen 256-byte
    // chunks read from the card.
    signFile.resize(16 * 256, persona->cert_padding);
    write("fuzz_card_certificate", signFile);
    write("fuzz_card_face", sim::buildCardFaceFile(*persona));
    for (const auto& [target, run] : flows) {
      // A fresh model and recorder for each flow keep one flow's card state and script out of the
      // next.
      sim::CardModel model(*persona, certs.auth, certs.sign);
      RecordingReader reader(model);
      run(reader, *persona);
      write(target, reader.script);
    }
  }
  return 0;
}
