// The main window: its tabs, the status bar texts and the question before quitting.

#include "app/globals.h"
#include "app/mainwindow.h"
#include "debug/debugtab.h"
#include "data/currentdatatab.h"
#include "mapping/usercalibtab.h"

#include <QtTest>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QStatusBar>
#include <QTabWidget>

namespace {
// Answers the next modal box with the given button and records its title and text.
void answerNextBox(QMessageBox::StandardButton button, QString *title, QString *text)
{
    QTimer::singleShot(0, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        *title = box->windowTitle();
        *text = box->text();
        box->button(button)->click();
    });
}

QStringList tabTitles(MainWindow &window)
{
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QStringList titles;
    for (int i = 0; tabs && i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    return titles;
}
} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tabsAndTitle();
    void debugTabOnlyInDebugMode_data();
    void debugTabOnlyInDebugMode();
    void mappingTabOnlyWithTheSwitch_data();
    void mappingTabOnlyWithTheSwitch();
    void statusBarTexts_data();
    void statusBarTexts();
    void quitAsksFirst();

private:
    QTemporaryDir workDir;
    QString previousDir;
};

void tst_MainWindow::initTestCase()
{
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir.path()));
    QSettings settings(settingsFileName, QSettings::IniFormat);
    readCustomization(settings);
}

void tst_MainWindow::cleanupTestCase()
{
    QDir::setCurrent(previousDir);
}

void tst_MainWindow::tabsAndTitle()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("TAVO-Rarivazi"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Brenquist"));
    QCOMPARE(tabTitles(window).first(), QStringLiteral("Settings"));
}

void tst_MainWindow::debugTabOnlyInDebugMode_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("shown");
    QTest::newRow("no settings file") << QByteArray() << false;
    QTest::newRow("debug=true") << QByteArray("[General]\ndebug=true\n") << true;
    QTest::newRow("debug=false") << QByteArray("[General]\ndebug=false\n") << false;
    // The key is read at the top level only.
    QTest::newRow("in another group") << QByteArray("[customization]\ndebug=true\n") << false;
}

void tst_MainWindow::debugTabOnlyInDebugMode()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, shown);
    if (!ini.isEmpty()) {
        QFile file(settingsFileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }

    MainWindow window;
    QFile::remove(settingsFileName);
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs);
    const bool last = tabs->count() > 0 && qobject_cast<DebugTab *>(tabs->widget(tabs->count() - 1));
    QCOMPARE(last, shown);
    QCOMPARE(tabTitles(window).contains(QStringLiteral("Debug")), shown);
    if (shown)
        QCOMPARE(tabTitles(window).last(), QStringLiteral("Debug"));
    QCOMPARE(window.findChildren<DebugTab *>().size(), shown ? 1 : 0);
}

void tst_MainWindow::mappingTabOnlyWithTheSwitch_data()
{
    QTest::addColumn<bool>("mapping");
    QTest::addColumn<QStringList>("titles");
    QTest::newRow("viscosityMapping off") << false << QStringList{"Settings", "Live Data"};
    QTest::newRow("viscosityMapping on")
        << true << QStringList{"Settings", "Live Data", "Viscosity Mapping"};
}

void tst_MainWindow::mappingTabOnlyWithTheSwitch()
{
    QFETCH(bool, mapping);
    QFETCH(QStringList, titles);
    viscosityMapping = mapping;
    MainWindow window;
    viscosityMapping = false;
    QCOMPARE(tabTitles(window), titles);

    // Shown or not, the mapping tab takes the time range selected on the Live Data plot.
    auto *mappingTab = window.findChild<UserCalibTab *>(QStringLiteral("tab_userCalib"));
    auto *liveData = window.findChild<CurrentDataTab *>(QStringLiteral("tab_currentData"));
    QVERIFY(mappingTab && liveData);
    emit liveData->selectionChanged(QDateTime(QDate(2025, 3, 1), QTime(10, 0)),
                                    QDateTime(QDate(2025, 3, 1), QTime(10, 30)));
    QCOMPARE(mappingTab->findChild<QLabel *>(QStringLiteral("label_selectionTime"))->text(),
             QStringLiteral("2025-03-01 10:00  -  2025-03-01 10:30"));
}

void tst_MainWindow::statusBarTexts_data()
{
    QTest::addColumn<uint>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("normal") << 0u << "Current System State: normal";
    QTest::newRow("two bits, lower first")
        << 0x0003u << "Current System State: no resonance detected, out of range";
    QTest::newRow("bit 9 has no text") << 0x0200u << "Current System State: normal";
}

void tst_MainWindow::statusBarTexts()
{
    QFETCH(uint, state);
    QFETCH(QString, text);

    MainWindow window;
    const QList<QLabel *> labels = window.statusBar()->findChildren<QLabel *>();
    window.showSystemState(uint16_t(state));
    window.showModbusError(QStringLiteral("Modbus Error: timeout"));

    QStringList texts;
    QLabel *errorLabel = nullptr;
    for (QLabel *label : labels) {
        texts << label->text();
        if (label->text().startsWith(QLatin1String("Modbus Error")))
            errorLabel = label;
    }
    QVERIFY2(texts.contains(text), qPrintable(texts.join(QLatin1Char('|'))));
    QVERIFY(errorLabel);
    QCOMPARE(errorLabel->styleSheet(), QStringLiteral("font-weight: bold; color: red"));

    // A good reply clears the error and leaves the state.
    window.showModbusError(QString());
    QVERIFY(errorLabel->text().isEmpty());
    QVERIFY(texts.contains(text));
}

void tst_MainWindow::quitAsksFirst()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QString title, text;
    answerNextBox(QMessageBox::No, &title, &text);
    QVERIFY(!window.close());
    QCOMPARE(title, QStringLiteral("Quit"));
    QCOMPARE(text, QStringLiteral("Are you sure?"));
    QVERIFY(window.isVisible());

    answerNextBox(QMessageBox::Yes, &title, &text);
    QTest::ignoreMessage(QtDebugMsg, "application closed");
    QVERIFY(window.close());
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
