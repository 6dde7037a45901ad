/*
 * Builds ISO 7816-4 short command APDUs as bytes, splits raw answers into data and status word,
 * and turns status words into kinds and the participant's VERIFY messages. decideStatus is the
 * single classifier; verifyAnswerMessage relies on it and picks text by target.
 */
#include "card/Apdu.h"

#include <array>
#include <charconv>

namespace dodar {

Bytes CommandApdu::wire() const {
  // Lc is one byte, so data must stay within 255 bytes; verify enforces this. Example:
  // selectFile(0x0001) gives 00 A4 02 0C 02 00 01.
  Bytes out{cla, ins, p1, p2};
  if (!data.empty()) {
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  // readBinary sets Le to 0, so its command ends in a trailing 00: chunk 3 gives 00 B0 03 00 00.
  if (le) out.push_back(*le);
  return out;
}

CommandApdu CommandApdu::selectApplication(std::span<const std::uint8_t> aid) {
  // P2 0C: no answer data wanted.
  return CommandApdu{0x00, 0xA4, 0x04, 0x0C, Bytes(aid.begin(), aid.end()), std::nullopt};
}

CommandApdu CommandApdu::selectFile(std::uint16_t fileId) {
  return CommandApdu{
      0x00,        0xA4, 0x02, 0x0C, Bytes{static_cast<std::uint8_t>(fileId >> 8), static_cast<std::uint8_t>(fileId & 0xFF)},
      std::nullopt};
}

CommandApdu CommandApdu::verify(std::uint8_t pinReference, std::span<const std::uint8_t> pin) {
  // A short APDU carries at most 255 data bytes; a longer "PIN" is cut rather than mis-encoded.
  const std::size_t n = pin.size() > 255 ? 255 : pin.size();
  return CommandApdu{0x00,        0x20, 0x00, pinReference, Bytes(pin.begin(), pin.begin() + static_cast<std::ptrdiff_t>(n)),
                     std::nullopt};
}

CommandApdu CommandApdu::readBinary(std::uint8_t chunk) {
  // Offset = P1 * 256 + P2, so the chunk number in P1 addresses 256-byte steps.
  return CommandApdu{0x00, 0xB0, chunk, 0x00, {}, std::uint8_t{0}};
}

std::optional<ResponseApdu> ResponseApdu::fromWire(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  ResponseApdu r;
  // Exactly two bytes give empty data and only a status word.
  r.data.assign(bytes.begin(), bytes.end() - 2);
  r.sw = static_cast<std::uint16_t>((bytes[bytes.size() - 2] << 8) | bytes[bytes.size() - 1]);
  return r;
}

std::string statusText(std::uint16_t sw) {
  std::array<char, 8> buf{};
  // Base 16 yields lower-case digits without padding; a 16-bit value needs at most four of the
  // eight chars.
  const auto written = std::to_chars(buf.data(), buf.data() + buf.size(), sw, 16);
  return std::string(buf.data(), written.ptr);
}

StatusMeaning decideStatus(std::uint16_t sw) {
  if (sw == 0x9000) return {StatusKind::success, 0};
  if (sw == 0x6984) return {StatusKind::locked, 0};
  // Masking the low nibble matches 63C0 to 63CF; 0x63C3 gives wrongPin with 3 tries left.
  if ((sw & 0xFFF0) == 0x63C0) return {StatusKind::wrongPin, sw & 0x0F};
  return {StatusKind::other, 0};
}

std::optional<std::string> verifyAnswerMessage(std::uint16_t sw, VerifyTarget target) {
  static constexpr std::array<const char*, 10> kFullWidthDigits{"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"};
  const StatusMeaning m = decideStatus(sw);
  switch (m.kind) {
    case StatusKind::locked:
      return std::string("認証がロックされています");
    case StatusKind::wrongPin: {
      // The PIN column lists 1 to 5 tries, the combined entry 1 to 9; 63C0 is in neither.
      const int maxListed = target == VerifyTarget::pin ? 5 : 9;
      // This range check also keeps the index inside the ten-entry digit table, since 63CA to 63CF
      // would give 10 to 15.
      if (m.triesLeft < 1 || m.triesLeft > maxListed) return std::nullopt;
      const std::string digit = kFullWidthDigits[static_cast<std::size_t>(m.triesLeft)];
      if (target == VerifyTarget::pin) return "暗証番号に誤りがあります（残り" + digit + "回）";
      return "入力欄①②③のいずれかの入力情報に誤りがあります（残り" + digit + "回）";
    }
    case StatusKind::success:
    case StatusKind::other:
      return std::nullopt;
  }
  // Reached only for a StatusKind value outside the listed cases.
  return std::nullopt;
}

}  // namespace dodar
