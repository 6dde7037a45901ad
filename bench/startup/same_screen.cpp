// The floor for start-up: a Qt program that shows the card screen from the application's own .ui
// form as the participant first sees it (the entry fields and the progress indicator hidden, as
// the screen hides them while idle) and does nothing else: no session, no launch URL, no card or
// network code.
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QWidget>

#include "ui_ViewController.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  Ui::ViewController form;
  form.setupUi(&window);
  for (QLineEdit* field : {form.txt_sign_code, form.txt_user_code, form.txt_birth_code, form.txt_due_code, form.txt_sec_code})
    field->setHidden(true);
  form.indicater->setVisible(false);
  window.show();
  return QApplication::exec();
}
