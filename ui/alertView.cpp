#include "ui/alertView.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "app/Log.h"

namespace dodar {
namespace {

// QMessageBox answers Escape by clicking its only button; here Escape closes the box like the
// window's close button, so that the console tells it apart from a press of "閉じる".
class AlertBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Cancel)) {
      close();
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
};

}  // namespace

void alertView::alertDialog(const std::string& str) { showAlert(str); }

void QtAlertPresenter::present(const std::string& text) {
  postToMain([text] {
    AlertBox box(QMessageBox::Information, QStringLiteral("DodarRegist"), QString::fromStdString(text));
    // Texts end with result codes from the servers: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString());
    box.setObjectName(QStringLiteral("alertDialog"));
    QPushButton* close = box.addButton(QStringLiteral("閉じる"), QMessageBox::AcceptRole);
    box.setDefaultButton(close);
    box.setEscapeButton(close);  // lets the window's close button end the box
    bool closePressed = false;
    QObject::connect(close, &QPushButton::clicked, &box, [&closePressed] { closePressed = true; });
    box.exec();
    logLine(closePressed ? "とじるクリック" : "その他");
  });
}

}  // namespace dodar
