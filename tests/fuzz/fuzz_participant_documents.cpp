// The participant documents (deciphered "personalinfo", then "extentinfo") through the SAX
// delegate, with the state and the attempt's values carried from the first document into the
// second as the sign-in does. The input is the first document, a NUL byte, and the second; the
// participant's own identifier is VR1000000001, so the fuzzer can reach the block that is the
// participant themself.
#include <cstdint>
#include <string_view>

#include "core/SessionState.h"
#include "core/Text.h"
#include "net/ParticipantDocuments.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace dodar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::textOf({data, size});
  const std::size_t cut = input.find('\0');
  const std::string_view personal = input.substr(0, cut);
  const std::string_view extent = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  fuzz::Harness harness;
  SessionValues v;
  v.VEMRAID = "VR1000000001";
  XmlDelegateState state;
  const XmlDocumentOutcome first = parseParticipantDocument(personal, state, v);
  fuzz::require(!(first.ended && first.error), "a document both ended and failed");
  if (first.ended) {
    state.isextent = 1;
    const XmlDocumentOutcome second = parseParticipantDocument(extent, state, v);
    fuzz::require(!(second.ended && second.error), "a document both ended and failed");
  }
  // What the documents wrote goes into the participant's page address and the screens as text.
  for (const OptText* value : {&v.MYNAME, &v.MYGENDER, &v.SELFCNO, &v.LINKID, &v.LINKNO, &v.LINKNAME, &v.LINKGENDER}) {
    fuzz::require(!*value || isValidUtf8(**value), "a participant value is not UTF-8");
  }
  return 0;
}
