/*
 * Holds the application's constant configuration: identification codes, keys, base server
 * addresses, endpoint paths, result codes and video addresses. Fixed values are member
 * initialisers; the base addresses that depend on the deployment are filled by the constructor.
 * Every value is read through a virtual getter, and the getters for addresses that exist in
 * production and development forms pick one from the shared session's ENV value. The setters write
 * session state, not members, so a const Common still reflects them.
 */
#pragma once
// Fixed configuration: codes, keys, server base addresses and endpoint paths. Base addresses end
// in "/", paths never begin with "/"; a full address is base + path.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Cipher.h"
#include "core/Hex.h"

namespace dodar {

// NOLINTBEGIN(readability-identifier-naming): the system's own names.
class Common {
 public:
  // Fills the base and page addresses from the compiled-in deployment hosts; the other members
  // keep their initialisers.
  Common();
  virtual ~Common() = default;
  // A copy carries the same strings; because every data member is const, copying is the only way
  // to obtain a second instance.
  Common(const Common&) = default;
  // The configuration is constant: a Common is copied, never assigned.
  Common& operator=(const Common&) = delete;

  // Members are const optionals that are all given a value, either here or by the constructor, so
  // the getters may dereference them.
  const std::optional<std::string> SYSTEMCD{"5919"};
  const std::optional<std::string> APIKEY{"Qm9IjV0hEa0WtS0sUn5L"};
  const std::optional<std::string> ENCKEY{"Z3pXw8KfR2tYb6Lq"};
  // Base addresses with a _DEV twin are read through getters that choose the pair member by
  // environment.
  const std::optional<std::string> VEMRAURL;
  const std::optional<std::string> VEMRAURL_DEV;
  const std::optional<std::string> NORLAURL;
  const std::optional<std::string> NORLAURL_DEV;
  const std::optional<std::string> BOSHIURL;
  // Endpoint paths relative to a base address; the getter that returns a path does not say which
  // base it belongs with.
  const std::optional<std::string> CERTAUTHURL{"base/ext/CertificateAuthentication.php"};
  const std::optional<std::string> CERTAUTH2URL{"base/ext/CertificateAuthentication_ex5.php"};
  const std::optional<std::string> SIGNURL{"base/ext/SignatureVerification_ex2.php"};
  const std::optional<std::string> USERURL{"base/ext/UserIDRegist.php"};
  const std::optional<std::string> USERURLEX2{"base/ext/UserIDRegist_ex2.php"};
  const std::optional<std::string> USERURLEX4{"base/ext/UserIDRegist_ex4.php"};
  const std::optional<std::string> AUTHCONFIRMURL{"base/ext/AuthConfirm.php"};
  const std::optional<std::string> USERIDJOINURL{"base/ext/UserIDJoin.php"};
  const std::optional<std::string> WRITEEXTENSIONURL{"base/ext/WriteUserExtension.php"};
  const std::optional<std::string> CHKCOHORTNOURL{"app/api/check_cohort_v2.php"};
  const std::optional<std::string> CHKREGISTURL{"app/api/check_regist.php"};
  const std::optional<std::string> LINKCOHORTNOURL{"app/api/linkcohortno.php"};
  const std::optional<std::string> LINKCOHORTNO2URL{"app/api/linkcohortno_v2.php"};
  const std::optional<std::string> LINKPARENTURL{"app/api/link_parent_v2.php"};
  const std::optional<std::string> REQGETFILEURL{"app/api/request_getfile.php"};
  const std::optional<std::string> REGISTBOSHIUSER{"api/regist_user.php"};
  const std::optional<std::string> CHEKREGISTBOSHIUSER{"api/check_user.php"};
  const std::optional<std::string> CHECK_APPVERSION{"app/api/check_appversion_ios.php"};
  const std::optional<std::string> CHECKKIYAKUURL{"app/api/check_kiyaku.php"};
  const std::optional<std::string> CHECKKIYAKUURLLOGIN{"app/api/checklogin_kiyaku.php"};
  const std::optional<std::string> GETKIYAKUURL;
  const std::optional<std::string> MYPAGEURL;
  const std::optional<std::string> HEALTHPAGEURL;
  const std::optional<std::string> MYPAGEURL_DEV;
  const std::optional<std::string> HEALTHPAGEURL_DEV;
  const std::optional<std::string> HELPPAGEURL;
  const std::optional<std::string> BOSHIPAGEURL;
  const std::optional<std::string> INFO1URL;
  const std::optional<std::string> INFO1URL_DEV;
  const std::optional<std::string> INFO2URL;
  const std::optional<std::string> INFO2URL_DEV;
  // Plain strings, not optionals: taken directly from the deployment values and returned by
  // getAddFuncVideURL.
  const std::string ADDFUNCVIDEO_NEWUSER_URL;
  const std::string ADDFUNCVIDEO_EXTUSER_URL;
  // Result codes as two-character strings, compared as text rather than as numbers.
  const std::string RETURN_SUCCESS{"00"};
  const std::string RETURN_CANCEL{"05"};
  const std::string RETURN_ERROR{"10"};
  const std::string RETURN_OTHER{"99"};

