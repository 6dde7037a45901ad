#pragma once
// The Individual Number Card as seen through its APDUs: the public personal authentication
// application and the card-information input support application, with their files, PINs and
// retry counters. Used by the virtual-reader simulator and, in-process, by the unit tests.
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "sim/card/Persona.h"

namespace dodar::sim {

using Bytes = std::vector<std::uint8_t>;

enum class CardApp { none, publicAuth, inputSupport };
enum class CardPin { user, sign, entry };

// The card-face file of the input support application: FF 20 LL, DF21 (four offsets), DF22 name,
// DF23 address, DF24 date of birth, DF25 gender, BER long-form lengths where a value needs them,
// then filler up to the file size.
Bytes buildCardFaceFile(const Persona& persona);
// DER and BER definite length bytes.
Bytes berLength(std::size_t length);

class CardModel {
 public:
  CardModel(const Persona& persona, Bytes authCertDer, Bytes signCertDer);

  // A real card's contact ATR (T=1 only).
  static Bytes atr();

  // Power on or reset: nothing selected, no PIN verified. Retry counters survive.
  void powerOn();

  // One command APDU in, answer data plus SW1 SW2 out.
  Bytes process(std::span<const std::uint8_t> apdu);

  // Every command whose bytes start with prefix is answered with sw alone (no state change).
  void addFault(Bytes prefix, std::uint16_t sw);
  // Replaces a file's content (as stored, padding included).
  void setFile(CardApp app, std::uint16_t fileId, Bytes content);

  int triesLeft(CardPin pin) const;
  // Sets a PIN's retry counter (at most its maximum), as a card that has seen wrong PINs before.
  void setTriesLeft(CardPin pin, int tries);
  // A card that does not report the tries left: every VERIFY without data answers sw.
  void setEmptyVerifyAnswer(std::uint16_t sw) { emptyVerifyAnswer_ = sw; }
  std::size_t commandsProcessed() const { return commands_; }

 private:
  struct PinState {
    std::string value;
    int maxTries = 0;
    int tries = 0;
    bool verified = false;
  };
  struct File {
    Bytes content;
    bool readable = true;
    std::optional<CardPin> readPin;  // PIN that must be verified before reading
    std::optional<CardPin> pinFile;  // VERIFY P2 80 after selecting this file checks that PIN
  };

  Bytes select(std::uint8_t p1, std::span<const std::uint8_t> data);
  Bytes verify(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data, bool hasData);
  Bytes readBinary(std::uint8_t p1, std::uint8_t p2, std::size_t le);
  File* currentFile();

  std::map<std::pair<CardApp, std::uint16_t>, File> files_;
  std::map<CardPin, PinState> pins_;
  std::vector<std::pair<Bytes, std::uint16_t>> faults_;
  std::optional<std::uint16_t> emptyVerifyAnswer_;
  CardApp app_ = CardApp::none;
  std::optional<std::uint16_t> file_;
  std::size_t commands_ = 0;
};

}  // namespace dodar::sim
