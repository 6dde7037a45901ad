// One card flow over a card whose answers come from the input (see FuzzCardReader.h); built once
// per flow with DODAR_FUZZ_FLOW naming it. Besides what the sanitizers see, every run must end as
// the flows promise: data handed over, or a failure value that carries a message (none only where
// a program holds the card and the flow ends silently, or the participant kept the last try) and
// whose status word and tries left agree with its kind; the flow itself shows nothing;
// handed-over data is what the flow checked it to be; and no PIN or access code reaches the
// console.
// Byte 0 of the input shapes the secrets: below E0 they are 8 + n % 32 characters the input cannot
// contain, E0 to EF empty, F0 and up absent (the confirmation read) or empty; without a secret
// every flow ends as no entry, before the card is opened. The reader takes the
// bytes after it.
#include <cstdint>
#include <string>

#include "card/CardData.h"
#include "card/CardFlows.h"
#include "core/Text.h"
#include "tests/fuzz/FuzzCardReader.h"
#include "tests/fuzz/FuzzSupport.h"

#define DODAR_FLOW_SIGN 1
#define DODAR_FLOW_USER 2
#define DODAR_FLOW_CERT 3
#define DODAR_FLOW_CONFIRMATION 4
#ifndef DODAR_FUZZ_FLOW
#error "DODAR_FUZZ_FLOW names the flow"
#endif

using namespace dodar;

namespace {

[[maybe_unused]] bool isCertificate(const Bytes& b) {
  if (b.size() < 2 || b[0] != 0x30) return false;
  const auto length = readBerLength(b, 1);
  return length && length->length <= b.size() - 1 - length->headerBytes;
}

// The failure's fields as its kind says them; the status word decided once, where it arrived.
void requireConsistent(const CardFailure& f) {
  const std::string what =
      std::string(describe(f.kind)) + " at " + f.step + ", sw " + std::to_string(f.sw) + ", tries " + std::to_string(f.triesLeft);
  switch (f.kind) {
    case CardFailureKind::wrongPin:
      fuzz::require((f.sw & 0xFFF0) == 0x63C0 && f.triesLeft == (f.sw & 0x0F), "a wrong-PIN failure disagrees with its answer",
                    what);
      break;
    case CardFailureKind::lastTryKept:
      fuzz::require(f.sw == 0x63C1 && f.triesLeft == 1 && !f.message, "a kept last try is not one try left, silently", what);
      break;
    case CardFailureKind::statusWord:
    case CardFailureKind::wrongCard:
    case CardFailureKind::pinLocked:
      fuzz::require(f.sw != 0x9000 && f.triesLeft == 0, "a status-word failure names success or tries left", what);
      break;
    default:
      fuzz::require(f.sw == 0 && f.triesLeft == 0, "a failure without a card answer names one", what);
      break;
  }
}

[[maybe_unused]] void requireText(const OptText& text, std::string_view what) {
  fuzz::require(text.has_value() && isValidUtf8(*text), "handed-over card-face text is absent or not UTF-8", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  fuzz::ByteCursor cursor(input);
  const std::uint8_t shape = cursor.byte();
  const std::size_t length = shape < 0xE0 ? 8 + shape % 32 : 0;
  [[maybe_unused]] const bool absent = shape >= 0xF0;
  const std::string pin1 = fuzz::secretFor(input, length, 1);
  const std::string pin2 = fuzz::secretFor(input, length, 2);
  const std::string pin3 = fuzz::secretFor(input, length, 3);

  fuzz::Harness harness;
  fuzz::FuzzCardReader reader(cursor);
  const ReaderList list = reader.listReaders();
  // An empty or absent secret is none: the flow ends before the card is opened.
  const bool noSecret = length == 0;
  const bool refused =
      !noSecret && list.status == CardStatus::ok && !list.readers.empty() && reader.connectStatus() == CardStatus::other;
  bool silentWhenRefused = true;
  // The participant keeps the last try: the flow ends without a message of its own.
  struct KeepLastTry final : PinConfirmation {
    bool asked = false;
    bool confirmLastTry() override {
      asked = true;
      return false;
    }
  } lastTry;

#if DODAR_FUZZ_FLOW == DODAR_FLOW_SIGN
  const auto result = authencationSign(reader, pin1, lastTry);
  if (result) {
    const auto& face = result->face;
    requireText(face.str_name, "name");
    requireText(face.str_birth, "birth");
    requireText(face.str_address, "address");
    fuzz::require(face.str_gender == "男性" || face.str_gender == "女性" || face.str_gender == "不明",
                  "the signature flow handed over a gender that is not a word", face.str_gender.value_or("(absent)"));
    fuzz::require(graphemeCount(*face.str_birth) <= 8, "the birth date is longer than eight characters", *face.str_birth);
  }
  fuzz::require(!fuzz::consoleShowsPieceOf(harness, toUpper(pin1)), "the signature PIN reached the console");
#elif DODAR_FUZZ_FLOW == DODAR_FLOW_USER
  silentWhenRefused = false;
  const auto result = authencationUser(reader, pin1, pin2, pin3, lastTry);
  if (result) {
    requireText(result->face.str_name, "name");
    requireText(result->face.str_birth, "birth");
    requireText(result->face.str_gender, "gender");
    requireText(result->face.str_address, "address");
  }
  fuzz::require(!fuzz::consoleShowsPieceOf(harness, pin2) && !fuzz::consoleShowsPieceOf(harness, pin3),
                "an access code reached the console");
#elif DODAR_FUZZ_FLOW == DODAR_FLOW_CERT
  const auto result = authencationCert(reader, pin1, lastTry);
  if (result) fuzz::require(isCertificate(result->certificate), "the flow handed over bytes that are no certificate");
#elif DODAR_FUZZ_FLOW == DODAR_FLOW_CONFIRMATION
  const auto result = readVAVUser(reader, absent ? OptText{} : OptText{pin1}, lastTry);
  if (result) fuzz::require(isCertificate(result->certificate), "the flow handed over bytes that are no certificate");
#else
#error "unknown DODAR_FUZZ_FLOW"
#endif
  fuzz::require(!fuzz::consoleShowsPieceOf(harness, pin1), "a PIN or access code reached the console");
  fuzz::require(harness.alerts().empty(), "a card flow showed a message itself",
                harness.alerts().empty() ? "" : harness.alerts().front());
  if (result) return 0;

  const CardFailure& failure = result.failure();
  requireConsistent(failure);
  const std::string told = failure.message.value_or("(silent)");
  if (noSecret) {
    fuzz::require(failure.kind == CardFailureKind::noPinEntry && failure.message.has_value(),
                  "a flow without a secret ended otherwise than as no entry, with its message", told);
  }
  if (refused) {
    fuzz::require(failure.kind == CardFailureKind::sessionRefused, "a card held by another program ended otherwise", told);
  }
  if (refused && silentWhenRefused) {
    fuzz::require(!failure.message, "a card held by another program was told as a message", told);
  } else if (lastTry.asked) {
    fuzz::require(failure.kind == CardFailureKind::lastTryKept && !failure.message,
                  "the flow ended with a message after the last try was kept", told);
  } else {
    fuzz::require(failure.message.has_value(), "the flow ended without data and without a message", describe(failure.kind));
  }
  return 0;
}
