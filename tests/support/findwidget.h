#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

// The child of parent with this object name and type. A missing one ends the program at once,
// naming it: a widget renamed in a form must not travel on as a null pointer.
template <class Widget>
Widget *find(const QObject &parent, const char *name)
{
    auto *widget = parent.findChild<Widget *>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}
