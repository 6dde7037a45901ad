// A server reply's body through the reply reader, read the way the handlers read it: keys in
// order, one of two spellings, optional keys. After the first failure nothing more is read and
// the values read before stay as they were.
#include <cstdint>
#include <string>

#include "net/Reply.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes body(data, data + size);
  fuzz::Harness harness;
  ReplyReader reader(body);
  std::string result, userId, hash, optional;
  const bool hadResult = reader.readEither("Result", "result", result);
  const std::string resultRead = result;
  reader.read("user_id", userId);
  const bool failedBeforeHash = reader.failed();
  const bool hadHash = reader.read("Hash", hash);
  fuzz::require(!(failedBeforeHash && hadHash), "a value was read after the reader failed");
  reader.read("message", optional, /*required=*/false);
  fuzz::require(result == resultRead, "a value read earlier changed");
  fuzz::require(hadResult || reader.failed() || result.empty(), "an unread value changed");
  if (reader.failed()) {
    fuzz::require(!reader.failure().empty(), "a failure without its description");
    std::string after;
    fuzz::require(!reader.read("Result", after) && after.empty(), "a failed reader still reads");
    reader.logFailure();
  }
  return 0;
}
