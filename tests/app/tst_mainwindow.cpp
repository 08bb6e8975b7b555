// The main window: its tabs, the status bar texts and the question before quitting.

#include "base/globals.h"
#include "app/mainwindow.h"
#include "debug/debugtab.h"
#include "data/currentdatatab.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"
#include "mapping/usercalibtab.h"
#include "tests/support/findwidget.h"

#include <QtTest>

#include <QAbstractButton>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>

#include <memory>

namespace {
// Answers the next modal box with the given button and records its title and text.
void answerNextBox(QMessageBox::StandardButton button, QString *title, QString *text,
                   QString *informativeText = nullptr)
{
    // The box runs its own modal loop and blocks the call that opens it. The zero timer fires from
    // inside that loop, so the answer must be scheduled before the call that shows the box.
    QTimer::singleShot(0, [=] {
        // The box is found as the active modal widget, not by name, so whichever box is open when
        // the timer fires is the one answered.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        *title = box->windowTitle();
        *text = box->text();
        // The informative text is optional. The second question in quitAsksFirst passes no pointer
        // for it, so it is read only when asked for.
        if (informativeText)
            *informativeText = box->informativeText();
        // Clicking the standard button ends the box's loop with that button as its result, which
        // lets the blocked caller go on.
        box->button(button)->click();
    });
}

// Tab texts in tab order. The list is empty when no child is named "tabWidget", because the loop
// condition checks the pointer first.
QStringList tabTitles(MainWindow &window)
{
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QStringList titles;
    for (int i = 0; tabs && i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    return titles;
}
// A change of size travels up the widgets one layout request at a time, each posted by the one
// before: as many rounds as there are levels, and then some.
void settleLayouts()
{
    // Each round delivers the layout requests that the round before posted. Twenty rounds cover a
    // widget tree that many levels deep.
    for (int round = 0; round < 20; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // After the layout requests are handled, this delivers the other events they posted, such as
    // resizes, so the sizes read afterwards are current.
    QCoreApplication::processEvents();
}

// The window with the service tab and the mapping tab shown too.
std::unique_ptr<MainWindow> windowWithEveryTab()
{
    // The name is relative, so the file lands in the temporary folder that initTestCase made
    // current. The line written is the one that debugTabOnlyInDebugMode shows adds the Debug tab.
    QFile file(settingsFileName);
    // Returns null when the file cannot be written. Each caller checks the result with QVERIFY
    // before using it.
    if (!file.open(QIODevice::WriteOnly) || file.write("[General]\ndebug=true\n") < 0)
        return nullptr;
    file.close();
    // The switch is read while the window is built: the mapping test resets it after construction
    // and the tab stays. It is reset at once so that later windows are built without it.
    viscosityMapping = true;
    auto window = std::make_unique<MainWindow>();
    viscosityMapping = false;
    // The window has already read the file in its constructor. Removing it keeps the debug setting
    // away from every window built after this one.
    QFile::remove(settingsFileName);
    return window;
}
} // namespace

// Each test builds its own window. The switch and the settings file are set only around a
// construction and are undone right after it, so the tests do not depend on each other's order.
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
    void clockBehindShown();
    void quitAsksFirst_data();
    void quitAsksFirst();
    void keyboard_data();
    void keyboard();
    void fitsALowScreen();

private:
    // The temporary folder is removed with the test object. While the tests run it is the current
    // directory, so relative settings files go there.
    QTemporaryDir workDir;
    // Saved in initTestCase and made current again in cleanupTestCase.
    QString previousDir;
};

void tst_MainWindow::initTestCase()
{
    previousDir = QDir::currentPath();
    // Switched first, so that the settings file opened on the next line is looked up in the new,
    // empty folder.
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
    // first() needs at least one tab, so this also fails if the tab widget is missing or empty.
    QCOMPARE(tabTitles(window).first(), QStringLiteral("Settings"));
}

void tst_MainWindow::debugTabOnlyInDebugMode_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("shown");
    // An empty byte array stands for no file at all: debugTabOnlyInDebugMode writes nothing in
    // that case.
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
    // The QFile closes when the block ends, so the contents are flushed before the window reads
    // them.
    if (!ini.isEmpty()) {
        QFile file(settingsFileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }

    MainWindow window;
    // Removed right after construction so that the next data row starts without a settings file.
    QFile::remove(settingsFileName);
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs);
    // Checked by type, not by title: when shown, the last tab must really be a DebugTab. The count
    // guard keeps an empty tab widget from being asked for index -1.
    const bool last = tabs->count() > 0 && qobject_cast<DebugTab *>(tabs->widget(tabs->count() - 1));
    QCOMPARE(last, shown);
    QCOMPARE(tabTitles(window).contains(QStringLiteral("Debug")), shown);
    if (shown)
        QCOMPARE(tabTitles(window).last(), QStringLiteral("Debug"));
    // No DebugTab child exists at all when it is not shown. The tab is never built rather than
    // built and hidden.
    QCOMPARE(window.findChildren<DebugTab *>().size(), shown ? 1 : 0);
}

