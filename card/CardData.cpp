#include "card/CardData.h"

#include <algorithm>

#include "core/Log.h"
#include "core/Text.h"

namespace dodar {

Bytes trimReadData(std::span<const std::uint8_t> data) {
  Bytes b(data.begin(), data.end());
  if (b.size() < 4) return b;
  std::size_t expected = 0;
  if (b[1] == 0x82) {
    expected = ((std::size_t{b[2]} << 8) | b[3]) + 4;
    if (expected > b.size()) return b;
  }
  auto strip = [&](std::uint8_t filler) {
    if (expected == 0) {
      while (!b.empty() && b.back() == filler) b.pop_back();
      return;
    }
    // With a known length every filler byte at or past it goes; other bytes there stay.
    auto tail = std::remove(b.begin() + static_cast<std::ptrdiff_t>(expected), b.end(), filler);
    b.erase(tail, b.end());
  };
  strip(0xFF);
  strip(0x00);
  return b;
}

std::string asciiRendering(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size());
  for (auto c : data) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
  return out;
}

std::optional<BerLength> readBerLength(std::span<const std::uint8_t> data, std::size_t pos) {
  if (pos >= data.size()) return std::nullopt;
  const std::uint8_t first = data[pos];
  if (first < 0x80) return BerLength{first, 1};
  if (first == 0x81) {
    if (pos + 1 >= data.size()) return std::nullopt;
    return BerLength{data[pos + 1], 2};
  }
  if (first == 0x82) {
    if (pos + 2 >= data.size()) return std::nullopt;
    return BerLength{(std::size_t{data[pos + 1]} << 8) | data[pos + 2], 3};
  }
  return std::nullopt;
}

namespace {

// DER of the object identifier 1.2.392.200149.8.5.5.N.
std::array<std::uint8_t, 12> marker(std::uint8_t n) {
  return {0x06, 0x0A, 0x2A, 0x83, 0x08, 0x8C, 0x9B, 0x55, 0x08, 0x05, 0x05, n};
}

// The text of the other-name value that follows a marker: A0 len, string tag, len, value. The value
// must end before `limit` (the start of the next marker).
std::optional<std::span<const std::uint8_t>> otherNameValue(std::span<const std::uint8_t> d, std::size_t afterMarker,
                                                            std::size_t limit) {
  std::size_t pos = afterMarker;
  if (pos >= limit || d[pos] != 0xA0) return std::nullopt;
  auto outer = readBerLength(d, pos + 1);
  if (!outer) return std::nullopt;
  pos += 1 + outer->headerBytes;
  // UTF8String, PrintableString or IA5String: all read as UTF-8.
  if (pos >= limit || (d[pos] != 0x0C && d[pos] != 0x13 && d[pos] != 0x16)) return std::nullopt;
  auto inner = readBerLength(d, pos + 1);
  if (!inner) return std::nullopt;
  pos += 1 + inner->headerBytes;
  if (pos > limit || inner->length > limit - pos) return std::nullopt;
  return d.subspan(pos, inner->length);
}

}  // namespace

std::optional<CertificateItems> findCertificateItems(std::span<const std::uint8_t> d) {
  // Name, date of birth, gender, address, then the entry after the address (bounds it).
  static constexpr std::array<std::uint8_t, 5> kOrder{0x01, 0x04, 0x03, 0x05, 0x02};
  static constexpr std::array<const char*, 4> kLabels{"---name---", "---birth---", "---gender---", "---address---"};
  std::array<std::size_t, 5> starts{};  // index of each marker's first byte
  std::size_t from = 0;
  for (std::size_t k = 0; k < kOrder.size(); ++k) {
    const auto m = marker(kOrder[k]);
    auto it = std::search(d.begin() + static_cast<std::ptrdiff_t>(from), d.end(), m.begin(), m.end());
    if (it == d.end()) {
      logLine("certificate item marker missing or out of order");
      return std::nullopt;
    }
    starts[k] = static_cast<std::size_t>(it - d.begin());
    from = starts[k] + m.size();
  }
  std::array<std::string, 4> texts;
  for (std::size_t k = 0; k < 4; ++k) {
    auto value = otherNameValue(d, starts[k] + 12, starts[k + 1]);
    if (!value) {
      logLine("certificate item overruns its entry");
      return std::nullopt;
    }
    logLine(kLabels[k]);
    logLine(bytesConvertToHexstring(*value));
    auto text = decodeUtf8(*value);
    // Skipping the item and going on would put an earlier read's value, or none, on the entry
    // screen as this card's: an item that is not text makes the card data unreadable.
    if (!text) {
      logLine("not a valid UTF-8 sequence");
      return std::nullopt;
    }
    logLine(*text);
    texts[k] = std::move(*text);
  }
  return CertificateItems{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3])};
}

