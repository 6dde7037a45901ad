/*
 * Deciphers AES-CBC data with OpenSSL's EVP interface, then accepts the plaintext only if it
 * decodes as UTF-8 or else as Shift_JIS. decipher does the cryptography and returns raw bytes;
 * decrypt adds the text check and the console lines; Common::decrypt forwards to decrypt.
 */
#include "core/Cipher.h"

#include <openssl/evp.h>

#include <memory>

#include "core/CHandle.h"
#include "core/Common.h"
#include "core/Log.h"
#include "core/Text.h"

namespace dodar {
namespace {

using CipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// The key length picks the AES variant; any other length gives no cipher, and decipher then
// returns no value.
const EVP_CIPHER* cipherForKeyLength(std::size_t keyLength) {
  switch (keyLength) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

std::optional<Bytes> decipher(std::span<const std::uint8_t> data, std::string_view keyText, std::string_view ivText) {
  // Keys over 32 bytes are refused rather than cut; the IV is used as given, so it must be one
  // 16-byte block.
  if (keyText.size() > 32 || ivText.size() != 16) return std::nullopt;
  Bytes key(keyText.begin(), keyText.end());
  // Rounds the length up to the next AES size with zero bytes: a 10-byte key becomes 16 bytes, a
  // 20-byte key 24, a 30-byte key 32.
  key.resize(key.size() <= 16 ? 16 : key.size() <= 24 ? 24 : 32, 0);
  const EVP_CIPHER* cipher = cipherForKeyLength(key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), reinterpret_cast<const unsigned char*>(ivText.data())) != 1)
    return std::nullopt;
  // One spare block beyond the input leaves room for what EVP_DecryptFinal_ex writes after
  // EVP_DecryptUpdate.
  Bytes plain(data.size() + 16);
  int written = 0;
  int finalWritten = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &written, data.data(), static_cast<int>(data.size())) != 1) return std::nullopt;
  // Fails on wrong padding, which is how a wrong key or IV usually shows.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &finalWritten) != 1) return std::nullopt;
  // Trims the spare room: the plaintext is what Update and Final wrote together, the padding
  // already removed.
  plain.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
  return plain;
}

}  // namespace

std::optional<std::string> decrypt(std::span<const std::uint8_t> encryptedData, std::string_view key, std::string_view iv) {
  const auto plain = decipher(encryptedData, key, iv);
  if (!plain) {
    logLine("復号ERROR");
    return std::nullopt;
  }
  // Bytes that are text in neither encoding are no value: passed on as a made-up text they would
  // be sent to the servers as the participant's identifier.
  auto text = decodeUtf8(*plain);
  // UTF-8 is tried first, so bytes valid in both encodings are read as UTF-8.
  if (!text) text = decodeShiftJis(*plain);
  if (!text) {
    log(std::to_string(plain->size()), " bytes, neither UTF-8 nor Shift_JIS");
    logLine("復号ERROR");
    return std::nullopt;
  }
  logLine("復号OK");
  log(std::to_string(plain->size()), " bytes");
  logLine(*text);
  return text;
}

std::optional<std::string> Common::decrypt(std::span<const std::uint8_t> encryptedData, std::string_view key,
                                           std::string_view iv) const {
  return dodar::decrypt(encryptedData, key, iv);
}

}  // namespace dodar
