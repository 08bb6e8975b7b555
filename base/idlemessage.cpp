/*
 * Defers a modal message box to a zero-delay timer, so it opens after the current event returns.
 */
#include "base/idlemessage.h"

#include <QTimer>

void showMessageWhenIdle(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                         const QString &text)
{
    QTimer::singleShot(0, parent, [parent, icon, title, text] {
        QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
        box.exec();
    });
}
