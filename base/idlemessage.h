#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Shows a message box once the current event has been handled. A box opened inside the link's
// reply signal would hold the link, and every tab's requests behind it (the live data among
// them), until the user closes it.
void showMessageWhenIdle(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                         const QString &text);
