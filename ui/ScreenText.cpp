/*
 * Turns application state into the texts that screens show: the status line of a stage, the reader
 * line, the task of a launch mode, window titles and the gender label. showTask combines taskName
 * and screenTitle to set a window's title and its caption.
 */
#include "ui/ScreenText.h"

#include <QLabel>
#include <QWidget>

namespace dodar {

// Reading the card and signing in share one text. Idle falls out of the switch to an empty string,
// which clears the status line.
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
      // %1 is the reader's name: reader "R" gives a text ending in "（R）".
      return QStringLiteral("カードを確認しました（%1）").arg(QString::fromStdString(view.reader));
  }
  return {};
}

QString taskName(const OptText& authflg) {
  if (authflg == "7") return QStringLiteral("ログイン");
  if (authflg == "1" || authflg == "2") return QStringLiteral("利用登録");
  if (authflg == "8") return QStringLiteral("ご家族の連携");
  return {};
}

QString screenTitle(const QString& task, const QString& screen) {
  // Ends with the application's name, so that the platform does not append it once more.
  const QString tail = screen + QStringLiteral(" - DodarRegist");
  // Task "ログイン" and screen "S" give "ログイン - S - DodarRegist"; an empty task gives "S -
  // DodarRegist".
  return task.isEmpty() ? tail : task + QStringLiteral(" - ") + tail;
}

void showTask(QWidget& window, QLabel& caption, const QString& screen, const OptText& authflg) {
  const QString task = taskName(authflg);
  window.setWindowTitle(screenTitle(task, screen));
  caption.setText(task.isEmpty() ? QString() : QStringLiteral("手続き：") + task);
  // Text and visibility change together, so a screen without a task shows no empty caption.
  caption.setHidden(task.isEmpty());
}

QString genderText(const std::string& gender) {
  if (gender == "1" || gender == "男性") return QStringLiteral("男性");
  if (gender == "2" || gender == "女性") return QStringLiteral("女性");
  // Any other value, the empty string included, shows as "その他".
  return QStringLiteral("その他");
}

}  // namespace dodar
