#pragma once
// A card reader whose every answer comes from the fuzz input, after OpenSC's fuzzing reader: the
// input is read front to back as the flow asks.
//   byte 0   reader list: bits 0-2 its status (0 ok, else a failure), bits 3-4 how many readers,
//            bits 5-7 which of them hold a card
//   byte 1   connect: its status (0 ok, else a failure), bits 0-2
//   then     one answer per command: a 2-byte big-endian length n and n bytes (data, SW1, SW2);
//            n = 0 a transmit that fails with the card removed, n = 1 one that fails with the
//            status in the next byte. When the input runs out the card is gone.
// Bytes that are not there read as zero, so every input is a complete script.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "card/CardReader.h"

namespace dodar::fuzz {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  std::span<const std::uint8_t> take(std::size_t n) {
    const std::size_t available = bytes_.size() - pos_;
    const auto out = bytes_.subspan(pos_, n < available ? n : available);
    pos_ += out.size();
    return out;
  }
  bool atEnd() const { return pos_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

inline CardStatus statusFromBits(std::uint8_t bits) {
  static constexpr CardStatus kStatuses[] = {CardStatus::ok,         CardStatus::noService,   CardStatus::noReader,
                                             CardStatus::noCard,     CardStatus::cardRemoved, CardStatus::unresponsive,
                                             CardStatus::readerGone, CardStatus::other};
  return kStatuses[bits & 7];
}

class FuzzCardReader : public CardReader {
 public:
  // Takes the two set-up bytes from the cursor; the answers follow as the flow sends commands.
  explicit FuzzCardReader(ByteCursor& input) : input_(input) {
    const std::uint8_t list = input_.byte();
    listStatus_ = statusFromBits(list);
    const int count = (list >> 3) & 3;
    for (int i = 0; i < count; ++i) readers_.push_back({"Fuzz Reader 0" + std::to_string(i), ((list >> (5 + i)) & 1) != 0});
    connectStatus_ = statusFromBits(input_.byte());
  }

  CardStatus connectStatus() const { return connectStatus_; }
  const std::vector<Bytes>& sent() const { return sent_; }

  ReaderList listReaders() override {
    if (listStatus_ != CardStatus::ok) return {listStatus_, {}};
    return {CardStatus::ok, readers_};
  }

  ConnectResult connect(const std::string& /*readerName*/) override {
    if (connectStatus_ != CardStatus::ok) return {connectStatus_, nullptr};
    return {CardStatus::ok, std::make_unique<Connection>(*this)};
  }

 private:
  class Connection : public CardConnection {
   public:
    explicit Connection(FuzzCardReader& reader) : reader_(reader) {}
    TransmitResult transmit(const CommandApdu& command) override {
      reader_.sent_.push_back(command.wire());
      ByteCursor& in = reader_.input_;
      if (in.atEnd()) return {CardStatus::cardRemoved, {}};
      const std::size_t n = (std::size_t{in.byte()} << 8) | in.byte();
      if (n == 0) return {CardStatus::cardRemoved, {}};
      if (n == 1) {
        const CardStatus status = statusFromBits(in.byte());
        return {status == CardStatus::ok ? CardStatus::other : status, {}};
      }
      const auto answer = ResponseApdu::fromWire(in.take(n));
      // An answer cut short by the end of the input is a card pulled mid-answer.
      if (!answer) return {CardStatus::cardRemoved, {}};
      return {CardStatus::ok, *answer};
    }

   private:
    FuzzCardReader& reader_;
  };

  ByteCursor& input_;
  CardStatus listStatus_ = CardStatus::ok;
  CardStatus connectStatus_ = CardStatus::ok;
  std::vector<ReaderInfo> readers_;
  std::vector<Bytes> sent_;
};

}  // namespace dodar::fuzz
