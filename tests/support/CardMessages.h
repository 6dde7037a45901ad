#pragma once
// What the participant reads when a card flow ends early, written out independently of the
// product so that a changed text fails the card tests.
#include <string>

namespace dodar::test {

inline const std::string kNoReader = "カードリーダーがセットされているかご確認ください";
inline const std::string kCardReadFailed = "カードの読み込みに失敗しました";
inline const std::string kReaderReadFailed = "カードリーダーの読み込みに失敗しました。";
inline const std::string kCheckCardSet =
    "カードの読み込みに失敗しました。マイナンバーカードがセットされているか確認してください。";
inline const std::string kRegistError = "データ登録エラー：result error:";
inline const std::string kLocked = "認証がロックされています";
inline const std::string kNotMyNumberCard =
    "マイナンバーカードを確認できませんでした。カードリーダーにマイナンバーカードがセットされているかご確認ください。";
inline const std::string kCardInUse =
    "カードが他のアプリケーションで使用されています。カードを使っている他のアプリケーションを終了してから、もう一度お試しください"
    "。";
inline const std::string kNoSignPin =
    "署名用電子証明書の暗証番号を受け取れませんでした。ポータルの画面からもう一度操作してください。";
inline const std::string kNoUserPin =
    "利用者証明用電子証明書の暗証番号を受け取れませんでした。ポータルの画面からもう一度操作してください。";
inline const std::string kNoEntry = "入力欄①②③の入力情報を受け取れませんでした。ポータルの画面からもう一度操作してください。";
// A further press after the card rejected the launch URL's secret.
inline const std::string kPinRejectedBefore =
    "この暗証番号はカードに受け付けられなかったため、もう一度は送信しません。ポータルの画面から操作をやり直してください。";
inline const std::string kEntryRejectedBefore =
    "入力欄①②③の入力情報はカードに受け付けられなかったため、もう一度は送信しません。ポータルの画面から操作をやり直してください。";
inline std::string err(const std::string& code) {
  return "カードとの通信に失敗しました（エラーコード：" + code + "）";
}
// The retry messages, with the tries left as the full-width digit the participant reads.
inline std::string wrongPin(const std::string& triesLeft) {
  return "暗証番号に誤りがあります（残り" + triesLeft + "回）";
}
inline std::string wrongEntry(const std::string& triesLeft) {
  return "入力欄①②③のいずれかの入力情報に誤りがあります（残り" + triesLeft + "回）";
}

}  // namespace dodar::test
