#pragma once
// Reading of the participant information documents (the deciphered "personalinfo" and
// "extentinfo" XML) into the participant and linked-person values of a sign-in attempt, with the
// element rules of the sign-in screen's XML delegate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/SessionState.h"

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming): the delegate's own names.
struct XmlDelegateState {
  std::string check_element;  // element most recently started; end tags do not clear it
  std::int64_t isext = 0;     // 1 inside a linked person's block
  std::int64_t throwflg = 0;  // 1 when that block is the participant themself
  OptInt xmlcount{0};         // extension texts seen in the current block
  std::int64_t isextent = 0;  // 1 once the first document has ended; never reset
};
// NOLINTEND(readability-identifier-naming)

struct XmlDocumentOutcome {
  bool ended = false;                // the document was read to its end ("XMLチェック終了")
  std::optional<std::string> error;  // the parser's message ("エラー:" + message was logged)
};

// Runs one document through the delegate, writing the attempt's values as it goes (the linked
// persons' lists are appended to those the attempt started with). The state carries over from one
// document to the next, as the delegate's members do.
XmlDocumentOutcome parseParticipantDocument(std::string_view xml, XmlDelegateState& state, SessionValues& values);

}  // namespace dodar