void tst_MainWindow::mappingTabOnlyWithTheSwitch_data()
{
    QTest::addColumn<bool>("mapping");
    QTest::addColumn<QStringList>("titles");
    // Tab titles in order. Mapping adds a third tab after Live Data.
    QTest::newRow("viscosityMapping off") << false << QStringList{QStringLiteral("Settings"), QStringLiteral("Live Data")};
    QTest::newRow("viscosityMapping on")
        << true << QStringList{QStringLiteral("Settings"), QStringLiteral("Live Data"), QStringLiteral("Viscosity Mapping")};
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
    // Emitting the Live Data tab's signal directly stands in for a selection dragged on its plot.
    // The label then shows both times in the format compared below, joined by two spaces, a dash
    // and two spaces.
    emit liveData->selectionChanged(QDateTime(QDate(2025, 3, 1), QTime(10, 0)),
                                    QDateTime(QDate(2025, 3, 1), QTime(10, 30)));
    QCOMPARE(mappingTab->findChild<QLabel *>(QStringLiteral("label_selectionTime"))->text(),
             QStringLiteral("2025-03-01 10:00:00  -  2025-03-01 10:30:00"));
}

void tst_MainWindow::statusBarTexts_data()
{
    QTest::addColumn<uint>("state");
    QTest::addColumn<QString>("text");
    // State 0 has its own text, "normal".
    QTest::newRow("normal") << 0u << "Current System State: normal";
    // Bits 0 and 1 are both set. Their texts are joined with a comma, the lower bit's text first.
    QTest::newRow("two bits, lower first")
        << 0x0003u << "Current System State: no resonance detected, out of range";
    // A set bit with no text of its own yields the same text as state 0.
    QTest::newRow("bit 9 has no text") << 0x0200u << "Current System State: normal";
}

void tst_MainWindow::statusBarTexts()
{
    QFETCH(uint, state);
    QFETCH(QString, text);

    MainWindow window;
    // The labels are collected before the two calls. The check below therefore expects the calls
    // to change the texts of labels that already exist.
    const QList<QLabel *> labels = window.statusBar()->findChildren<QLabel *>();
    // The data column is uint, because QTest needs a registered type; the window takes 16 bits.
    window.showSystemState(uint16_t(state));
    window.showModbusError(QStringLiteral("Modbus Error: timeout"));

    QStringList texts;
    QLabel *errorLabel = nullptr;
    for (QLabel *label : labels) {
        texts << label->text();
        // The error label is picked out by its text, since its place among the labels is not fixed
        // by this test.
        if (label->text().startsWith(QLatin1String("Modbus Error")))
            errorLabel = label;
    }
    // On failure, every label text is printed, separated by '|', to show what was there instead.
    QVERIFY2(texts.contains(text), qPrintable(texts.join(QLatin1Char('|'))));
    QVERIFY(errorLabel);
    QCOMPARE(errorLabel->styleSheet(), QStringLiteral("font-weight: bold; color: red"));

    // A good reply clears the error and leaves the state.
    window.showModbusError(QString());
    // An empty message is how a good reply is reported: the label is emptied.
    QVERIFY(errorLabel->text().isEmpty());
    QVERIFY(texts.contains(text));
}

void tst_MainWindow::clockBehindShown()
{
    // Records timed after the last one, while the PC clock is behind, are said until it is not.
    MainWindow window;
    // Taken without a name: the first CurrentDataTab child found.
    auto *tab = window.findChild<CurrentDataTab *>();
    // Read fresh at each call, so each check sees the status bar as it is after the last signal.
    const auto shown = [&] {
        QStringList now;
        for (QLabel *label : window.statusBar()->findChildren<QLabel *>())
            now << label->text();
        return now.join(QLatin1Char('|'));
    };
    emit tab->clockBehindChanged(true);
    QVERIFY2(shown().contains(QStringLiteral("PC clock behind the last record")), qPrintable(shown()));
    emit tab->clockBehindChanged(false);
    QVERIFY2(!shown().contains(QStringLiteral("PC clock")), qPrintable(shown()));
}

