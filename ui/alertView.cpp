#include "ui/alertView.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/Log.h"

namespace dodar {

void alertView::alertDialog(const std::string& str) { showAlert(str); }

void QtAlertPresenter::present(const std::string& text) {
  postToMain([text] {
    QMessageBox box(QMessageBox::Information, QStringLiteral("DodarRegist"), QString::fromStdString(text));
    box.setInformativeText(QString());
    box.setObjectName(QStringLiteral("alertDialog"));
    QPushButton* close = box.addButton(QStringLiteral("閉じる"), QMessageBox::AcceptRole);
    box.setDefaultButton(close);
    box.setEscapeButton(close);
    box.exec();
    logLine(box.clickedButton() == close ? "とじるクリック" : "その他");
  });
}

}  // namespace dodar
