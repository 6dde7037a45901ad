#include "ui/ScreenText.h"

namespace dodar {

QString stageText(Journeys::Stage stage) {
  switch (stage) {
    case Journeys::Stage::ReadingCard:
    case Journeys::Stage::SigningIn:
      return QStringLiteral("読み取り中です。カードを抜かずにお待ちください。");
    case Journeys::Stage::CheckingCohort:
      return QStringLiteral("追加コホート番号を確認しています。しばらくお待ちください。");
    case Journeys::Stage::Registering:
      return QStringLiteral("登録しています。しばらくお待ちください。");
    case Journeys::Stage::Idle:
      break;
  }
  return {};
}

QString readerText(const ReaderView& view) {
  switch (view.state) {
    case ReaderView::State::noReader:
      return QStringLiteral("カードリーダーが見つかりません。カードリーダーを接続してください。");
    case ReaderView::State::noCard:
      return QStringLiteral("カードをカードリーダーにセットしてください。");
    case ReaderView::State::card:
      return QStringLiteral("カードを確認しました（%1）").arg(QString::fromStdString(view.reader));
  }
  return {};
}

QString genderText(const std::string& gender) {
  if (gender == "1" || gender == "男性") return QStringLiteral("男性");
  if (gender == "2" || gender == "女性") return QStringLiteral("女性");
  return QStringLiteral("その他");
}

}  // namespace dodar
