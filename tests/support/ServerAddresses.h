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

// Endpoint paths below a server's address, as the servers publish them. Tests write these rather
// than the simulator's constants: a path that the product and the simulator got wrong alike
// still fails.
namespace endpoint {
inline constexpr const char* kCertificateAuthentication = "base/ext/CertificateAuthentication.php";
inline constexpr const char* kAuthConfirm = "base/ext/AuthConfirm.php";
inline constexpr const char* kUserIDRegistEx2 = "base/ext/UserIDRegist_ex2.php";
inline constexpr const char* kWriteUserExtension = "base/ext/WriteUserExtension.php";
inline constexpr const char* kUserIDJoin = "base/ext/UserIDJoin.php";
inline constexpr const char* kCheckRegist = "app/api/check_regist.php";
inline constexpr const char* kCheckLoginKiyaku = "app/api/checklogin_kiyaku.php";
inline constexpr const char* kCheckCohortV2 = "app/api/check_cohort_v2.php";
inline constexpr const char* kLinkCohortNo = "app/api/linkcohortno.php";
inline constexpr const char* kLinkCohortNoV2 = "app/api/linkcohortno_v2.php";
inline constexpr const char* kCheckKiyaku = "app/api/check_kiyaku.php";
inline constexpr const char* kLinkParentV2 = "app/api/link_parent_v2.php";
inline constexpr const char* kCheckUser = "vevizevad/dodar/api/check_user.php";
inline constexpr const char* kMyPage = "app/pc/mypage.php";
inline constexpr const char* kFinishPage = "app/pc/finish.php";
inline constexpr const char* kFinishLinkPage = "app/pc/finish_link.php";
}  // namespace endpoint

// The registration chain's steps by the short names its tests use.
namespace registrationSteps {
inline const std::string kRegist = endpoint::kUserIDRegistEx2;
inline const std::string kExtension = endpoint::kWriteUserExtension;
inline const std::string kJoin = endpoint::kUserIDJoin;
inline const std::string kKiyaku = endpoint::kCheckKiyaku;
inline const std::string kLink = endpoint::kLinkCohortNo;
inline const std::string kLink2 = endpoint::kLinkCohortNoV2;
inline const std::string kParent = endpoint::kLinkParentV2;
}  // namespace registrationSteps

}  // namespace dodar::test