  // The environment switch: 0 selects production, anything else, absence included, development.
  virtual std::int64_t getEnvflg() const;
  // Getters are virtual, so a subclass may replace any single value while the rest stay as
  // configured.
  virtual std::string getSystemCD() const;
  virtual std::string getApikey() const;
  virtual std::string getEnckey() const;
  // This and the next getter, as well as the page getters for my page and health, return
  // production or development addresses; the others return one fixed value.
  virtual std::string getRurezUrl() const;
  virtual std::string getDodarUrl() const;
  virtual std::string getBoshiUrl() const;
  virtual std::string getCertAuthUrl() const;
  virtual std::string getCertAuth2Url() const;
  virtual std::string getSignUrl() const;
  virtual std::string getUserUrl() const;
  virtual std::string getUserUrlex2Url() const;
  virtual std::string getUserUrlex4Url() const;
  virtual std::string getAuthConfirmUrl() const;
  virtual std::string getUserIDJoinUrl() const;
  virtual std::string getWriteExtensionUrl() const;
  virtual std::string getLinkCohortNoURL() const;
  virtual std::string getLinkCohortNo2URL() const;
  virtual std::string getCheckKiyakuURL() const;
  virtual std::string getCheckKiyakuloginURL() const;
  virtual std::string getKiyakuURL() const;
  virtual std::string getCheckCohortNoURL() const;
  virtual std::string getCheckRegistNoURL() const;
  virtual std::string getLinkParentURL() const;
  virtual std::string getRequestGetFileURL() const;
  virtual std::string getMyPageUrl() const;
  virtual std::string getHelpPageUrl() const;
  virtual std::string getBoshiPageURL() const;
  virtual std::string getInfo1PageURL() const;
  virtual std::string getHealthPageURL() const;
  virtual std::string getRegistBoshiUserURL() const;
  virtual std::string getCheckRegistBoshiUserURL() const;
  // Read from the session; 0 when it was never set.
  virtual std::int64_t getPinBackFlg() const;
  virtual std::string getCheckAppVersion() const;
  // A flag of 1 selects the existing-user video, any other value the new-user one.
  virtual std::string getAddFuncVideURL(std::int64_t flg) const;
  // Both setters store into the shared session state, not into this object, so every Common sees
  // the new value.
  virtual void setPinBackflg(std::int64_t flg);
  virtual void setEnvflg(std::int64_t flg);
  // Upper-case hexadecimal, two digits per byte, through the free function.
  virtual std::string bytesConvertToHexstring(std::span<const std::uint8_t> byte) const;
  // Not virtual, and defined with the cipher: the executable carries this class but not OpenSSL,
  // which only the engine loads.
  std::optional<std::string> decrypt(std::span<const std::uint8_t> encryptedData, std::string_view key,
                                     std::string_view iv) const;

 private:
  // True only when getEnvflg returns 0.
  bool production() const;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace dodar
