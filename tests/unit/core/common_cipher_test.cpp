/*
 * Checks the shared helpers: hex conversion in both directions, deciphering with decrypt, and the
 * addresses and fixed values held by Common. The local encrypt builds ciphertext through the
 * library's EVP interface, so each decrypt case is a round trip of known plaintext under a chosen
 * key, IV and cipher. LogCapture records the log lines that decrypt and setEnvflg write, so the
 * tests can check which lines appeared. The Common tests run in a fixture derived from
 * ServicesFixture.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/Common.h"
#include "core/Deployment.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

// Encrypts in CBC mode, AES-128 unless another cipher is passed. The IV is read straight from
// iv.data(), so callers give 16 bytes, the IV length of every AES cipher used here.
Bytes encrypt(const Bytes& plain, const std::string& key, const std::string& iv, const EVP_CIPHER* cipher = EVP_aes_128_cbc()) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // CBC padding adds at most one 16-byte block, so 32 spare bytes always suffice. The vector is
  // cut to n + f at the end.
  Bytes out(plain.size() + 32);
  int n = 0;
  int f = 0;
  Bytes k(key.begin(), key.end());
  // resize truncates a longer key and zero-fills a shorter one to the cipher's key length: 16, 24
  // or 32 bytes for AES-128, 192 or 256.
  k.resize(static_cast<std::size_t>(EVP_CIPHER_key_length(cipher)), 0);
  EVP_EncryptInit_ex(ctx, cipher, nullptr, k.data(), reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  // Final writes the last padded block after the n bytes Update produced. For the 2-byte "xy", n
  // is 0 and f is 16, giving one block.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + f));
  return out;
}

const std::string kKey = "Z3pXw8KfR2tYb6Lq";
const std::string kIv = "0123456789abcdef";

// dataFromHex accepts both letter cases and pads an odd-length string with a low zero nibble
// ("ABC" gives AB C0). bytesConvertToHexstring writes upper-case pairs. The 256-byte loop checks
// that every byte value survives the round trip.
TEST(Hex, Conversions) {
  EXPECT_EQ(dataFromHex("0a1B"), (Bytes{0x0A, 0x1B}));
  EXPECT_EQ(dataFromHex("ABC"), (Bytes{0xAB, 0xC0}));
  EXPECT_EQ(dataFromHex(""), Bytes{});
  EXPECT_EQ(bytesConvertToHexstring(Bytes{0x00, 0xAB, 0x0F}), "00AB0F");
  EXPECT_EQ(bytesConvertToHexstring(Bytes{}), "");
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(dataFromHex(bytesConvertToHexstring(all)), all);
}

TEST(Hex, NonHexTextIsRejectedWhole) {
  // Each string holds a character outside 0-9, a-f and A-F: a letter past f, a space, a newline,
  // multi-byte characters, or the x of a 0x prefix. The whole result must be empty, never a
  // partial decoding.
  for (std::string bad : {"0g", "zz", "12 34", "ab\n", "山田", "0x12"}) EXPECT_TRUE(dataFromHex(bad).empty()) << bad;
  EXPECT_FALSE(hexNibble(U'G').has_value());
  EXPECT_EQ(hexNibble(U'f'), 15);
}

// Plain ASCII, UTF-8, a pair valid only as Shift_JIS (expected back as the UTF-8 character) and an
// empty plaintext, which still encrypts to one padded block and must decode to an empty string
// rather than to no value.
TEST(Decrypt, PlaintextDecodings) {
  test::LogCapture log;
  struct Case {
    Bytes plain;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {Bytes{'a', 'b', 'c'}, "abc"},
      {Bytes{0xE5, 0xB1, 0xB1}, "山"},
      {Bytes{0x93, 0xFA}, "日"},  // Shift_JIS only
      {Bytes{}, ""},
      {Bytes{'n', 'o', 't', ' ', 'a', ' ', 'v', 'a', 'l', 'i', 'd', ' ', 'C', 'o', 'd', 'e'}, "not a valid Code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt(encrypt(c.plain, kKey, kIv), kKey, kIv), c.expected);
  }
  EXPECT_TRUE(log.contains("復号OK"));
}

// Bytes that are text in neither encoding are a failed deciphering, never a value that could be
// taken for an identifier or a document.
TEST(Decrypt, PlaintextInNeitherEncodingIsAFailure) {
  // 0x81 is a stray continuation byte in UTF-8 and an unfinished lead byte in Shift_JIS. After it,
  // 0x20 is no valid trail byte. 0x93 alone is likewise an unfinished pair. A fresh LogCapture per
  // case keeps one case's lines from satisfying another's check.
  for (const Bytes& plain : {Bytes{0x81}, Bytes{'V', '1', 0x81, 0x20}, Bytes{0x93}}) {
    test::LogCapture log;
    EXPECT_EQ(decrypt(encrypt(plain, kKey, kIv), kKey, kIv), std::nullopt) << bytesConvertToHexstring(plain);
    EXPECT_TRUE(log.contains("復号ERROR")) << log.joined();
    EXPECT_FALSE(log.contains("復号OK")) << log.joined();
  }
}

TEST(Decrypt, FailuresGiveNoValue) {
  test::LogCapture log;
  const Bytes good = encrypt(Bytes{'x', 'y'}, kKey, kIv);
  // Removing one byte leaves 15 bytes, not a whole 16-byte block.
  EXPECT_FALSE(decrypt(Bytes(good.begin(), good.end() - 1), kKey, kIv));            // not a block multiple
  // A wrong key can by chance pass the padding check and give some text, so the only demand is
  // that it never gives back "xy".
  EXPECT_FALSE(decrypt(good, "wrong-key-123456", kIv).has_value() &&
               decrypt(good, "wrong-key-123456", kIv) == std::string("xy"));       // wrong key: never the text
  // The IV must be exactly 16 bytes: "short" and the 17-byte string below both fail.
  EXPECT_FALSE(decrypt(good, kKey, "short"));                                        // IV not 16 bytes
  EXPECT_FALSE(decrypt(good, kKey, "0123456789abcdef0"));
  // 33 bytes is longer than the largest AES key of 32.
  EXPECT_FALSE(decrypt(good, std::string(33, 'k'), kIv));                             // key too long
  EXPECT_FALSE(decrypt(Bytes{}, kKey, kIv));                                          // nothing to decipher
  EXPECT_TRUE(log.contains("復号ERROR"));
  // Arbitrary lengths never crash.
  for (std::size_t n = 0; n < 70; ++n) (void)decrypt(Bytes(n, 0x5A), kKey, kIv);
}

// The key's length chooses the cipher: 16 bytes AES-128, 24 AES-192, 32 AES-256.
TEST(Decrypt, KeyLengthChoosesTheCipher) {
  struct Case {
    std::string key;
    const EVP_CIPHER* cipher;
  };
  const std::vector<Case> cases{
      {std::string(16, 'k'), EVP_aes_128_cbc()},
      {std::string(24, 'k'), EVP_aes_192_cbc()},
      {std::string(32, 'k'), EVP_aes_256_cbc()},
  };
  // Every case uses the same kIv and only changes key length and cipher, so decrypt must derive
  // the cipher from the key length alone for each round trip to give "ok".
  for (const auto& c : cases) EXPECT_EQ(decrypt(encrypt(Bytes{'o', 'k'}, c.key, kIv, c.cipher), c.key, kIv), "ok") << c.key.size();
}

TEST(Decrypt, ShortKeysArePaddedWithZeros) {
  // "abc" padded to 16 bytes is the same key as "abc" followed by 13 zero bytes.
  const Bytes c = encrypt(Bytes{'o', 'k'}, "abc", kIv);
  // decrypt must zero-pad the 3-byte key to 16 bytes as encrypt does, or this round trip fails.
  EXPECT_EQ(decrypt(c, "abc", kIv), "ok");
}

class CommonTest : public test::ServicesFixture {};

// With flag 0 the Rurez base is the host over https, and with flag 1 it gains port 8443 while the
// Dodar base changes. The Boshi base and the relative certificate path stay fixed. Setting 0 again
// restores the first Rurez base, and setEnvflg logs the value it is given.
TEST_F(CommonTest, EnvironmentSelectsBaseAddresses) {
  Common common;
  const std::string prodRurez = common.getRurezUrl();
  EXPECT_EQ(prodRurez, std::string("https://") + deployment::kVemraHost + "/");
  // The certificate path is relative, so base plus path gives exactly one slash.
  EXPECT_EQ(prodRurez + common.getCertAuthUrl(),
            std::string("https://") + deployment::kVemraHost + "/base/ext/CertificateAuthentication.php");
  const std::string prodDodar = common.getDodarUrl();
  const std::string boshi = common.getBoshiUrl();
  EXPECT_EQ(boshi, std::string("https://") + deployment::kBoshiHost + "/vevizevad/dodar/");

  test::LogCapture log;
  common.setEnvflg(1);
  EXPECT_TRUE(log.contains("セット本番フラグ:1"));
  EXPECT_EQ(common.getEnvflg(), 1);
  EXPECT_EQ(common.getRurezUrl(), std::string("https://") + deployment::kVemraHost + ":8443/");
  EXPECT_NE(common.getDodarUrl(), prodDodar);
  EXPECT_EQ(common.getBoshiUrl(), boshi);
  EXPECT_EQ(common.getCertAuthUrl(), "base/ext/CertificateAuthentication.php");
  common.setEnvflg(0);
  EXPECT_EQ(common.getRurezUrl(), prodRurez);
}

TEST_F(CommonTest, FixedValues) {
  Common common;
  // Only flag 1 selects the existing-user address; 0, 2 and -1 all get the new-user one.
  EXPECT_EQ(common.getAddFuncVideURL(1), common.ADDFUNCVIDEO_EXTUSER_URL);
  for (int flg : {0, 2, -1}) EXPECT_EQ(common.getAddFuncVideURL(flg), common.ADDFUNCVIDEO_NEWUSER_URL);
  EXPECT_EQ(common.getPinBackFlg(), 0);
  common.setPinBackflg(3);
  EXPECT_EQ(common.getPinBackFlg(), 3);
  // 16 bytes is the AES-128 key length.
  EXPECT_EQ(common.getEnckey().size(), 16U);
  EXPECT_EQ(common.getSystemCD(), "5919");
  // Bases end in '/' and paths below never start with one, so joining them never doubles or drops
  // a slash.
  for (const auto& base : {common.getRurezUrl(), common.getDodarUrl(), common.getBoshiUrl()}) EXPECT_EQ(base.back(), '/');
  for (const auto& path : {common.getAuthConfirmUrl(), common.getCheckRegistNoURL(), common.getCheckRegistBoshiUserURL(),
                           common.getCheckKiyakuloginURL(), common.getUserUrlex2Url(), common.getLinkParentURL()})
    EXPECT_NE(path.front(), '/');
}

}  // namespace
}  // namespace dodar
