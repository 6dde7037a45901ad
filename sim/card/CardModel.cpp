/*
 * Simulates the card's command handling: the constructor lays out each application's files and PIN
 * retry counters from a persona, and process() parses each short command APDU and sends SELECT,
 * VERIFY and READ BINARY to their handlers. SELECT sets the current application and file that a
 * VERIFY with P2 80 and READ BINARY then use. A successful VERIFY marks a PIN verified until the
 * next application select or powerOn. Injected faults answer before any parsing.
 */
#include "sim/card/CardModel.h"

#include <algorithm>

namespace dodar::sim {
namespace {

constexpr std::uint8_t kPublicAuthAid[] = {0xD3, 0x92, 0xF0, 0x00, 0x26, 0x01, 0x00, 0x00, 0x00, 0x01};
constexpr std::uint8_t kInputSupportAid[] = {0xD3, 0x92, 0x10, 0x00, 0x31, 0x00, 0x01, 0x01, 0x04, 0x08};

// Status word as two bytes, high byte first: 0x6A82 becomes 6A 82.
Bytes sw(std::uint16_t word) { return Bytes{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)}; }

// Appends the status word after the response data, the layout a successful read returns.
Bytes withSw(Bytes data, std::uint16_t word) {
  data.push_back(static_cast<std::uint8_t>(word >> 8));
  data.push_back(static_cast<std::uint8_t>(word & 0xFF));
  return data;
}

// Certificate files are larger than the certificates they hold; the rest is padding.
Bytes paddedCertificate(Bytes der, std::uint8_t padding) {
  // Rounds der.size() plus 0x100 up to a multiple of 0x100, never below 2048. A 1500-byte
  // certificate gives (1500+511)/256*256 = 1792, raised to 2048; 2000 bytes gives 2304. So at
  // least 0x100 padding bytes always follow the certificate.
  const std::size_t size = std::max<std::size_t>(2048, (der.size() + 0x100 + 0xFF) / 0x100 * 0x100);
  der.resize(size, padding);
  return der;
}

// One item: DF, the tag, its berLength bytes, then the value.
void appendItem(Bytes& out, std::uint8_t tag, const Bytes& value) {
  out.push_back(0xDF);
  out.push_back(tag);
  const Bytes len = berLength(value.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), value.begin(), value.end());
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Short form below 0x80 (0x45 → 45), one byte after 81 up to 0xFF (0xC8 → 81 C8), otherwise two
// bytes after 82 (0x120 → 82 01 20).
Bytes berLength(std::size_t length) {
  if (length < 0x80) return {static_cast<std::uint8_t>(length)};
  if (length < 0x100) return {0x81, static_cast<std::uint8_t>(length)};
  return {0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
}

Bytes buildCardFaceFile(const Persona& persona) {
  const Bytes name = textBytes(persona.name);
  const Bytes address = textBytes(persona.address);
  const Bytes dob = textBytes(persona.dob);
  const Bytes gender = textBytes(persona.gender);
  // Offsets of the four items from the start of the items, two bytes each; computed first with a
  // placeholder so that the DF21 item itself has its final size.
  Bytes items;
  // The placeholder's header is DF 21 08, so its eight offset bytes sit at items[3..10] and the
  // name item starts at offset 11.
  appendItem(items, 0x21, Bytes(8, 0));
  std::size_t offsets[4];
  offsets[0] = items.size();
  appendItem(items, 0x22, name);
  offsets[1] = items.size();
  appendItem(items, 0x23, address);
  offsets[2] = items.size();
  appendItem(items, 0x24, dob);
  offsets[3] = items.size();
  appendItem(items, 0x25, gender);
  // Patches the placeholder: offset i goes high byte first into items[3+2i] and items[4+2i]. With
  // a 12-byte name, the first two offsets are 11 and 26.
  for (int i = 0; i < 4; ++i) {
    items[3 + 2 * i] = static_cast<std::uint8_t>(offsets[i] >> 8);
    items[4 + 2 * i] = static_cast<std::uint8_t>(offsets[i] & 0xFF);
  }
  Bytes file{0xFF, 0x20};
  const Bytes len = berLength(items.size());
  file.insert(file.end(), len.begin(), len.end());
  file.insert(file.end(), items.begin(), items.end());
  // At least 0x220 bytes, and always at least 0x40 bytes of 0xFF filler after the items.
  const std::size_t size = std::max<std::size_t>(0x220, file.size() + 0x40);
  file.resize(size, 0xFF);
  return file;
}

CardModel::CardModel(const Persona& persona, Bytes authCertDer, Bytes signCertDer) {
  // The maximums 3, 5 and 10 are what a correct VERIFY restores; the starting counters come from
  // the persona.
  pins_[CardPin::user] = PinState{persona.user_pin, 3, persona.user_pin_tries, false};
  pins_[CardPin::sign] = PinState{persona.sign_pin, 5, persona.sign_pin_tries, false};
  pins_[CardPin::entry] = PinState{persona.combinedEntry(), 10, persona.entry_tries, false};

  // Files with readable false only serve as PIN references through pinFile; readPin makes READ
  // BINARY wait for that PIN to be verified.
  files_[{CardApp::publicAuth, 0x000A}] = File{paddedCertificate(std::move(authCertDer), persona.cert_padding), true, {}, {}};
  files_[{CardApp::publicAuth, 0x0001}] =
      File{paddedCertificate(std::move(signCertDer), persona.cert_padding), true, CardPin::sign, {}};
  files_[{CardApp::publicAuth, 0x0018}] = File{{}, false, {}, CardPin::user};
  files_[{CardApp::publicAuth, 0x001B}] = File{{}, false, {}, CardPin::sign};

  Bytes info = {0x00, 0x01, 0x00, 0x00};  // a small version record
  info.resize(0x20, 0x00);
  files_[{CardApp::inputSupport, 0x0005}] = File{info, true, {}, {}};
  files_[{CardApp::inputSupport, 0x0015}] = File{{}, false, {}, CardPin::entry};
  // The card face can be read only after the entry PIN is verified.
  files_[{CardApp::inputSupport, 0x0002}] = File{buildCardFaceFile(persona), true, CardPin::entry, {}};
}

Bytes CardModel::atr() { return {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x14}; }

// Retry counters in pins_ are left as they are.
void CardModel::powerOn() {
  app_ = CardApp::none;
  file_.reset();
  for (auto& [pin, state] : pins_) state.verified = false;
}

// Faults are checked in the order added and the first match wins; an empty prefix matches every
// command.
void CardModel::addFault(Bytes prefix, std::uint16_t word) { faults_.emplace_back(std::move(prefix), word); }

void CardModel::setFile(CardApp app, std::uint16_t fileId, Bytes content) { files_[{app, fileId}].content = std::move(content); }

int CardModel::triesLeft(CardPin pin) const { return pins_.at(pin).tries; }

void CardModel::setTriesLeft(CardPin pin, int tries) {
  PinState& state = pins_.at(pin);
  state.tries = std::clamp(tries, 0, state.maxTries);
}

CardModel::File* CardModel::currentFile() {
  if (!file_) return nullptr;
  auto it = files_.find({app_, *file_});
  return it == files_.end() ? nullptr : &it->second;
}

Bytes CardModel::process(std::span<const std::uint8_t> apdu) {
  // Counted before the fault check, so faulted and rejected commands count too.
  ++commands_;
  for (const auto& [prefix, word] : faults_)
    if (apdu.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), apdu.begin())) return sw(word);
  if (apdu.size() < 4) return sw(0x6700);
  if (apdu[0] != 0x00) return sw(0x6E00);
  const std::uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
  // Short APDU cases: header only; header + Le; header + Lc + data; header + Lc + data + Le.
  std::span<const std::uint8_t> data;
  std::optional<std::size_t> le;
  // A five-byte APDU carries only Le; Le 00 stands for 256.
  if (apdu.size() == 5) {
    le = apdu[4] == 0 ? 256 : apdu[4];
  } else if (apdu.size() > 5) {
    const std::size_t lc = apdu[4];
    // Lc 0 is refused, and the length must be exactly 5+Lc (no Le) or 6+Lc (a trailing Le). For
    // example, 00 20 00 80 04 followed by four PIN bytes is nine bytes, with no Le.
    if (lc == 0 || apdu.size() < 5 + lc || apdu.size() > 6 + lc) return sw(0x6700);
    data = apdu.subspan(5, lc);
    if (apdu.size() == 6 + lc) le = apdu[5 + lc] == 0 ? 256 : apdu[5 + lc];
  }
  switch (ins) {
    case 0xA4:
      return select(p1, data);
    case 0x20:
      // Because Lc 0 is refused above, data is empty exactly when the APDU had no Lc.
      return verify(p1, p2, data, !data.empty());
    case 0xB0:
      if (!data.empty()) return sw(0x6700);
      // Without Le it reads up to 256 bytes.
      return readBinary(p1, p2, le.value_or(256));
    default:
      return sw(0x6D00);
  }
}

