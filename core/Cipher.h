#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Hex.h"

namespace dodar {

// AES-CBC with PKCS#7 padding, deciphering. The key text's UTF-8 bytes are zero-padded to 16, 24
// or 32 bytes; the IV text must be exactly 16 bytes. Returns the plaintext as UTF-8, else as
// Shift_JIS; no value (console "復号ERROR") when deciphering fails or the plaintext is neither.
std::optional<std::string> decrypt(std::span<const std::uint8_t> encryptedData, std::string_view key, std::string_view iv);

}  // namespace dodar
