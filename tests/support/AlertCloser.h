#pragma once
// Closes every alert from the keyboard once it has the focus, as a participant does, and
// remembers its text.
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QTimer>

namespace dodar::test {

class AlertCloser : public QObject {
 public:
  QStringList texts;
  Qt::Key key = Qt::Key_Return;  // or Escape, the window's way out

  AlertCloser() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        if (QApplication::focusWidget() == nullptr || QApplication::focusWidget()->window() != box) return;
        texts << box->text();
        QTest::keyClick(QApplication::focusWidget(), key);
      }
    });
    timer_.start();
  }

 private:
  QTimer timer_;
};

}  // namespace dodar::test
