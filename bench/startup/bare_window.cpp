// The yardstick: the smallest Qt 6 Widgets program that shows a window.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("DodarRegist baseline"));
  window.setWindowTitle(QStringLiteral("DodarRegist baseline"));
  window.resize(520, 300);
  window.show();
  return QApplication::exec();
}
