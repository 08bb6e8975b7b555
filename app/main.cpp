#include "base/globals.h"
#include "app/mainwindow.h"
#include "app/recorder.h"

#include <QApplication>
#include <QSettings>

int main(int argc, char *argv[])
{
    pinLocalTimeZone();
    // Without a window, and without a display.
    if (isRecordCommand(argc, argv))
        return runRecorder(argc, argv);

    // On a high-density screen the window is laid out in logical pixels and drawn at the
    // screen's density; the toolkit reads both switches only while building the application.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication application(argc, argv);

    // Kept open, inside its group, for the whole run.
    QSettings settings(settingsFileName, QSettings::IniFormat);
    readCustomization(settings);
    useCLocaleEverywhere();

    auto *window = new MainWindow;
    window->show();
    window->startJournal();
    const int exitCode = application.exec();
    delete window;
    return exitCode;
}
