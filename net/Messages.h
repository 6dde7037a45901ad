#pragma once
// Messages that several server chains show. A result code is appended to the "result error:" ones.
#include <string_view>

namespace dodar::messages {

inline constexpr std::string_view kDataError = "データ取得エラー：result error:";
inline constexpr std::string_view kRegistrationError = "データ登録エラー：result error:";
inline constexpr std::string_view kCommunicationFailed = "通信に失敗しました。ネットワーク環境をお確かめの上再度お試しください。";
inline constexpr std::string_view kSystemError = "システムエラー";
// Followed by the address the browser did not take, so the participant can open it by hand.
inline constexpr std::string_view kNoBrowser = "ブラウザを開けませんでした。次のアドレスをブラウザで開いてください。\n";

}  // namespace dodar::messages