void tst_MainWindow::quitAsksFirst_data()
{
    QTest::addColumn<bool>("byKeyboard");
    QTest::newRow("window's close button") << false;
    QTest::newRow("Ctrl+Q") << true;
}

void tst_MainWindow::quitAsksFirst()
{
    QFETCH(bool, byKeyboard);
    // No journal of an earlier row, whose records the window would offer to restore.
    QVERIFY(QDir(RecordingJournal::defaultFolder()).removeRecursively());
    // The shared store is cleared so that the question counts exactly these two records, one
    // minute apart.
    measurementData->clear();
    // Local time, so that the times in the informative text match the ones given here.
    const QDateTime start(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime);
    QVERIFY(measurementData->append(start, 1, 0, 20, 850, 12, 10, 0));
    QVERIFY(measurementData->append(start.addSecs(60), 2, 0, 20, 850, 12, 10, 0));
    // startJournal makes the journal file that the informative text names, and that journalFiles
    // finds below.
    MainWindow window;
    window.startJournal();
    window.show();
    // A key click reaches the window only once it is active, so the wait comes before any quit.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto quit = [&] {
        if (byKeyboard)
            QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
        else
            window.close();
    };

    QString title, text, stake;
    // Scheduled before quit(), because quit() opens the box and does not return until it is
    // answered.
    answerNextBox(QMessageBox::No, &title, &text, &stake);
    quit();
    QCOMPARE(title, QStringLiteral("Quit"));
    QCOMPARE(text, QStringLiteral("Are you sure?"));
    // What is at stake: the recording, the records, and where they are kept.
    const QStringList journals = RecordingJournal::journalFiles(RecordingJournal::defaultFolder());
    QVERIFY(!journals.isEmpty());
    // The text names the newest journal file, with the platform's separators, and the records'
    // count and time range.
    QCOMPARE(stake, QStringLiteral("Recording stops.\n2 records in memory (2024-03-05T14:07:09 to "
                                   "2024-03-05T14:08:09) will be lost with the window.\n"
                                   "The journal file %1 keeps them.")
                        .arg(QDir::toNativeSeparators(journals.constLast())));
    // Answering No leaves the window open.
    QVERIFY(window.isVisible());

    // Keys reach the window once it is active again after the box.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Cleared so that the comparison below proves that a second box appeared, rather than reading
    // the first answer again.
    title.clear();
    answerNextBox(QMessageBox::Yes, &title, &text);
    // The window prints this debug line when it closes. ignoreMessage keeps it out of the output,
    // and the test fails if the line never comes.
    QTest::ignoreMessage(QtDebugMsg, "application closed");
    quit();
    QCOMPARE(title, QStringLiteral("Quit"));
    QVERIFY(!window.isVisible());
    // The quit request waits for an application loop and would end every later modal box at
    // once; a loop of our own takes it.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    // exec() returns the code given to exit(); quit() gives 0.
    QCOMPARE(QCoreApplication::exec(), 0);
    // The shortcut adds nothing to the menu bar.
    QVERIFY(window.menuBar()->actions().isEmpty());
}

