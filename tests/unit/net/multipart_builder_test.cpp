/*
 * Checks that buildMultipart lays out a form-data body byte for byte, with the fixed boundary
 * `*****` and a single Content-Type header, and that it logs only the header and the body's size.
 * A part that could change the body's structure makes the whole build fail: an absent value, a
 * value containing a delimiter, or a name that could break out of its quoted parameter. The last
 * test shows that makePostRequest carries a built body into an HttpRequest unchanged.
 */
#include <gtest/gtest.h>

#include "net/MultipartBuilder.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using test::toBytes;
using test::toString;

// Each part is written as a delimiter line, then a Content-Disposition line whose parameters end
// in a semicolon, then a blank line, the value and a CRLF. The closing delimiter `--*****--` ends
// the body. The log shows the body only as a byte count, never its content.
TEST(MultipartBuilder, SingleTextPartIsByteExact) {
  test::LogCapture log;
  auto built = buildMultipart({MultipartPart::textPart("tid", "ABC")});
  ASSERT_TRUE(built);
  EXPECT_EQ(toString(built->body),
            "--*****\r\nContent-Disposition: form-data; name=\"tid\";\r\n\r\nABC\r\n--*****--\r\n");
  ASSERT_EQ(built->headers.size(), 1u);
  EXPECT_EQ(built->headers.at("Content-Type"), "multipart/form-data; charset=UTF-8; boundary=*****");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "-- header --",
                             "[\"Content-Type\": \"multipart/form-data; charset=UTF-8; boundary=*****\"]",
                             "-- body --",
                             std::to_string(built->body.size()) + " bytes",
                         }));
}

TEST(MultipartBuilder, TextAndFilePartsInOrder) {
  // The certificate bytes include CR, LF and 0xFF, so a matching body proves the file content is
  // copied raw, with no escaping. The empty api_key also shows that an empty value still gets its
  // own empty line.
  const Bytes cert{0x30, 0x82, 0x00, 0x0D, 0x0A, 0xFF, 0x0D};
  auto built = buildMultipart({MultipartPart::textPart("system_cd", "5919"), MultipartPart::textPart("api_key", ""),
                               MultipartPart::filePart("certfile", cert)});
  ASSERT_TRUE(built);
  std::string expected =
      "--*****\r\nContent-Disposition: form-data; name=\"system_cd\";\r\n\r\n5919\r\n"
      "--*****\r\nContent-Disposition: form-data; name=\"api_key\";\r\n\r\n\r\n"
      "--*****\r\nContent-Disposition: form-data; name=\"certfile\"; filename=cert.txt\r\n\r\n";
  expected.append(cert.begin(), cert.end());
  expected += "\r\n--*****--\r\n";
  EXPECT_EQ(toString(built->body), expected);
}

TEST(MultipartBuilder, JapaneseTextIsUtf8) {
  auto built = buildMultipart({MultipartPart::textPart("name", "山田　太郎")});
  ASSERT_TRUE(built);
  auto fields = test::readMultipart(built->body);
  ASSERT_TRUE(fields);
  // The value is compared as UTF-8 bytes, the ideographic space included, so no transcoding or
  // space normalisation takes place.
  EXPECT_EQ((*fields)[0].value, "\xE5\xB1\xB1\xE7\x94\xB0\xE3\x80\x80\xE5\xA4\xAA\xE9\x83\x8E");
}

// An empty part list is still a valid body.
TEST(MultipartBuilder, NoPartsGivesOnlyTheClosingDelimiter) {
  auto built = buildMultipart({});
  ASSERT_TRUE(built);
  EXPECT_EQ(toString(built->body), "--*****--\r\n");
}

TEST(MultipartBuilder, RefusesAbsentValuesAndInjectedDelimiters) {
  struct Case {
    const char* what;
    MultipartPart part;
  };
  const std::vector<Case> cases{
      {"absent text", MultipartPart::textPart("tid", std::nullopt)},
      {"absent file", MultipartPart::filePart("certfile", std::nullopt)},
      {"delimiter line in text", MultipartPart::textPart("tid", "x\r\n--*****\r\nContent-Disposition: form-data; name=\"a\";")},
      {"closing delimiter in text", MultipartPart::textPart("tid", "--*****--")},
      {"delimiter in file", MultipartPart::filePart("certfile", toBytes("\x01\r\n--*****\r\n"))},
  };
  // Each bad part follows a valid one, so the check covers the whole request, not just the first
  // part. A refusal logs "request not sent" and never logs a header dump.
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_FALSE(buildMultipart({MultipartPart::textPart("system_cd", "5919"), c.part})) << c.what;
    EXPECT_TRUE(log.containsText("request not sent")) << c.what;
    EXPECT_FALSE(log.contains("-- header --")) << c.what;
  }
  // Asterisks and dashes that do not form the delimiter are ordinary text.
  EXPECT_TRUE(buildMultipart({MultipartPart::textPart("tid", "*****-*****--**")}));
}

// A part name sits inside a quoted header parameter: a quote, a backslash or a control character
// would end it early or start a new header line or part. An empty name is no form field at all.
TEST(MultipartBuilder, RefusesNamesThatWouldChangeTheBody) {
  const std::vector<std::string> names{
      "", "a\"b", "tid\";\r\n\r\nx", "a\rb", "a\nb", "a\\b", std::string("a\0b", 3), "a\tb", "a\x7F", "--*****",
  };
  // Every name is tried both as a text part and as a file part, because both build the same quoted
  // name parameter.
  for (const auto& name : names) {
    for (const bool file : {false, true}) {
      test::LogCapture log;
      const auto part = file ? MultipartPart::filePart(name, toBytes("x")) : MultipartPart::textPart(name, "x");
      EXPECT_FALSE(buildMultipart({MultipartPart::textPart("system_cd", "5919"), part})) << name;
      EXPECT_TRUE(log.containsText("request not sent")) << name;
      EXPECT_FALSE(log.contains("-- header --")) << name;
    }
  }
  // Names of any other text are ordinary.
  EXPECT_TRUE(buildMultipart({MultipartPart::textPart("commonNameKana", "x"), MultipartPart::textPart("氏名 1;=", "y")}));
}

TEST(MultipartBuilder, PostRequestCarriesHeaderBodyAndTimeout) {
  auto built = buildMultipart({MultipartPart::textPart("tid", "1")});
  ASSERT_TRUE(built);
  // The request carries the URL and the timeout as given, the built headers as a list holding only
  // Content-Type, and the built body byte for byte.
  const HttpRequest request = makePostRequest("https://h.example/app/api/check_regist.php", *built, std::chrono::seconds(10));
  EXPECT_EQ(request.url, "https://h.example/app/api/check_regist.php");
  EXPECT_EQ(request.timeout, std::chrono::seconds(10));
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "Content-Type");
  EXPECT_EQ(request.body, built->body);
}

}  // namespace
}  // namespace dodar
