#pragma once
// Parsing of what the card files hold: trimming of a read buffer, the card-face items in the
// signature certificate and the card-face items of the input support application's file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/Hex.h"
#include "core/SessionState.h"

namespace dodar {

struct CardFaceData {
  OptText str_name, str_birth, str_gender, str_address;  // NOLINT(readability-identifier-naming)
};

// Cuts a read buffer back to its content. With a DER header 30 82 hh ll the length L = hhll + 4 is
// known and every 0xFF, then every 0x00 at index L or later goes; without one only trailing runs of
// 0xFF and then 0x00 go. Fewer than four bytes, or a length past the data, keep the data as read.
Bytes trimReadData(std::span<const std::uint8_t> data);

// The console rendering of answer data: printable ASCII as is, every other byte as '.'.
std::string asciiRendering(std::span<const std::uint8_t> data);

// A DER/BER definite length at data[pos]: short form, 81 xx or 82 xx xx. Gives the length and the
// number of length bytes; no value for other forms or when the bytes run past the data.
struct BerLength {
  std::size_t length = 0;
  std::size_t headerBytes = 0;
};
std::optional<BerLength> readBerLength(std::span<const std::uint8_t> data, std::size_t pos);

// The four card-face items of the signature certificate, as their raw texts (birth not yet cut,
// gender still the code character). No value when a marker is missing, out of order, an item
// overruns the next marker or the data, or an item is not UTF-8 (the data is then unreadable).
struct CertificateItems {
  std::string name, birth, gender, address;
};
std::optional<CertificateItems> findCertificateItems(std::span<const std::uint8_t> dCert);

// Total size of the card-face file (FF 20 header plus its content) from its first bytes.
std::optional<std::size_t> cardFaceFileSize(std::span<const std::uint8_t> firstChunk);

using TwoByteTag = std::array<std::uint8_t, 2>;

// NOLINTBEGIN(readability-identifier-naming): the system's own names.
// The text of the item seachFrom in the card-face file (FF 20 LL { DFxx len value ... }). The item
// seachTo must not come before it. No value when the tag is missing, the items are out of order, a
// value overruns the data or is not UTF-8. For the gender tag (DF 25) the value is its first byte.
std::optional<std::string> get4InfoData(std::span<const std::uint8_t> result, TwoByteTag seachFrom, TwoByteTag seachTo);

// All four items, or no value when any of them is unreadable. Writes "誕生日:" and the birth text.
std::optional<CardFaceData> get4Info(std::span<const std::uint8_t> dCert);
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
