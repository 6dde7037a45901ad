/*
 * Tests ReplyReader, which reads a reply body as JSON and copies text values by key into strings
 * the caller holds, along with logReply's console lines. Reads run in order and share one failure
 * state: once a read fails because the body is not a JSON object, is not UTF-8, or the key is
 * missing or not text, failed() turns true and later reads return false. A read passed false as
 * its third argument may miss its key without setting the failure.
 */
#include <gtest/gtest.h>

#include "tests/support/ScriptedTransport.h"
#include "net/Reply.h"
#include "tests/support/TestSupport.h"

namespace dodar {
namespace {

using test::toBytes;

// A body that is not usable fails at the first read, leaving both strings empty; a value read
// before a failing key is kept, as with "24".
TEST(ReplyReader, TableOfBodies) {
  struct Case {
    std::string body;
    bool failed;
    std::string result;  // working value after reading "result" then "Hash"
    std::string hash;
  };
  const std::vector<Case> cases{
      {R"({"result":"00","Hash":"abc"})", false, "00", "abc"},
      {R"({"Hash":"abc","result":"21","extra":[1,2]})", false, "21", "abc"},  // unread keys may be anything
      {R"({"result":"24"})", true, "24", ""},                                  // required key missing
      {R"({"result":24,"Hash":"abc"})", true, "", ""},                         // non-text value
      {R"({"result":"00","Hash":null})", true, "00", ""},
      {R"({"result":"00","Hash":{"a":"b"}})", true, "00", ""},
      {R"(["00","abc"])", true, "", ""},  // any top-level value parses, only an object is usable
      {R"("00")", true, "", ""},
      {"42", true, "", ""},
      {"<html>Internal Server Error</html>", true, "", ""},
      {"", true, "", ""},
      {"{\"result\":\"\xff\xfe\",\"Hash\":\"a\"}", true, "", ""},  // not UTF-8
      {"{\"result\":\"成功\",\"Hash\":\"ハッシュ\"}", false, "成功", "ハッシュ"},
  };
  for (const auto& c : cases) {
    ReplyReader reader(toBytes(c.body));
    std::string result, hash;
    reader.read("result", result);
    reader.read("Hash", hash);
    EXPECT_EQ(reader.failed(), c.failed) << c.body;
    EXPECT_EQ(result, c.result) << c.body;
    EXPECT_EQ(hash, c.hash) << c.body;
  }
}

TEST(ReplyReader, OptionalKeysAndAlternatives) {
  ReplyReader reader(toBytes(R"({"result":"x","Result":"00","EncID":"E"})"));
  std::string result, idFlag = "kept", enc;
  // readEither tries its first key before its second, and falls back to the second only when the
  // first is absent.
  EXPECT_TRUE(reader.readEither("Result", "result", result));
  EXPECT_EQ(result, "00");  // "Result" wins over "result"
  // An optional key that is absent returns false, leaves the string as it was and does not mark
  // the reader failed.
  EXPECT_FALSE(reader.read("id_flg", idFlag, false));
  EXPECT_EQ(idFlag, "kept");
  EXPECT_FALSE(reader.failed());
  EXPECT_TRUE(reader.read("EncID", enc));

  ReplyReader lower(toBytes(R"({"result":"99"})"));
  EXPECT_TRUE(lower.readEither("Result", "result", result));
  EXPECT_EQ(result, "99");
}

TEST(ReplyReader, NothingIsReadAfterTheFirstFailure) {
  ReplyReader reader(toBytes(R"({"result":"SUCCESS","error":"000"})"));
  std::string a, b;
  // The missing key fails the reader, so "result" is not read even though it is present.
  EXPECT_FALSE(reader.read("missing", a));
  EXPECT_FALSE(reader.read("result", b));
  EXPECT_EQ(b, "");
  test::LogCapture log;
  reader.logFailure();
  EXPECT_EQ(log.lines().at(0), "parse error");
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ReplyReader, ConsoleLinesOfAReplyAndOfAFailedTransfer) {
  test::LogCapture log;
  // A transferred reply gives four lines (header, status, data header and byte count, here "2
  // bytes" for "{}"); a failed transfer gives its error text, and an empty HttpReply gives
  // "unknown error".
  logReply("https://h.example/x", test::jsonReply("{}", 500));
  logReply("https://h.example/x", test::transferFailure("Connection refused"));
  logReply("https://h.example/x", HttpReply{});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "*** レスポンス ***");
  EXPECT_NE(lines[1].find("500"), std::string::npos);
  EXPECT_EQ(lines[2], "*** データ ***");
  EXPECT_EQ(lines[3], "2 bytes");
  EXPECT_EQ(lines[4], "Connection refused");
  EXPECT_EQ(lines[5], "unknown error");
}

}  // namespace
}  // namespace dodar
