// The launch URL, which any web page can hand over: the browser-like encoding, the rewriting, the
// query parser, the console masking, and the rule that no PIN or access code reaches the console.
// The first 0xFF byte of the input stands for a secret the input cannot contain (0xFF is no use in
// a URL otherwise: it percent-encodes to an escape that is not UTF-8). Wherever the parser puts a
// piece of that secret into a PIN or an access code, no console line may show the piece.
#include <array>
#include <cstdint>
#include <string>

#include "core/LaunchUrl.h"
#include "core/SessionState.h"
#include "core/Text.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

namespace {

constexpr std::size_t kWindow = 8;

bool isUrlText(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && kAllowed.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::string secret = fuzz::secretFor(input, 16);
  std::string url(fuzz::textOf(input));
  if (const auto at = url.find('\xFF'); at != std::string::npos) url.replace(at, 1, secret);

  const std::string encoded = encodeLaunchUrl(url);
  fuzz::require(isUrlText(encoded), "the encoded launch URL holds a character outside the URL set", encoded);
  fuzz::require(encodeLaunchUrl(encoded) == encoded, "encoding the encoded launch URL changes it", encoded);
  if (const auto items = queryItemsOf(rewriteLaunchUrl(encoded))) {
    for (const auto& item : *items) {
      fuzz::require(isValidUtf8(item.name) && (!item.value || isValidUtf8(*item.value)),
                    "a query item is not UTF-8 after decoding");
    }
  }

  fuzz::Harness harness;
  handleOpenUrls({url});
  const SessionValues v = SessionState::shared().snapshot();
  const std::array<std::string, 6> secrets{v.USER_PIN, v.SIGN_PIN, v.BIRTH_CODE, v.DUE_CODE, v.SEC_CODE, v.KEY.value_or("")};
  for (std::size_t i = 0; i + kWindow <= secret.size(); ++i) {
    const std::string_view piece = std::string_view(secret).substr(i, kWindow);
    bool inSecret = false;
    for (const auto& s : secrets) inSecret = inSecret || s.find(piece) != std::string::npos;
    if (inSecret && harness.consoleContains(piece)) {
      std::string console;
      for (const auto& line : harness.lines()) console += line + "\n";
      fuzz::fail("a PIN or access code reached the console", "piece " + std::string(piece) + " in\n" + console);
    }
  }
  return 0;
}
