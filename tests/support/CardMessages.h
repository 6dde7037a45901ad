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
