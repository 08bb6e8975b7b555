#include "app/globals.h"
#include "app/mainwindow.h"

#include <QApplication>
#include <QSettings>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);

    // Kept open, inside its group, for the whole run.
    QSettings settings(settingsFileName, QSettings::IniFormat);
    readCustomization(settings);
    useCLocaleEverywhere();

    auto *window = new MainWindow;
    window->show();
    const int exitCode = application.exec();
    delete window;
    return exitCode;
}
