#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtGlobal>

#include <functional>

// Answering the modal dialogs that the code under test opens, the way a user would: from a timer,
// once the dialog is up and running its own event loop.

// Runs `answer` on the next modal dialog of that kind once it is up, looking every 10 ms for up
// to 20 s. It never waits inside the event loop itself: a dialog that a timer opens would then
// run its own loop on top of the waiting one, and nobody would answer it.
template <typename Dialog, typename Answer>
void answerNext(Answer answer, int attempts = 2000)
{
    QTimer::singleShot(10, [answer, attempts] {
        if (auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget()))
            answer(dialog);
        else if (attempts > 0)
            answerNext<Dialog>(answer, attempts - 1);
        else
            qWarning("no %s to answer", Dialog::staticMetaObject.className());
    });
}

// Answers the next message box with `button`, or OK where it has no such button, and notes
// "title: text" in events, which must outlive the answer.
void answerBox(QStringList &events, QMessageBox::StandardButton button = QMessageBox::Ok);

// Chooses `fileName` in the next file dialog, or cancels it for an empty name. `seen` gets the
// dialog before it is answered, to look at its caption or folder; `then` runs once the dialog
// has closed, to answer what comes next.
void chooseFile(const QString &fileName, std::function<void()> then = {},
                std::function<void(QFileDialog *)> seen = {});
