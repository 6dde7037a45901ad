/*
 * Builds the constant server base addresses from the deployment hosts and serves every configured
 * value through a getter. Base and page addresses that exist in production and development forms
 * are chosen per call from the ENV value in the shared session state, which setEnvflg writes, so a
 * change takes effect on the next getter call. The PIN back flag lives in the same session state.
 * The hex and decrypt helpers forward to their free functions.
 */
#include "core/Common.h"

#include "core/Deployment.h"
#include "core/Log.h"
#include "core/SessionState.h"

namespace dodar {
namespace {

// Joins the scheme, the host, an optional ":" and port, and a closing "/": host h with port 8443
// gives the scheme prefix, "h:8443" and "/". Without a port the default HTTPS port is used.
std::string https(std::string_view host, std::string_view port = {}) {
  std::string out = "https://";
  out += host;
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  out += '/';
  return out;
}

}  // namespace

// Every address held as a member is built here once; the endpoint paths come from the header's
// member initialisers and are joined to a base by the callers.
Common::Common()
    : VEMRAURL(https(deployment::kVemraHost)),
      VEMRAURL_DEV(https(deployment::kVemraHost, "8443")),
      NORLAURL(https(deployment::kNorlHost)),
      NORLAURL_DEV(https(deployment::kNorlDevHost)),
      BOSHIURL(https(deployment::kBoshiHost) + "vevizevad/dodar/"),
      GETKIYAKUURL(https(deployment::kNorlHost) + "app/kiyaku_2_0/kiyaku_policy.html"),
      MYPAGEURL(https(deployment::kNorlHost) + "app/sp/index7.php"),
      HEALTHPAGEURL(https(deployment::kNorlHost) + "app/sp/health7.php"),
      MYPAGEURL_DEV(https(deployment::kNorlDevHost) + "app/sp/index5.php"),
      HEALTHPAGEURL_DEV(https(deployment::kNorlDevHost) + "app/sp/health5.php"),
      HELPPAGEURL(https(deployment::kHelpHost) + "app_design/help.html"),
      BOSHIPAGEURL(https(deployment::kBoshiHost) + "vevizevad/dodar/entry.php"),
      INFO1URL(https(deployment::kNorlHost) + "app/sp/info1.php"),
      INFO1URL_DEV(https(deployment::kNorlDevHost) + "app/sp/info1.php"),
      INFO2URL(https(deployment::kNorlHost) + "app/sp/info2.php"),
      INFO2URL_DEV(https(deployment::kNorlDevHost) + "app/sp/info2.php"),
      ADDFUNCVIDEO_NEWUSER_URL(deployment::kVideoNewUserUrl),
      ADDFUNCVIDEO_EXTUSER_URL(deployment::kVideoExtUserUrl) {}

// Only an ENV value of exactly 0 counts as production; 1, 2 or a negative value all select the
// development addresses.
bool Common::production() const {
  return getEnvflg() == 0;
}

std::int64_t Common::getEnvflg() const {
  // An absent switch selects the development addresses, like any value other than 0.
  return SessionState::shared().read([](const SessionValues& v) { return v.ENV.value_or(1); });
}

// Logs the new value before storing it in the shared session state, where every later getter call
// reads it.
void Common::setEnvflg(std::int64_t flg) {
  log("セット本番フラグ:", std::to_string(flg));
  SessionState::shared().update([flg](SessionValues& v) { v.ENV = flg; });
}

// An absent flag reads as 0.
std::int64_t Common::getPinBackFlg() const {
  return SessionState::shared().read([](const SessionValues& v) { return v.PIN_BACK_FLG.value_or(0); });
}

void Common::setPinBackflg(std::int64_t flg) {
  SessionState::shared().update([flg](SessionValues& v) { v.PIN_BACK_FLG = flg; });
}

// One line per configuration value, read as a table.
// clang-format off
std::string Common::getSystemCD() const { return *SYSTEMCD; }
// Each getter dereferences its optional without a check; every optional member gets a value from a
// member initialiser or the constructor, so none is empty.
std::string Common::getApikey() const { return *APIKEY; }
std::string Common::getEnckey() const { return *ENCKEY; }
// Chosen again on each call, so a URL taken before setEnvflg keeps the old environment while the
// next call gets the new one.
std::string Common::getRurezUrl() const { return production() ? *VEMRAURL : *VEMRAURL_DEV; }
std::string Common::getDodarUrl() const { return production() ? *NORLAURL : *NORLAURL_DEV; }
std::string Common::getBoshiUrl() const { return *BOSHIURL; }
std::string Common::getCertAuthUrl() const { return *CERTAUTHURL; }
std::string Common::getCertAuth2Url() const { return *CERTAUTH2URL; }
std::string Common::getSignUrl() const { return *SIGNURL; }
std::string Common::getUserUrl() const { return *USERURL; }
std::string Common::getUserUrlex2Url() const { return *USERURLEX2; }
std::string Common::getUserUrlex4Url() const { return *USERURLEX4; }
std::string Common::getAuthConfirmUrl() const { return *AUTHCONFIRMURL; }
std::string Common::getUserIDJoinUrl() const { return *USERIDJOINURL; }
std::string Common::getWriteExtensionUrl() const { return *WRITEEXTENSIONURL; }
std::string Common::getLinkCohortNoURL() const { return *LINKCOHORTNOURL; }
std::string Common::getLinkCohortNo2URL() const { return *LINKCOHORTNO2URL; }
std::string Common::getCheckKiyakuURL() const { return *CHECKKIYAKUURL; }
std::string Common::getCheckKiyakuloginURL() const { return *CHECKKIYAKUURLLOGIN; }
std::string Common::getKiyakuURL() const { return *GETKIYAKUURL; }
std::string Common::getCheckCohortNoURL() const { return *CHKCOHORTNOURL; }
std::string Common::getCheckRegistNoURL() const { return *CHKREGISTURL; }
std::string Common::getLinkParentURL() const { return *LINKPARENTURL; }
std::string Common::getRequestGetFileURL() const { return *REQGETFILEURL; }
std::string Common::getMyPageUrl() const { return production() ? *MYPAGEURL : *MYPAGEURL_DEV; }
std::string Common::getHelpPageUrl() const { return *HELPPAGEURL; }
std::string Common::getBoshiPageURL() const { return *BOSHIPAGEURL; }
std::string Common::getInfo1PageURL() const { return *INFO1URL; }
std::string Common::getHealthPageURL() const { return production() ? *HEALTHPAGEURL : *HEALTHPAGEURL_DEV; }
std::string Common::getRegistBoshiUserURL() const { return *REGISTBOSHIUSER; }
std::string Common::getCheckRegistBoshiUserURL() const { return *CHEKREGISTBOSHIUSER; }
std::string Common::getCheckAppVersion() const { return *CHECK_APPVERSION; }
// clang-format on
std::string Common::getAddFuncVideURL(std::int64_t flg) const {
  // Only a flag of exactly 1 selects the existing-user video; 0 or any other value gives the
  // new-user one.
  return flg == 1 ? ADDFUNCVIDEO_EXTUSER_URL : ADDFUNCVIDEO_NEWUSER_URL;
}

// Kept as a virtual member so that a subclass can replace it; the work is done by the free
// function of the same name.
std::string Common::bytesConvertToHexstring(std::span<const std::uint8_t> byte) const {
  return dodar::bytesConvertToHexstring(byte);
}

}  // namespace dodar
