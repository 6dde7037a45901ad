/*
 * Tests the parsing of data read from the card: trimming padding off a file read, pulling four
 * items out of a signature certificate by their markers and DER lengths, and reading the tagged
 * items of the card-face file. Helpers build DER-shaped inputs byte by byte. Two simple
 * position-based extractions serve as a cross-check where values are short. Truncation loops feed
 * every prefix of a valid input and check where parsing starts to succeed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "card/CardData.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// DER definite length: short form below 128, 81 nn up to 255, and 82 hi lo above that. For
// example, 150 gives 81 96 and 300 gives 82 01 2C.
Bytes der(std::size_t n) {
  if (n < 0x80) return {static_cast<std::uint8_t>(n)};
  if (n < 0x100) return {0x81, static_cast<std::uint8_t>(n)};
  return {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// ---- trimming ----

Bytes certificateOf(std::size_t total) {
  // Always uses the two-byte 82 form with total minus 4 as the length, so header plus content is
  // exactly total bytes. The content bytes follow i*7+1 mod 256, which includes 00 at i = 73 and
  // FF at i = 146, so padding values also occur inside the certificate.
  Bytes c{0x30, 0x82, static_cast<std::uint8_t>((total - 4) >> 8), static_cast<std::uint8_t>(total - 4)};
  for (std::size_t i = 4; i < total; ++i) c.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return c;
}

// With a 30 82 length present, trimming cuts at header plus length whatever the padding byte is,
// so a last certificate byte equal to the padding survives.
TEST(Trimming, CertificateWithPaddingGivesExactlyTheCertificate) {
  for (std::uint8_t pad : {std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
    Bytes cert = certificateOf(1500);  // header 30 82 05 D8
    cert.back() = 0xFF;                // the certificate's own last byte may equal the padding
    Bytes file = cert;
    file.resize(4096, pad);
    EXPECT_EQ(trimReadData(file), cert);
  }
}

// Without a DER length, one pass drops trailing FF and then one pass drops trailing 00. For 01 02
// 00 FF 00 FF FF, the FF pass leaves 01 02 00 FF 00 and the 00 pass leaves 01 02 00 FF; the
// earlier FF stays because each pass runs once.
TEST(Trimming, Cases) {
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"no DER length: trailing FF then trailing 00", {0x01, 0x02, 0x00, 0xFF, 0x00, 0xFF, 0xFF}, {0x01, 0x02, 0x00, 0xFF}},
      {"no DER length: 00 after FF run", {0x01, 0x02, 0x03, 0x00, 0xFF}, {0x01, 0x02, 0x03}},
      {"known length: FF and 00 past it go, other bytes stay", {0x30, 0x82, 0x00, 0x01, 0xAA, 0xFF, 0x05, 0x00, 0xFF}, {0x30, 0x82, 0x00, 0x01, 0xAA, 0x05}},
      {"fewer than four bytes are kept as read", {0x30, 0x82, 0xFF}, {0x30, 0x82, 0xFF}},
      {"empty", {}, {}},
      {"length past the data is kept as read", {0x30, 0x82, 0x10, 0x00, 0xAA, 0xFF}, {0x30, 0x82, 0x10, 0x00, 0xAA, 0xFF}},
      {"a 00 run ends the FF pass at once", {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"only FF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(trimReadData(c.in), c.out) << c.what;
}

// ---- certificate items ----

Bytes otherName(std::uint8_t n, const Bytes& value, std::uint8_t stringTag = 0x0C) {
  // Builds a context-tagged A0 entry around a ten-byte object-identifier marker whose last byte is
  // n. That marker is followed by another A0 wrapping a string of stringTag (0C by default) that
  // holds the value. Every length uses der(), so long values get long-form lengths.
  Bytes inner{stringTag};
  append(inner, der(value.size()));
  append(inner, value);
  Bytes body{0x06, 0x0A, 0x2A, 0x83, 0x08, 0x8C, 0x9B, 0x55, 0x08, 0x05, 0x05, n, 0xA0};
  append(body, der(inner.size()));
  append(body, inner);
  Bytes entry{0xA0};
  append(entry, der(body.size()));
  append(entry, body);
  return entry;
}

struct Items {
  // birth is nine characters, a leading digit and then eight digits.
  std::string name = "山田　太郎", birth = "319800315", gender = "1", address = "東京都千代田区";
};

Bytes certWith(const std::vector<Bytes>& entries) {
  Bytes sans;
  // The entries are concatenated in the order given, so the order checks can be provoked simply by
  // reordering the vector.
  for (const auto& e : entries) append(sans, e);
  Bytes body{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};
  append(body, {0x30});
  append(body, der(sans.size()));
  append(body, sans);
  append(body, {0x03, 0x03, 0x00, 0xAB, 0xCD});
  // The outer length is always the two-byte 82 form, so the body must stay under 65536 bytes.
  Bytes out{0x30, 0x82, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  append(out, body);
  return out;
}

Bytes certFor(const Items& i) {
  // Marker numbers 1, 4, 3, 5 and 2 carry name, birth, gender, address and a second name. The
  // trailing 6 entry puts one more marker after entry 2.
  return certWith({otherName(1, bytes(i.name)), otherName(4, bytes(i.birth)), otherName(3, bytes(i.gender)),
                   otherName(5, bytes(i.address)), otherName(2, bytes(i.name)), otherName(6, bytes(i.address))});
}

// The fixed-offset extraction of the original design (start = marker end + 5, length = next
// marker end - start - 13), valid for values below 128 bytes.
std::vector<Bytes> fixedOffsetItems(const Bytes& d) {
  // Each marker is searched only after the previous one's end, so the list is the order the
  // markers must appear in.
  const std::uint8_t order[] = {1, 4, 3, 5, 2};
  std::vector<std::size_t> ends;
  std::size_t from = 0;
  for (auto n : order) {
    const Bytes m{0x06, 0x0A, 0x2A, 0x83, 0x08, 0x8C, 0x9B, 0x55, 0x08, 0x05, 0x05, n};
    auto it = std::search(d.begin() + static_cast<std::ptrdiff_t>(from), d.end(), m.begin(), m.end());
    // ends holds the index of each marker's last byte, 11 bytes past the marker's first.
    ends.push_back(static_cast<std::size_t>(it - d.begin()) + 11);
    from = ends.back() + 1;
  }
  std::vector<Bytes> out;
  for (int k = 0; k < 4; ++k) {
    // With one-byte lengths the value starts five bytes past the marker's last byte, after A0, a
    // length, the string tag and a length. It ends 13 bytes before the next marker's last byte,
    // where that entry's A0 and length sit. Only four values are taken; the fifth marker serves as
    // the end bound.
    const std::size_t start = ends[k] + 5;
    out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(start),
                     d.begin() + static_cast<std::ptrdiff_t>(ends[k + 1] - 13));
  }
  return out;
}

// For short values the length-driven parser and the fixed positions must agree. The parser is also
// expected to log a line with the address heading.
TEST(CertificateItems, ShortValuesMatchTheFixedOffsets) {
  test::LogCapture log;
  const Items i;
  const Bytes cert = certFor(i);
  auto found = findCertificateItems(cert);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, i.name);
  EXPECT_EQ(found->birth, i.birth);
  EXPECT_EQ(found->gender, i.gender);
  EXPECT_EQ(found->address, i.address);
  const auto fixed = fixedOffsetItems(cert);
  EXPECT_EQ(bytes(found->name), fixed[0]);
  EXPECT_EQ(bytes(found->birth), fixed[1]);
  EXPECT_EQ(bytes(found->gender), fixed[2]);
  EXPECT_EQ(bytes(found->address), fixed[3]);
  EXPECT_TRUE(log.contains("---address---"));
}

// The name's end must come from its own length even when the birth entry follows at once, and
// gender must still be found after it.
TEST(CertificateItems, SixByteNameEntryDirectlyFollowedByBirth) {
  const Bytes name{'A', 'B', 'C', 'D', 'E', 'F'};
  const Bytes cert = certWith({otherName(1, name), otherName(4, bytes("419921105")), otherName(3, bytes("2")),
                               otherName(5, bytes("X")), otherName(2, bytes("Y"))});
  auto found = findCertificateItems(cert);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "ABCDEF");
  EXPECT_EQ(found->gender, "2");
}

TEST(CertificateItems, LongValuesUseTheirDerLengths) {
  // Each character is three UTF-8 bytes, so 150 bytes becomes 81 96 and 300 bytes becomes 82 01
  // 2C, and the surrounding A0 lengths grow too. The fixed positions would no longer hold here,
  // which is why only the parser is checked.
  for (std::size_t chars : {50u, 100u}) {  // 150 and 300 bytes: 81 xx and 82 xx xx lengths
    Items i;
    i.address.clear();
    for (std::size_t k = 0; k < chars; ++k) i.address += "丁";
    auto found = findCertificateItems(certFor(i));
    ASSERT_TRUE(found.has_value()) << chars;
    EXPECT_EQ(found->address, i.address);
    EXPECT_EQ(found->gender, "1");
  }
}

TEST(CertificateItems, DamagedCertificatesAreUnreadable) {
  const Items i;
  const Bytes name = otherName(1, bytes(i.name)), birth = otherName(4, bytes(i.birth)),
              gender = otherName(3, bytes(i.gender)), address = otherName(5, bytes(i.address)),
              alt = otherName(2, bytes(i.name));
  Bytes overrun = otherName(1, bytes(i.name));
  // The name is 15 bytes, so its string length is the single byte just before the value. Setting
  // it to 127 claims more bytes than the entry holds.
  overrun[overrun.size() - i.name.size() - 1] = 0x7F;  // string length far past the entry
  Bytes badUtf8 = otherName(1, Bytes{0xE5, 0xB1});      // a cut multi-byte character
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"marker 3 missing", certWith({name, birth, address, alt})},
      {"marker 2 missing", certWith({name, birth, gender, address})},
      {"gender before birth", certWith({name, gender, birth, address, alt})},
      {"name overruns into the next entry", certWith({overrun, birth, gender, address, alt})},
      {"name not UTF-8", certWith({badUtf8, birth, gender, address, alt})},
      {"empty", {}},
      {"garbage", Bytes(300, 0x5A)},
  };
  for (const auto& c : cases) EXPECT_FALSE(findCertificateItems(c.data).has_value()) << c.what;
}

TEST(CertificateItems, EveryTruncationIsHandled) {
  const Items items;
  const Bytes cert = certFor(items);
  const Bytes address = otherName(5, bytes(items.address)), after = otherName(2, bytes(items.name));
  const auto at = std::search(cert.begin(), cert.end(), address.begin(), address.end());
  ASSERT_NE(at, cert.end());
  const auto addressEnd = static_cast<std::size_t>(at - cert.begin()) + address.size();
  // The entry marked 2 follows the address directly in certFor, so its end is the address's end
  // plus its size.
  const std::size_t afterEnd = addressEnd + after.size();
  ASSERT_TRUE(findCertificateItems(cert).has_value());
  bool readable = false;
  for (std::size_t n = 0; n <= cert.size(); ++n) {
    // The span views a prefix of the certificate, so each n feeds the parser exactly n bytes with
    // nothing past them.
    auto found = findCertificateItems(std::span(cert).first(n));
    // Cut before the end of the entry after the address, some marker or value is missing; from
    // there on everything is, and a longer piece never loses it again.
    if (n <= addressEnd) {
      EXPECT_FALSE(found.has_value()) << n;
    }
    if (n >= afterEnd || readable) {
      EXPECT_TRUE(found.has_value()) << n;
    }
    // Between addressEnd and afterEnd a prefix may go either way; only the address is checked
    // whenever one parses.
    if (!found) continue;
    readable = true;
    EXPECT_EQ(found->address, items.address) << n;
  }
}

// ---- card-face file ----

struct Face {
  Bytes name = bytes("山田　太郎"), address = bytes("東京都千代田区"), birth = bytes("19800315"), gender = bytes("1");
};

Bytes item(std::uint8_t tag, const Bytes& value) {
  Bytes out{0xDF, tag};
  append(out, der(value.size()));
  append(out, value);
  return out;
}

// The items sit under an outer FF 20 header with a DER length. The filler of FF bytes, 40 by
// default, stands for file space past the items that trimming or the parser must ignore.
Bytes faceFile(const std::vector<Bytes>& items, std::size_t filler = 40) {
  Bytes content;
  for (const auto& i : items) append(content, i);
  Bytes out{0xFF, 0x20};
  append(out, der(content.size()));
  append(out, content);
  out.resize(out.size() + filler, 0xFF);
  return out;
}

Bytes faceFor(const Face& f) {
  // Tag 21 carries eight zero bytes, and tags 22 to 25 carry name, address, birth and gender.
  return faceFile({item(0x21, Bytes(8, 0)), item(0x22, f.name), item(0x23, f.address), item(0x24, f.birth),
                   item(0x25, f.gender)});
}

// The original search: value from tag + 3 up to the next tag searched for (for short values).
Bytes linearSearch(const Bytes& d, TwoByteTag from, TwoByteTag to) {
  // start assumes a one-byte length after the two tag bytes, and end is the first place the next
  // tag occurs anywhere in the data.
  std::size_t start = 0, end = 0;
  for (std::size_t i = 0; i + 1 < d.size(); ++i)
    if (d[i] == from[0] && d[i + 1] == from[1]) { start = i + 3; break; }
  for (std::size_t i = 0; i + 1 < d.size(); ++i)
    if (d[i] == to[0] && d[i + 1] == to[1]) { end = i; break; }
  // Gender is read as the single byte after its header because no DF 26 item exists to bound it.
  if (from[1] == 0x25) return Bytes{d[start]};
  return Bytes(d.begin() + static_cast<std::ptrdiff_t>(start), d.begin() + static_cast<std::ptrdiff_t>(end));
}

TEST(CardFace, ShortItemsMatchTheOriginalSearch) {
  test::LogCapture log;
  // Trimming removes the FF filler first. The parser's results must then match the tag-to-tag
  // search item by item, and the birth line must appear in the log.
  const Bytes file = trimReadData(faceFor(Face{}));
  auto face = get4Info(file);
  ASSERT_TRUE(face.has_value());
  EXPECT_EQ(face->str_name, "山田　太郎");
  EXPECT_EQ(face->str_address, "東京都千代田区");
  EXPECT_EQ(face->str_birth, "19800315");
  EXPECT_EQ(face->str_gender, "1");
  EXPECT_TRUE(log.contains("誕生日:19800315"));
  EXPECT_EQ(bytes(*face->str_name), linearSearch(file, {0xDF, 0x22}, {0xDF, 0x23}));
  EXPECT_EQ(bytes(*face->str_address), linearSearch(file, {0xDF, 0x23}, {0xDF, 0x24}));
  EXPECT_EQ(bytes(*face->str_birth), linearSearch(file, {0xDF, 0x24}, {0xDF, 0x25}));
  EXPECT_EQ(bytes(*face->str_gender), linearSearch(file, {0xDF, 0x25}, {0xDF, 0x26}));
}

TEST(CardFace, TwelveByteNameAndGenderCode) {
  Face f;
  f.name = bytes("山田太郎");  // twelve bytes: DF 22 0C
  const Bytes file = faceFor(f);
  EXPECT_EQ(get4InfoData(file, {0xDF, 0x22}, {0xDF, 0x23}), "山田太郎");
  // The gender item is written out by hand with length 01, so its value must end at that length
  // even though FF filler follows.
  const Bytes gender = faceFile({item(0x22, f.name), item(0x23, f.address), item(0x24, f.birth), Bytes{0xDF, 0x25, 0x01, 0x31}});
  EXPECT_EQ(get4InfoData(gender, {0xDF, 0x25}, {0xDF, 0x26}), "1");
}

TEST(CardFace, LongFormLengths) {
  for (std::size_t chars : {45u, 90u}) {  // 135 bytes (81 87) and 270 bytes (82 01 0E)
    Face f;
    f.address.clear();
    for (std::size_t k = 0; k < chars; ++k) append(f.address, bytes("町"));
    const Bytes file = faceFor(f);
    auto face = get4Info(file);
    ASSERT_TRUE(face.has_value()) << chars;
    EXPECT_EQ(bytes(*face->str_address), f.address);
    EXPECT_EQ(face->str_birth, "19800315");
    EXPECT_EQ(face->str_gender, "1");
    // The size counts the outer header and its content only; the 40 filler bytes are not part of
    // it.
    EXPECT_EQ(cardFaceFileSize(file), file.size() - 40);
  }
}

TEST(CardFace, DamagedFilesAreUnreadable) {
  const Face f;
  const Bytes whole = faceFor(f);
  Bytes overrun = faceFile({item(0x22, f.name), item(0x23, f.address)}, 0);
  // The address is 21 bytes, so its one-byte length sits just before it. With no filler, 0x70
  // claims 112 bytes that are not there.
  overrun[overrun.size() - f.address.size() - 1] = 0x70;  // address length past the data
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"two bytes", {0xFF, 0x20}},
      {"garbage", Bytes(256, 0xA5)},
      {"no outer header", Bytes(whole.begin() + 3, whole.end())},
      {"birth missing", faceFile({item(0x22, f.name), item(0x23, f.address), item(0x25, f.gender)})},
      {"address before name", faceFile({item(0x23, f.address), item(0x22, f.name), item(0x24, f.birth), item(0x25, f.gender)})},
      {"value overruns the data", overrun},
      {"name not UTF-8", faceFile({item(0x22, Bytes{0xFF, 0xFE}), item(0x23, f.address), item(0x24, f.birth), item(0x25, f.gender)})},
      {"empty gender", faceFile({item(0x22, f.name), item(0x23, f.address), item(0x24, f.birth), item(0x25, {})})},
  };
  for (const auto& c : cases) EXPECT_FALSE(get4Info(c.data).has_value()) << c.what;
}

TEST(CardFace, EveryTruncationIsHandled) {
  const Bytes file = faceFor(Face{});
  // Everything before the filler is the outer header and the five items.
  const std::size_t items = file.size() - 40;  // the filler after the last item is not needed
  ASSERT_TRUE(get4Info(file).has_value());
  for (std::size_t n = 0; n <= file.size(); ++n) {
    auto face = get4Info(std::span(file).first(n));
    // Readable exactly when every item is there whole.
    EXPECT_EQ(face.has_value(), n >= items) << n;
    if (!face) continue;
    EXPECT_EQ(face->str_name, "山田　太郎") << n;
    EXPECT_EQ(face->str_gender, "1") << n;
  }
}

}  // namespace
}  // namespace dodar