void tst_MainWindow::keyboard_data()
{
    // Per page: the main buttons with the captions they show, and the order in which Tab visits
    // the page's fields and buttons.
    QTest::addColumn<QString>("page");
    // The buttons and captions lists match by index; the tab order list stands alone.
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QStringList>("tabOrder");
    QTest::newRow("Settings")
        << "tab_settings"
        << QStringList{QStringLiteral("pushButton_connect"), QStringLiteral("pushButton_disconnect"), QStringLiteral("pushButton_write"),
                       QStringLiteral("pushButton_mqttApply")}
        << QStringList{QStringLiteral("Connect"), QStringLiteral("Disconnect"), QStringLiteral("Write Settings"),
                       QStringLiteral("Apply MQTT Settings")}
        << QStringList{QStringLiteral("comboBox_serialPort"), QStringLiteral("comboBox_connectBaudrate"), QStringLiteral("comboBox_connectMode"),
                       QStringLiteral("spinBox_connectAddress"), QStringLiteral("pushButton_connect"), QStringLiteral("pushButton_disconnect"),
                       QStringLiteral("comboBox_modbusBaudrate"), QStringLiteral("comboBox_modbusMode"), QStringLiteral("spinBox_modbusAddress"),
                       QStringLiteral("spinBox_filterLength"), QStringLiteral("comboBox_analog_0"), QStringLiteral("doubleSpinBox_analog_0_min"),
                       QStringLiteral("doubleSpinBox_analog_0_max"), QStringLiteral("comboBox_analog_1"),
                       QStringLiteral("doubleSpinBox_analog_1_min"), QStringLiteral("doubleSpinBox_analog_1_max"),
                       QStringLiteral("pushButton_write"), QStringLiteral("checkBox_mqttEnabled"),
                       QStringLiteral("lineEdit_mqttHost"), QStringLiteral("spinBox_mqttPort"),
                       QStringLiteral("checkBox_mqttTls"), QStringLiteral("lineEdit_mqttCaFile"),
                       QStringLiteral("pushButton_mqttCaFile"), QStringLiteral("lineEdit_mqttUser"),
                       QStringLiteral("lineEdit_mqttPassword"), QStringLiteral("lineEdit_mqttTopicPrefix"),
                       QStringLiteral("lineEdit_mqttClientId"), QStringLiteral("comboBox_mqttQos"),
                       QStringLiteral("checkBox_mqttRetain"), QStringLiteral("pushButton_mqttApply")};
    QTest::newRow("Live Data")
        << "tab_currentData"
        << QStringList{QStringLiteral("pushButton_clear"), QStringLiteral("pushButton_export"), QStringLiteral("pushButton_import"),
                       QStringLiteral("pushButton_exportXLSX"), QStringLiteral("pushButton_exportSelection"), QStringLiteral("pushButton_savePicture"),
                       QStringLiteral("pushButton_zoomSelection"), QStringLiteral("pushButton_resetZoom"), QStringLiteral("pushButton_follow")}
        << QStringList{QStringLiteral("Clear"), QStringLiteral("Export .csv"), QStringLiteral("Import .csv"), QStringLiteral("Export .xlsx"), QStringLiteral("Export selection"),
                       QStringLiteral("Save picture..."), QStringLiteral("Zoom to selection"), QStringLiteral("Back to preset"), QStringLiteral("Follow")}
        << QStringList{QStringLiteral("comboBox_time"), QStringLiteral("pushButton_zoomSelection"), QStringLiteral("pushButton_resetZoom"),
                       QStringLiteral("checkBox_show_nu"), QStringLiteral("checkBox_show_nu_uc"), QStringLiteral("checkBox_show_eta"),
                       QStringLiteral("checkBox_show_rho"), QStringLiteral("checkBox_show_T"), QStringLiteral("pushButton_follow"),
                       QStringLiteral("pushButton_clear"), QStringLiteral("pushButton_export"), QStringLiteral("pushButton_import"),
                       QStringLiteral("pushButton_exportXLSX"), QStringLiteral("pushButton_exportSelection"), QStringLiteral("pushButton_savePicture")};
    QTest::newRow("Viscosity Mapping")
        << "tab_userCalib"
        << QStringList{QStringLiteral("pushButton_calibrate"), QStringLiteral("pushButton_resetCalib"), QStringLiteral("pushButton_load"),
                       QStringLiteral("pushButton_save"), QStringLiteral("pushButton_writeTAVO")}
        << QStringList{QStringLiteral("Calculate Mapping"), QStringLiteral("Reset Mapping"), QStringLiteral("Load from File..."),
                       QStringLiteral("Save to File..."), QStringLiteral("Write to TAVO")}
        << QStringList{QStringLiteral("doubleSpinBox_T1"), QStringLiteral("doubleSpinBox_nuRef1"), QStringLiteral("doubleSpinBox_T2"),
                       QStringLiteral("doubleSpinBox_nuRef2"), QStringLiteral("pushButton_calibrate"), QStringLiteral("pushButton_resetCalib"),
                       QStringLiteral("pushButton_load"), QStringLiteral("pushButton_save"), QStringLiteral("pushButton_writeTAVO")};
    // The page "debugTab" is looked up by type in keyboard(), not by object name.
    QTest::newRow("Debug")
        << "debugTab"
        << QStringList{QStringLiteral("pushButton_airScan"), QStringLiteral("pushButton_readAllRegisters"),
                       QStringLiteral("pushButton_progCalib")}
        << QStringList{QStringLiteral("Check Resonator in Air"), QStringLiteral("Save Diagnostic Data"),
                       QStringLiteral("Program Calibration Data")}
        << QStringList{QStringLiteral("pushButton_airScan"), QStringLiteral("pushButton_readAllRegisters"),
                       QStringLiteral("pushButton_progCalib")};
}

