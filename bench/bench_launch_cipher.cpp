// Launch-URL handling and reply deciphering: both run once or a few times per sign-in, so they
// must stay far below a millisecond.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/Cipher.h"
#include "core/Hex.h"
#include "core/LaunchUrl.h"
#include "core/Log.h"

namespace {

const std::string kUrl =
    "dodarregist://authflg=7&key4=1234&myname=%E5%B1%B1%E7%94%B0%20%E5%A4%AA%E9%83%8E&cohort_no=VAV000123"
    "&cid=u1,u2&chdname=a,b&chdcohort_no=VAV1,VAV2?tid=T0001";

void BM_LaunchUrl(benchmark::State& state) {
  dodar::setLogSink({});
  for (auto _ : state) dodar::handleOpenUrls({kUrl});
}
BENCHMARK(BM_LaunchUrl);

// A launch URL made of "://" runs, up to what the single-instance socket accepts (4 MiB): the
// rewrite stays linear in the length.
void BM_RewriteSchemeSeparatorRun(benchmark::State& state) {
  std::string url = "dodarregist";
  while (url.size() < static_cast<std::size_t>(state.range(0))) url += "://";
  for (auto _ : state) benchmark::DoNotOptimize(dodar::rewriteLaunchUrl(url));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(url.size()));
}
BENCHMARK(BM_RewriteSchemeSeparatorRun)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> encrypt(const std::string& plain, const std::string& key, const std::string& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(plain.size() + 32);
  int n = 0;
  int f = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + f));
  return out;
}

void BM_Decrypt(benchmark::State& state) {
  std::string xml = "<?xml version=\"1.0\"?><root>";
  for (int i = 0; i < state.range(0); ++i) xml += "<user><userid>U</userid><commonName>山田 太郎</commonName></user>";
  xml += "</root>";
  const std::string hex = dodar::bytesConvertToHexstring(encrypt(xml, "Z3pXw8KfR2tYb6Lq", "0123456789abcdef"));
  for (auto _ : state) {
    auto bytes = dodar::dataFromHex(hex);
    benchmark::DoNotOptimize(dodar::decrypt(bytes, "Z3pXw8KfR2tYb6Lq", "0123456789abcdef"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_Decrypt)->Arg(1)->Arg(20);

}  // namespace

int main(int argc, char** argv) {
  // The console is part of the work being measured, but not the terminal it lands in.
  if (!freopen("/dev/null", "w", stderr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
