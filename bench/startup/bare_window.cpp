// The yardstick: the smallest Qt 6 Widgets program that shows a window with the card screen's
// Japanese texts, so it loads the same CJK font and shapes the same glyphs.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("マイナンバーカードの読み取り\n\n"
                               "マイナンバーカードをカードリーダーにセットして、「カードを読み取る」ボタンを押してください。\n\n"
                               "カードを読み取る　再読み込み"));
  window.setWordWrap(true);
  window.setAlignment(Qt::AlignCenter);
  window.setWindowTitle(QStringLiteral("DodarRegist baseline マイナンバーカード読み取り"));
  window.resize(520, 300);
  window.show();
  return QApplication::exec();
}