namespace {

struct FaceRegion {
  std::size_t begin = 0;  // first item
  std::size_t end = 0;    // end of the outer content, bounded by the data
};

std::optional<FaceRegion> faceRegion(std::span<const std::uint8_t> d) {
  if (d.size() < 3 || d[0] != 0xFF || d[1] != 0x20) return std::nullopt;
  auto outer = readBerLength(d, 2);
  if (!outer) return std::nullopt;
  const std::size_t begin = 2 + outer->headerBytes;
  // The content may have been cut by trimming of trailing filler; items are checked one by one.
  const std::size_t end = std::min(d.size(), begin + outer->length);
  return FaceRegion{begin, end};
}

struct FaceItem {
  TwoByteTag tag{};
  std::size_t tagPos = 0;
  std::size_t valuePos = 0;
  std::size_t length = 0;
};

// Walks the DFxx items; stops at filler. No value when an item's length runs past the region.
std::optional<std::vector<FaceItem>> faceItems(std::span<const std::uint8_t> d) {
  auto region = faceRegion(d);
  if (!region) return std::nullopt;
  std::vector<FaceItem> items;
  std::size_t pos = region->begin;
  while (pos + 1 < region->end && d[pos] == 0xDF) {
    auto len = readBerLength(d.first(region->end), pos + 2);
    if (!len) return std::nullopt;
    const std::size_t valuePos = pos + 2 + len->headerBytes;
    if (valuePos > region->end || len->length > region->end - valuePos) return std::nullopt;
    items.push_back(FaceItem{{d[pos], d[pos + 1]}, pos, valuePos, len->length});
    pos = valuePos + len->length;
  }
  return items;
}

}  // namespace

std::optional<std::size_t> cardFaceFileSize(std::span<const std::uint8_t> firstChunk) {
  if (firstChunk.size() < 3 || firstChunk[0] != 0xFF || firstChunk[1] != 0x20) return std::nullopt;
  auto outer = readBerLength(firstChunk, 2);
  if (!outer) return std::nullopt;
  return 2 + outer->headerBytes + outer->length;
}

std::optional<std::string> get4InfoData(std::span<const std::uint8_t> result, TwoByteTag seachFrom, TwoByteTag seachTo) {
  auto items = faceItems(result);
  if (!items) return std::nullopt;
  const FaceItem* wanted = nullptr;
  const FaceItem* next = nullptr;
  for (const auto& item : *items) {
    if (!wanted && item.tag == seachFrom) wanted = &item;
    if (!next && item.tag == seachTo) next = &item;
  }
  if (!wanted) return std::nullopt;
  if (next && next->tagPos < wanted->valuePos + wanted->length) return std::nullopt;
  auto value = result.subspan(wanted->valuePos, wanted->length);
  if (seachFrom[1] == 0x25) {
    if (value.empty()) return std::nullopt;
    value = value.first(1);
  }
  return decodeUtf8(value);
}

std::optional<CardFaceData> get4Info(std::span<const std::uint8_t> dCert) {
  auto name = get4InfoData(dCert, {0xDF, 0x22}, {0xDF, 0x23});
  auto address = get4InfoData(dCert, {0xDF, 0x23}, {0xDF, 0x24});
  auto birth = get4InfoData(dCert, {0xDF, 0x24}, {0xDF, 0x25});
  if (birth) log("誕生日:", *birth);
  auto gender = get4InfoData(dCert, {0xDF, 0x25}, {0xDF, 0x26});
  if (!name || !address || !birth || !gender) {
    logLine("card-face data unreadable");
    return std::nullopt;
  }
  return CardFaceData{std::move(name), std::move(birth), std::move(gender), std::move(address)};
}

}  // namespace dodar