void tst_MainWindow::keyboard()
{
    QFETCH(QString, page);
    QFETCH(QStringList, buttons);
    QFETCH(QStringList, captions);
    QFETCH(QStringList, tabOrder);
    // Every tab must exist, so that the Viscosity Mapping and Debug rows find their pages.
    const auto window = windowWithEveryTab();
    QVERIFY(window);
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    // The Debug page is found by its class. Every other page is found by its object name.
    QWidget *tab = page == QLatin1String("debugTab") ? window->findChild<DebugTab *>()
                                                     : window->findChild<QWidget *>(page);
    QVERIFY(tab);
    // Made current so that the page's widgets belong to the tab that is shown.
    tabs->setCurrentWidget(tab);

    // Each main button shows its caption unchanged and has an Alt key of its own on the page.
    QSet<QKeySequence> keys;
    for (int i = 0; i < buttons.size(); ++i) {
        auto *button = tab->findChild<QAbstractButton *>(buttons[i]);
        QVERIFY2(button, qPrintable(buttons[i]));
        QString shown = button->text();
        // Drops the '&' that marks the Alt key, so "&Connect" compares as "Connect". A doubled
        // "&&" becomes one "&", as the button shows it.
        shown.replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1"));
        QCOMPARE(shown, captions[i]);
        // mnemonic() gives Alt plus the character after '&', or an empty sequence when the text
        // has no marker.
        const QKeySequence key = QKeySequence::mnemonic(button->text());
        QVERIFY2(!key.isEmpty(), qPrintable(buttons[i] + QStringLiteral(" has no Alt key")));
        // The set holds the keys of this page only, so the same key on two different pages is
        // allowed.
        QVERIFY2(!keys.contains(key), qPrintable(key.toString() + QStringLiteral(" twice")));
        keys.insert(key);
    }

    // Tab walks the page in reading order, each field and button once.
    QStringList visited;
    // The walk starts after the page and stops on coming back to it. Only the page's own
    // descendants that take Tab focus and have no focus proxy count, so a widget that hands its
    // focus on is listed once.
    for (QWidget *w = tab->nextInFocusChain(); w != tab; w = w->nextInFocusChain()) {
        if (tab->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy())
            visited << w->objectName();
    }
    QCOMPARE(visited, tabOrder);
}

void tst_MainWindow::fitsALowScreen()
{
    const auto window = windowWithEveryTab();
    QVERIFY(window);
    auto *tabs = window->findChild<QTabWidget *>(QStringLiteral("tabWidget"));

    // A 1366 x 768 laptop screen, less a panel and the title bar: every tab, the status bar
    // included, still fits, the tall ones by scrolling.
    const QSize lowScreen(1366, 768 - 70);
    // The height limit is 768 - 70 = 698 pixels. The actual height is printed on failure.
    QVERIFY2(window->minimumSizeHint().height() <= lowScreen.height(),
             qPrintable(QString::number(window->minimumSizeHint().height())));
    QVERIFY(window->minimumSizeHint().width() <= lowScreen.width());

    // Where the screen has room, the window takes the size its tabs want and nothing scrolls.
    // Scrolling is only ever vertical: the contents are never wider than what shows.
    window->resize(window->sizeHint());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The parameter decides whether vertical scrolling is allowed. The width check applies in both
    // cases.
    const auto checkTabs = [&](bool scrollsVertically) {
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            // Switching tabs posts layout requests, so the sizes are read only after they have
            // settled.
            settleLayouts();
            for (auto *area : tabs->widget(i)->findChildren<QScrollArea *>()) {
                // Content no wider than the viewport means nothing scrolls sideways.
                QVERIFY2(area->widget()->width() <= area->viewport()->width(),
                         qPrintable(tabs->tabText(i)));
                if (!scrollsVertically)
                    QVERIFY2(area->verticalScrollBar()->maximum() == 0, qPrintable(tabs->tabText(i)));
            }
        }
    };
    checkTabs(false);

    // A text that widens a tab once a sensor is connected widens the window, as it would
    // without the scrolling; narrow as the window then is, wrapped text may make it scroll.
    find<QLabel>(*window, "label_firmwareDate")->setText(QString(60, QLatin1Char('8')));
    // Now the window is wider but its height is unchanged, so wrapped text may scroll vertically;
    // the width check still holds.
    checkTabs(true);
}

// Builds a GUI application and runs the private slots in the order they are declared, each _data
// slot feeding the test of the same name.
QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