Bytes CardModel::select(std::uint8_t p1, std::span<const std::uint8_t> data) {
  if (p1 == 0x04) {
    CardApp found = CardApp::none;
    // An unknown AID leaves the current application and file as they were.
    if (std::ranges::equal(data, kPublicAuthAid)) found = CardApp::publicAuth;
    if (std::ranges::equal(data, kInputSupportAid)) found = CardApp::inputSupport;
    if (found == CardApp::none) return sw(0x6A82);
    app_ = found;
    file_.reset();
    // Entering an application drops what was verified before.
    for (auto& [pin, state] : pins_) state.verified = false;
    return sw(0x9000);
  }
  if (p1 == 0x02) {
    if (data.size() != 2) return sw(0x6700);
    const std::uint16_t id = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    // File ids are looked up only within the current application, so the same id may exist in
    // both.
    if (app_ == CardApp::none || !files_.contains({app_, id})) return sw(0x6A82);
    file_ = id;
    return sw(0x9000);
  }
  return sw(0x6A86);
}

Bytes CardModel::verify(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data, bool hasData) {
  if (p1 != 0x00) return sw(0x6A86);
  std::optional<CardPin> pin;
  // P2 98 and 9B name a PIN only inside the public authentication application. P2 80 depends on
  // the selected file. Any other P2 finds no PIN.
  if (app_ == CardApp::publicAuth && p2 == 0x98) pin = CardPin::user;
  if (app_ == CardApp::publicAuth && p2 == 0x9B) pin = CardPin::sign;
  if (p2 == 0x80) {
    // Real cards also take the PIN of the selected PIN file as the "current" reference.
    if (File* f = currentFile(); f && f->pinFile) pin = f->pinFile;
  }
  if (!pin) return sw(0x6A88);
  PinState& state = pins_[*pin];
  if (!hasData) {
    // Without data VERIFY only asks for the state and never costs a try: "authentication method
    // blocked" for a locked PIN, as the card's JPKI application answers.
    if (emptyVerifyAnswer_) return sw(*emptyVerifyAnswer_);
    if (state.tries == 0) return sw(0x6983);
    if (state.verified) return sw(0x9000);
    return sw(static_cast<std::uint16_t>(0x63C0 | state.tries));
  }
  // A locked PIN is refused before the comparison, so the counter never drops below zero.
  if (state.tries == 0) return sw(0x6984);
  if (std::string(data.begin(), data.end()) == state.value) {
    state.tries = state.maxTries;
    state.verified = true;
    return sw(0x9000);
  }
  // A wrong PIN clears any earlier verification. With 3 tries left the answer is 63C2; with one
  // left it is 63C0, and the next VERIFY with data gets 6984.
  state.verified = false;
  --state.tries;
  return sw(static_cast<std::uint16_t>(0x63C0 | state.tries));
}

Bytes CardModel::readBinary(std::uint8_t p1, std::uint8_t p2, std::size_t le) {
  if (p1 & 0x80) return sw(0x6A86);  // short file identifiers are not offered
  File* f = currentFile();
  // Checks run in order: a file selected, then readable, then its read PIN verified.
  if (!f) return sw(0x6986);
  if (!f->readable) return sw(0x6981);
  if (f->readPin && !pins_[*f->readPin].verified) return sw(0x6982);
  // P1 bit 7 is clear here, so offsets run up to 0x7FFF.
  const std::size_t offset = (std::size_t{p1} << 8) | p2;
  if (offset >= f->content.size()) return sw(0x6B00);
  // The answer is cut at the file end: for a 2048-byte file, offset 0x07F0 with Le 256 returns 16
  // bytes.
  const std::size_t n = std::min(le, f->content.size() - offset);
  Bytes out(f->content.begin() + static_cast<std::ptrdiff_t>(offset),
            f->content.begin() + static_cast<std::ptrdiff_t>(offset + n));
  return withSw(std::move(out), 0x9000);
}

}  // namespace dodar::sim
