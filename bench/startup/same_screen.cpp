// The floor for start-up: a Qt program that shows the card screen from the application's own .ui
// form and does nothing else (no session, no launch URL, no card or network code).
#include <QApplication>
#include <QWidget>

#include "ui_ViewController.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  Ui::ViewController form;
  form.setupUi(&window);
  window.show();
  return QApplication::exec();
}
