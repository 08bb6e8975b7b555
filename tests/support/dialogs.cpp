#include "tests/support/dialogs.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QMetaObject>

void answerBox(QStringList &events, QMessageBox::StandardButton button)
{
    answerNext<QMessageBox>([&events, button](QMessageBox *box) {
        events << box->windowTitle() + QStringLiteral(": ") + box->text();
        QAbstractButton *chosen = box->button(button);
        (chosen ? chosen : box->button(QMessageBox::Ok))->click();
    });
}

void chooseFile(const QString &fileName, std::function<void()> then,
                std::function<void(QFileDialog *)> seen)
{
    answerNext<QFileDialog>([fileName, then, seen](QFileDialog *dialog) {
        if (seen)
            seen(dialog);
        if (fileName.isEmpty()) {
            dialog->reject();
        } else {
            // Typed into the name field: selectFile leaves that field alone while it has the
            // focus, which the dialog may or may not have given it by now.
            if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(fileName);
            else
                dialog->selectFile(fileName);
            QMetaObject::invokeMethod(dialog, "accept"); // protected in QFileDialog, a slot all the same
        }
        if (then)
            QTimer::singleShot(0, then);
    });
}
