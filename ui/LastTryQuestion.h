#pragma once
// The question before a PIN from the launch URL is sent with one try left.
#include <QString>
#include <functional>

class QMessageBox;
class QWidget;

namespace dodar {

QString lastTryQuestionText();

// Shows the question window-modal over parent (or application-modal without one) and returns at
// once. answered runs exactly once on the main thread: true only for "続ける"; "やめる", Escape,
// closing the window and the question's deletion all answer false. "やめる" has the focus and is
// the default button, so a stray Return never spends the last try.
QMessageBox* askLastTry(QWidget* parent, std::function<void(bool)> answered);

}  // namespace dodar
