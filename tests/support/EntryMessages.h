#pragma once
// What the participant reads on the entry screen (its checks and the cohort number check), written
// out independently of the product so that a changed text fails the tests.
#include <string>

#include "core/Deployment.h"

namespace dodar::test {

inline const std::string kKanaMissing = "カナが未入力です";
inline const std::string kKanaNotKatakana = "カナは全角カタカナで入力してください";
inline const std::string kEmailMissing = "メールアドレスを入力してください。";
inline const std::string kEmailMalformed = "メールアドレスの入力形式が不正です。";
inline const std::string kTelMissing = "電話番号が入力してください。";
inline const std::string kTelLength = "電話番号の桁数が違います。正しい電話番号を入力してください。";
inline const std::string kCohortMissing = "追加コホート番号が未入力です。";
inline const std::string kCohortWrong = "追加コホート番号に誤りがあります。";
inline const std::string kCohortLength = "追加コホート番号の桁数に誤りがあります。";

inline const std::string kMsgAlready = "このコホート番号はすでにサービスに登録済みです。";
inline const std::string kMsgError1 = "システムエラー（コード：001）";
inline const std::string kMsgError2 = "存在しない追加コホート番号です";
inline const std::string kMsgError3 = "生年月日と追加コホート番号が一致しません";
inline const std::string kMsgError4 = "システムエラー（コード：004）";
inline std::string msgError5() {
  return std::string(
             "生年月日と追加コホート番号の組み合わせが確認できませんでした。\n"
             "大変お手数ですが管理者（Dodar）へお問い合わせください。\n\n■Dodarお問い合わせ窓口\n（TEL）") +
         deployment::kContactTel + "\n※月〜金　9:00〜17:00\n（土日祝日・年末年始を除く）";
}
inline const std::string kMsgError6 = "閲覧の対象となる方が20歳以上の場合は閲覧申請ができません";
inline const std::string kMsgError7 = "すでに閲覧申請済みのため、閲覧申請手続きはできません";
inline const std::string kMsgError8 = "閲覧対象のご家族の登録が完了していないため、先に登録の手続きをしてください";
inline const std::string kMsgError0 = "システムエラー（その他）";

}  // namespace dodar::test
