// Deciphering of the sign-in reply's values: hex text into bytes, AES-CBC with the key and the IV
// as texts, then UTF-8 or else Shift_JIS. The input is a mode byte, the key text, NUL, the IV
// text, NUL, and the rest. Mode bit 0 clear: the rest is the hex text as a reply carries it. Set:
// the rest is a plaintext this target enciphers itself (key bytes zero-padded to 16, 24 or 32, a
// 16-byte IV), and deciphering must give it back: as it is when it is UTF-8, as Shift_JIS decoded
// when it is that, and no value otherwise.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/Cipher.h"
#include "core/Hex.h"
#include "core/Text.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

namespace {

std::string_view cutAtNul(std::string_view& rest) {
  const std::size_t at = rest.find('\0');
  const std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
  return head;
}

Bytes encipher(std::string_view plain, std::string_view keyText, std::string_view iv) {
  Bytes key(keyText.begin(), keyText.end());
  key.resize(key.size() <= 16 ? 16 : key.size() <= 24 ? 24 : 32, 0);
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size() + 16);
  int n = 0;
  int last = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last) == 1;
  fuzz::require(ok, "enciphering for the round trip failed");
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool roundTrip = (data[0] & 1) != 0;
  std::string_view rest = fuzz::textOf({data + 1, size - 1});
  const std::string_view key = cutAtNul(rest);
  const std::string_view iv = cutAtNul(rest);

  fuzz::Harness harness;
  if (!roundTrip || key.size() > 32 || iv.size() != 16) {
    const auto plain = decrypt(dataFromHex(rest), key, iv);
    fuzz::require(!plain || isValidUtf8(*plain), "a deciphered value is not UTF-8");
    return 0;
  }
  const Bytes cipherText = encipher(rest, key, iv);
  const auto plain = decrypt(dataFromHex(bytesConvertToHexstring(cipherText)), key, iv);
  const std::span<const std::uint8_t> restBytes(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  if (isValidUtf8(rest)) {
    fuzz::require(plain == std::string(rest), "a UTF-8 plaintext did not come back");
  } else {
    fuzz::require(plain == decodeShiftJis(restBytes), "a plaintext that is not UTF-8 came back otherwise than as Shift_JIS");
  }
  return 0;
}
