// Building requests and reading replies and the participant documents: all of it runs on the
// HTTP worker between two network round trips, so it must stay far below a millisecond.
#include <benchmark/benchmark.h>

#include "core/Log.h"
#include "net/MultipartBuilder.h"
#include "net/ParticipantDocuments.h"
#include "net/ParticipantPage.h"
#include "net/Reply.h"

namespace {

using namespace dodar;

// The console is not what is measured.
struct QuietConsole {
  // Installs a sink that drops every log line, and nothing here restores the previous sink.
  QuietConsole() { setLogSink([](std::string_view) {}); }
};

// Builds n extentuser blocks whose id, name and number carry the index as a suffix, so every entry
// differs: n=2 gives suffixes 0 and 1.
std::string linkedPersons(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    out += "  <extentuser>\n    <userid>V-KID" + k + "</userid>\n    <commonName>山田 一郎" + k +
           "</commonName>\n    <gender>1</gender>\n    <extension>C20" + k +
           "</extension>\n    <extension>x</extension>\n    <customid>c</customid>\n  </extentuser>\n";
  }
  return out;
}

// Times one multipart body made of two text parts and a file part of range(0) bytes, all 0x30, at
// 1500 and at 4096 bytes.
void BM_BuildUploadRequest(benchmark::State& state) {
  const Bytes cert(static_cast<std::size_t>(state.range(0)), 0x30);
  for (auto _ : state) {
    auto built = buildMultipart({MultipartPart::textPart("system_cd", "5919"),
                                 MultipartPart::textPart("api_key", "Qm9IjV0hEa0WtS0sUn5L"),
                                 MultipartPart::filePart("certfile", cert)});
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_BuildUploadRequest)->Arg(1500)->Arg(4096);

// The reply is a little over 8 KiB: two 4096-character fields, a 64-character id and a
// 16-character IV. Each iteration reads it field by field with a fresh reader.
void BM_ReadConfirmationReply(benchmark::State& state) {
  const std::string hex(4096, 'A');
  const std::string body = R"({"Result":"00","EncID":")" + hex.substr(0, 64) + R"(","extentinfo":")" + hex +
                           R"(","personalinfo":")" + hex + R"(","IV":"0123456789abcdef"})";
  const Bytes bytes(body.begin(), body.end());
  for (auto _ : state) {
    ReplyReader reader(bytes);
    std::string result, enc, ext, per, iv;
    reader.readEither("Result", "result", result);
    reader.read("EncID", enc);
    reader.read("extentinfo", ext);
    reader.read("personalinfo", per);
    reader.read("IV", iv);
    benchmark::DoNotOptimize(per);
  }
}
BENCHMARK(BM_ReadConfirmationReply);

// The personal document holds one own entry plus range(0) linked entries, and the extent document
// holds the same linked entries. Both parses share one values object. The second parse runs with
// isextent set to 1, and each iteration starts from fresh state.
void BM_ParseParticipantDocuments(benchmark::State& state) {
  const std::string personal =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userinfo>\n  <user>\n    <userid>V-SELF</userid>\n"
      "    <commonName>山田 花子</commonName>\n    <gender>2</gender>\n    <extension>C100</extension>\n"
      "    <customid>x</customid>\n  </user>\n" +
      linkedPersons(static_cast<int>(state.range(0))) + "</userinfo>\n";
  const std::string extent = "<?xml version=\"1.0\"?>\n<extentinfo>\n" +
                             linkedPersons(static_cast<int>(state.range(0))) + "</extentinfo>\n";
  for (auto _ : state) {
    SessionValues values;
    XmlDelegateState xml;
    benchmark::DoNotOptimize(parseParticipantDocument(personal, xml, values));
    xml.isextent = 1;
    benchmark::DoNotOptimize(parseParticipantDocument(extent, xml, values));
  }
}
BENCHMARK(BM_ParseParticipantDocuments)->Arg(1)->Arg(10);

// Session values for one person with two linked persons, given as comma-separated lists in
// matching order. Each iteration takes the current time stamps, builds the page address and
// percent-encodes its query.
void BM_ParticipantPageAddress(benchmark::State& state) {
  Common common;
  SessionValues s;
  s.HASH = std::string(64, 'h');
  s.VEMRAID = "V-SELF";
  s.MYNAME = "山田 花子";
  s.LINKID = "V-KID0,V-KID1";
  s.LINKNAME = "山田 一郎,山田 二郎";
  s.SELFCNO = "C100";
  s.LINKNO = "C200,C201";
  s.BOSHILINKFLG = 1;
  for (auto _ : state) {
    const auto stamps = pageStamps(std::chrono::system_clock::now());
    auto address = participantPageAddress(common, s, "1", stamps);
    benchmark::DoNotOptimize(percentEncodeUrlQuery(*address));
  }
}
BENCHMARK(BM_ParticipantPageAddress);

}  // namespace

int main(int argc, char** argv) {
  // The silent sink is installed before Initialize, so no benchmark writes to the console.
  QuietConsole quiet;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
