#pragma once
// What the participant reads when a server chain ends early, written out independently of the
// product so that a changed text fails the chain tests.
#include <string>

namespace dodar::test {

inline const std::string kDataError = "データ取得エラー：result error:";
inline const std::string kRegistrationError = "データ登録エラー：result error:";
inline const std::string kCommunicationFailed = "通信に失敗しました。ネットワーク環境をお確かめの上再度お試しください。";
inline const std::string kSystemError = "システムエラー";
inline const std::string kNoBrowser = "ブラウザを開けませんでした。次のアドレスをブラウザで開いてください。\n";

}  // namespace dodar::test
