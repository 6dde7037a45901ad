#pragma once
// Texts that more than one screen shows.
#include <QString>
#include <string>

class QLabel;
class QWidget;

#include "core/SessionState.h"
#include "ui/Journeys.h"

namespace dodar {

// The status line every screen shows while an action of the application is live.
QString stageText(Journeys::Stage stage);

// The card screen's reader line: no reader, a reader without a card, or the card and its reader.
QString readerText(const ReaderView& view);

// The task a launch mode serves, as the screens name it: "ログイン" (mode "7"), "利用登録" ("1",
// "2"), "ご家族の連携" ("8"); empty for any other mode or none.
QString taskName(const OptText& authflg);

// A screen's window title: the task first, so that windows of different launches are told apart
// at a glance, then the screen, then the application ("ログイン - マイナンバーカード読み取り -
// DodarRegist"); without a task, the screen and the application.
QString screenTitle(const QString& task, const QString& screen);

// Names the task of `authflg` on a screen: its window title (as screenTitle) and its caption,
// which is hidden without a task.
void showTask(QWidget& window, QLabel& caption, const QString& screen, const OptText& authflg);

// The gender as the screens show it: the card face gives the codes "1" and "2", the signature
// certificate the words themselves.
QString genderText(const std::string& gender);

}  // namespace dodar
