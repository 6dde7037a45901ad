#pragma once
// Where the requests go and the keys they carry, written out independently of the product so that
// a wrong address, path or key in the product fails the tests. Host names are deployment values
// (set when configuring); everything around them is written here. The session's ENV starts at 0,
// so the production addresses apply unless a test switches.
#include <string>

#include "core/Deployment.h"

namespace dodar::test {

inline const std::string kSystemCd = "5919";
inline const std::string kApiKey = "Qm7RvT2xLp9WcN4kHs8D";
inline const std::string kEncKey = "Z3pXw8KfR2tYb6Lq";

inline std::string rurezBase() { return std::string("https://") + deployment::kVemraHost + "/"; }
inline std::string dodarBase() { return std::string("https://") + deployment::kNorlHost + "/"; }
inline std::string boshiBase() { return std::string("https://") + deployment::kBoshiHost + "/vevizevad/dodar/"; }

}  // namespace dodar::test
