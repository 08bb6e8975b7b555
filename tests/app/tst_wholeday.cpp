// One user's whole day with the real main window in a real X server, against the simulated
// sensor: connect, read and write the sensor's settings, watch live data, scroll and change what
// the plot shows, select a time range with the mouse, export and import, calculate and write a
// viscosity mapping, run the service programmes, and quit. Each step is a test function that
// goes on from where the one before stopped, and each tab is photographed on the way; the
// pictures land in TAVO_ARTEFACTS_DIR.

// Mouse input through the window system's path into the window, as a real pointer's would go,
// rather than straight to the widget: a press and a move with the button held make a drag only
// there.
#define QTEST_QPA_MOUSE_HANDLING

#include "base/globals.h"
#include "app/mainwindow.h"
#include "data/currentdatatab.h"
#include "data/measurementdata.h"
#include "debug/calibrationfile.h"
#include "debug/debugtab.h"
#include "modbus/modbus.h"
#include "plot/plotwidget.h"
#include "plot/timeplotform.h"
#include "plot/timeplotwidget.h"
#include "tests/support/dialogs.h"
#include "tests/support/findwidget.h"
#include "tests/support/nearest.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>
#include <QtWidgets>

#include <memory>

namespace {

// Long enough for the link's 3000 ms time-out, its 100 ms quiet time and the wire, also in a
// sanitizer build.
constexpr int linkWaitMs = 10000;
// The simulated sensor makes a measurement a second.
constexpr int measurementWaitMs = 10000;
// A modal window nobody answers for this long was not expected by the step that runs.
constexpr int unansweredModalMs = 8000;

// The simulator's default serial number, which the calibration file must carry.
constexpr uint32_t simulatorSerial = 0x0012ABCD;

// The window's right edge stands on the scroll bar's 100 ms grid, so while it follows the newest
// record it may end up to one step before it.
bool showsNewest(const TimePlotWidget *plot)
{
    const QVector<QDateTime> &timestamps = measurementData->timestamps;
    return !timestamps.isEmpty() && plot->windowEnd().msecsTo(timestamps.last()) < TimePlotForm::scrollUnitMs;
}

QString withoutMnemonics(QString text)
{
    return text.remove(QLatin1Char('&'));
}

// Clicks in the middle of the widget, through the window, as the user's pointer would; first
// scrolls it into view, as the user would, when it lies in the scrolling part of a tall tab.
void click(QWidget *widget)
{
    QVERIFY2(widget->isVisible() && widget->isEnabled(), qPrintable(widget->objectName()));
    for (QWidget *outer = widget->parentWidget(); outer; outer = outer->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(outer)) {
            area->ensureWidgetVisible(widget);
            QCoreApplication::processEvents();
            break;
        }
    }
    QTest::mouseClick(widget, Qt::LeftButton);
}

// Types into a spin box as a user does: click into it, select what is there, type the new value.
void typeInto(QAbstractSpinBox *box, const QString &text)
{
    click(box);
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Tab);
}

// Picks the entry shown as `text` from a combo box with the mouse: a click opens the list, a
// click on the entry takes it.
void choose(QComboBox *box, const QString &text)
{
    const int target = box->findText(text);
    QVERIFY2(target >= 0, qPrintable(text));
    click(box);
    QAbstractItemView *list = box->view();
    QTRY_VERIFY(list->isVisible());
    const QModelIndex entry = list->model()->index(target, box->modelColumn(), list->rootIndex());
    list->scrollTo(entry);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(entry).center());
    QTRY_VERIFY(!list->isVisible());
    QCOMPARE(box->currentText(), text);
}

// Clicks a check box on its box, where the user aims: its middle may lie in empty space right of
// the text.
void toggle(QCheckBox *box)
{
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}

void putUInt32(QVector<uint16_t> &words, int index, uint32_t value)
{
    words[index] = uint16_t(value >> 16);
    words[index + 1] = uint16_t(value & 0xFFFF);
}

} // namespace

class tst_WholeDay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void connectToTheSensor();
    void readAndWriteSettings();
    void watchLiveData();
    void scrollAndChangeTheView();
    void selectATimeRange();
    void exportAndImport();
    void calculateAndWriteAMapping();
    void serviceProgrammes();
    void quitAfterTheQuestion();

private:
    QTabWidget *tabs() const { return find<QTabWidget>(*window, "tabWidget"); }
    void openTab(const QString &title);
    // Saves a picture of the widget's window as <artefacts>/<name>.png.
    void photograph(QWidget *widget, const QString &name);

    QTemporaryDir workDir;
    QString previousDir;
    QDir artefacts;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<MainWindow> window;
    // "title: text" of every message box answered.
    QStringList events;
    // Modal windows that stood unanswered: each step fails at its end if there are any.
    QTimer modalWatch;
    QPointer<QWidget> waitingModal;
    QElapsedTimer waitingSince;
    QStringList unexpectedModals;
};

void tst_WholeDay::initTestCase()
{
    registerSignalTypes();
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
             "this test runs in an X server: QT_QPA_PLATFORM=xcb and a DISPLAY");

    QVERIFY(QDir().mkpath(QStringLiteral(TAVO_ARTEFACTS_DIR)));
    artefacts.setPath(QStringLiteral(TAVO_ARTEFACTS_DIR));
    for (const QString &old : artefacts.entryList({QStringLiteral("*.png")}, QDir::Files))
        artefacts.remove(old);
    qInfo("screenshots go to %s", qPrintable(artefacts.absolutePath()));

    // A liquid that cools from 80 degC past 40 degC in half a minute, and an air scan of a second.
    sim.reset(new Simulator({QStringLiteral("--fast-cooldown"), QStringLiteral("--air-scan-ms"),
                             QStringLiteral("1000")}));
    QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));

    // What the user finds in the morning: a folder of its own with the settings file of a
    // service technician, who sees the mapping and the service tab.
    previousDir = QDir::currentPath();
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        settings.setValue(QStringLiteral("debug"), true);
        settings.setValue(QStringLiteral("extraPorts"), sim->portName());
        settings.setValue(QStringLiteral("customization/viscosityMapping"), true);
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }

    // Start-up as main() does it.
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        readCustomization(settings);
        useCLocaleEverywhere();
    }
    QVERIFY(viscosityMapping);

    modalWatch.setInterval(100);
    connect(&modalWatch, &QTimer::timeout, this, [this] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal != waitingModal) {
            waitingModal = modal;
            waitingSince.start();
            return;
        }
        if (modal && waitingSince.elapsed() > unansweredModalMs) {
            const auto *box = qobject_cast<QMessageBox *>(modal);
            unexpectedModals << QString::fromLatin1(modal->metaObject()->className()) + QStringLiteral(" \"")
                                    + modal->windowTitle() + QStringLiteral("\" ")
                                    + (box ? box->text() : QString());
            // Closed like Escape would, so the step in its loop gets on and reports it.
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            else
                modal->close();
        }
    });
    modalWatch.start();

    window.reset(new MainWindow);
    window->resize(1100, 750);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY2(unexpectedModals.isEmpty(), qPrintable(QStringLiteral("unanswered at start-up: ")
                                                    + unexpectedModals.join(QLatin1Char('\n'))));
    QCOMPARE(window->windowTitle(), QStringLiteral("TAVO-Rarivazi"));
}

void tst_WholeDay::cleanupTestCase()
{
    modalWatch.stop();
    window.reset();
    if (sim)
        sim->stop();
    QDir::setCurrent(previousDir);
}

void tst_WholeDay::cleanup()
{
    // A question the step did not expect, such as an offer to restore an earlier recording.
    const QString unexpected = unexpectedModals.join(QLatin1Char('\n'));
    unexpectedModals.clear();
    QVERIFY2(unexpected.isEmpty(), qPrintable(QStringLiteral("unanswered: ") + unexpected));
}

void tst_WholeDay::openTab(const QString &title)
{
    QTabWidget *tabWidget = tabs();
    int index = -1;
    for (int i = 0; i < tabWidget->count(); ++i) {
        if (withoutMnemonics(tabWidget->tabText(i)) == title)
            index = i;
    }
    QVERIFY2(index >= 0, qPrintable(title));
    QTabBar *bar = tabWidget->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
    QTRY_COMPARE(tabWidget->currentIndex(), index);
}

void tst_WholeDay::photograph(QWidget *widget, const QString &name)
{
    // Painted by now: the picture shows what the user sees after this step.
    QApplication::processEvents();
    const QString fileName = artefacts.filePath(name + QStringLiteral(".png"));
    QVERIFY2(widget->window()->grab().save(fileName), qPrintable(fileName));
    qInfo("screenshot %s", qPrintable(fileName));
}

void tst_WholeDay::connectToTheSensor()
{
    openTab(QStringLiteral("Settings"));
    auto *ports = find<QComboBox>(*window, "comboBox_serialPort");
    const QString entry = sim->portName() + QStringLiteral(" : virtual port");
    QTRY_VERIFY_WITH_TIMEOUT(ports->findText(entry) >= 0, linkWaitMs);
    choose(ports, entry);
    QCOMPARE(find<QComboBox>(*window, "comboBox_connectBaudrate")->currentText(), QStringLiteral("19200"));
    QCOMPARE(find<QSpinBox>(*window, "spinBox_connectAddress")->value(), 1);

    click(find<QPushButton>(*window, "pushButton_connect"));
    auto *deviceSettings = find<QGroupBox>(*window, "groupBox_settings");
    QTRY_VERIFY_WITH_TIMEOUT(deviceSettings->isEnabled(), linkWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>(*window, "label_serial")->text(), QStringLiteral("00-12-AB-CD"),
                              linkWaitMs);
    QCOMPARE(deviceSerialNumber, simulatorSerial);
    QCOMPARE(find<QLabel>(*window, "label_firmwareDate")->text(), QStringLiteral("2024-11-15 00:00:00"));
}

void tst_WholeDay::readAndWriteSettings()
{
    auto *filterLength = find<QSpinBox>(*window, "spinBox_filterLength");
    auto *source = find<QComboBox>(*window, "comboBox_analog_1");
    auto *minimum = find<QDoubleSpinBox>(*window, "doubleSpinBox_analog_1_min");
    auto *maximum = find<QDoubleSpinBox>(*window, "doubleSpinBox_analog_1_max");
    // The simulator's factory settings, read with the connection.
    QCOMPARE(find<QComboBox>(*window, "comboBox_modbusBaudrate")->currentText(), QStringLiteral("19200"));
    QCOMPARE(source->currentText(), QStringLiteral("Temperature"));
    QCOMPARE(maximum->value(), 150.0);
    photograph(window.get(), QStringLiteral("01-settings"));

    typeInto(filterLength, QStringLiteral("12"));
    choose(source, QStringLiteral("Density"));
    typeInto(minimum, QStringLiteral("700"));
    typeInto(maximum, QStringLiteral("1100"));
    QCOMPARE(filterLength->value(), 12);
    QCOMPARE(maximum->value(), 1100.0);

    // The sensor confirms every write and reads back what was written, while the live poll
    // goes on.
    const int recordsBefore = measurementData->timestamps.size();
    answerBox(events);
    click(find<QPushButton>(*window, "pushButton_write"));
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{QStringLiteral("Write Settings: Settings written.")}, linkWaitMs);
    events.clear();
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->timestamps.size() >= recordsBefore + 2, linkWaitMs);
    for (QLabel *label : window->statusBar()->findChildren<QLabel *>())
        QVERIFY2(!label->text().startsWith(QLatin1String("Modbus Error")), qPrintable(label->text()));

    // Read back: the panel shows something else, and Connect reads the sensor's settings again.
    filterLength->setValue(1);
    choose(source, QStringLiteral("None"));
    auto *deviceSettings = find<QGroupBox>(*window, "groupBox_settings");
    click(find<QPushButton>(*window, "pushButton_disconnect"));
    click(find<QPushButton>(*window, "pushButton_connect"));
    QTRY_VERIFY_WITH_TIMEOUT(deviceSettings->isEnabled() && filterLength->value() == 12, linkWaitMs);
    QCOMPARE(source->currentText(), QStringLiteral("Density"));
    QCOMPARE(minimum->value(), 700.0);
    QCOMPARE(maximum->value(), 1100.0);
    QCOMPARE(events, QStringList());
}

void tst_WholeDay::watchLiveData()
{
    openTab(QStringLiteral("Live Data"));
    auto *plot = find<TimePlotWidget>(*window, "timePlot");
    const QVector<QDateTime> &timestamps = measurementData->timestamps;
    const int start = timestamps.size();
    QTRY_VERIFY_WITH_TIMEOUT(timestamps.size() >= start + 3, measurementWaitMs);

    // A fault for a few measurements: the plot shades that period, and the status bar names it.
    sim->command(QStringLiteral("state 2"));
    QTRY_VERIFY_WITH_TIMEOUT(!measurementData->systemState.isEmpty() && measurementData->systemState.last() == 2,
                             measurementWaitMs);
    QLabel *stateLabel = nullptr;
    for (QLabel *label : window->statusBar()->findChildren<QLabel *>()) {
        if (label->text().startsWith(QLatin1String("Current System State")))
            stateLabel = label;
    }
    QVERIFY(stateLabel);
    QCOMPARE(stateLabel->text(), QStringLiteral("Current System State: out of range"));
    const int faultStart = timestamps.size();
    QTRY_VERIFY_WITH_TIMEOUT(timestamps.size() >= faultStart + 2, measurementWaitMs);
    sim->command(QStringLiteral("state 0"));
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->systemState.last() == 0, measurementWaitMs);
    QTRY_COMPARE(stateLabel->text(), QStringLiteral("Current System State: normal"));
    const int afterFault = timestamps.size();
    QTRY_VERIFY_WITH_TIMEOUT(timestamps.size() >= afterFault + 2, measurementWaitMs);

    // The window follows the newest record, and every frame number is new.
    QTRY_VERIFY_WITH_TIMEOUT(showsNewest(plot), measurementWaitMs);
    const QVector<uint32_t> &frames = measurementData->frameNr;
    for (int i = 1; i < frames.size(); ++i)
        QVERIFY(frames.at(i) > frames.at(i - 1));
    photograph(window.get(), QStringLiteral("02-live-data"));
}

void tst_WholeDay::scrollAndChangeTheView()
{
    auto *form = find<TimePlotForm>(*window, "timePlot");
    auto *plot = form->findChild<TimePlotWidget *>(QStringLiteral("timePlot"));
    auto *visibleTime = find<QComboBox>(*window, "comboBox_time");
    auto *scrollBar = find<QScrollBar>(*window, "horizontalScrollBar_time");
    QVERIFY(plot);

    // Ten seconds visible, and twice that recorded, so there is a page of history to go back to.
    choose(visibleTime, QStringLiteral("10 sec"));
    QTRY_VERIFY_WITH_TIMEOUT(scrollBar->maximum() >= scrollBar->minimum() + scrollBar->pageStep(),
                             3 * measurementWaitMs);
    QTRY_COMPARE(scrollBar->value(), scrollBar->maximum());

    // A click on the scroll bar's trough left of the handle goes back a page.
    const QDateTime endBefore = plot->windowEnd();
    QTest::mouseClick(scrollBar, Qt::LeftButton, {}, QPoint(scrollBar->width() / 20, scrollBar->height() / 2));
    QTRY_VERIFY(scrollBar->value() < scrollBar->maximum());
    QTRY_VERIFY(plot->windowEnd() < endBefore);

    // Scrolled back, the window stays put while records arrive (each one moves a following
    // window at once).
    const QDateTime heldEnd = plot->windowEnd();
    const int records = measurementData->timestamps.size();
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->timestamps.size() > records, measurementWaitMs);
    QCOMPARE(plot->windowEnd(), heldEnd);

    // The wheel over the plot scrolls time as well, one notch forward.
    const int before = scrollBar->value();
    const QPoint centre = plot->rect().center();
    QWheelEvent wheel(centre, plot->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(plot, &wheel);
    QTRY_VERIFY(scrollBar->value() != before);

    // End on the scroll bar goes back to following the newest record.
    click(scrollBar);
    QTest::keyClick(scrollBar, Qt::Key_End);
    QTRY_COMPARE(scrollBar->value(), scrollBar->maximum());
    const int now = measurementData->timestamps.size();
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->timestamps.size() > now, measurementWaitMs);
    QTRY_VERIFY(showsNewest(plot));

    // Fewer curves: density off, and the plot has one band less.
    const int bands = plot->bandCount();
    auto *density = find<QCheckBox>(*window, "checkBox_show_rho");
    QVERIFY(density->isChecked());
    toggle(density);
    QVERIFY(!density->isChecked());
    QVERIFY(!(form->visibleGraphs() & TimePlotForm::densityBit));
    QTRY_COMPARE(plot->bandCount(), bands - 1);

    // A minute visible: the whole day so far, for the selection that follows.
    choose(visibleTime, QStringLiteral("1 min"));
    QTRY_VERIFY(plot->windowStart() <= measurementData->timestamps.first());
}

void tst_WholeDay::selectATimeRange()
{
    auto *plot = find<TimePlotForm>(*window, "timePlot")->findChild<TimePlotWidget *>(QStringLiteral("timePlot"));
    QVERIFY(plot);
    // The mapping wants the liquid well cooled: from about 80 degC to below 42 degC.
    QTRY_VERIFY_WITH_TIMEOUT(!measurementData->T.isEmpty() && measurementData->T.last() < 42.0, 60000);
    QTRY_VERIFY(showsNewest(plot));
    QVERIFY(plot->windowStart() <= measurementData->timestamps.first());

    // A drag from just before the first record to just after the newest.
    const QVector<QDateTime> &timestamps = measurementData->timestamps;
    const int left = std::max(TimePlotWidget::plotLeft + 1, plot->timeToX(timestamps.first()) - 3);
    const int right = std::min(plot->width() - 2, plot->timeToX(timestamps.last()) + 3);
    const int y = plot->height() / 2;
    QSignalSpy selections(find<CurrentDataTab>(*window, "tab_currentData"), &CurrentDataTab::selectionChanged);
    const QDateTime newest = timestamps.last();
    QTest::mousePress(plot, Qt::LeftButton, {}, QPoint(left, y));
    QTest::mouseMove(plot, QPoint((left + right) / 2, y));
    QTest::mouseMove(plot, QPoint(right, y));
    QTest::mouseRelease(plot, Qt::LeftButton, {}, QPoint(right, y));
    QTRY_COMPARE(selections.count(), 1);
    const QDateTime from = selections.first().at(0).toDateTime();
    const QDateTime to = selections.first().at(1).toDateTime();
    // The drag ends at the plot's right edge, which may stand a step before the newest record.
    QVERIFY2(from <= timestamps.first() && to.msecsTo(newest) < 1000,
             qPrintable(from.toString(Qt::ISODateWithMs) + QStringLiteral(" .. ") + to.toString(Qt::ISODateWithMs)));
    photograph(window.get(), QStringLiteral("03-live-data-selection"));

    // The mapping tab got it.
    const QString shown = find<QLabel>(*window, "label_selectionTime")->text();
    QCOMPARE(shown, from.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral("  -  ")
                        + to.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

void tst_WholeDay::exportAndImport()
{
    const QString csv = workDir.filePath(QStringLiteral("day.csv"));
    const QString xlsx = workDir.filePath(QStringLiteral("day.xlsx"));

    // The user types the name without its suffix; the tab adds it.
    chooseFile(workDir.filePath(QStringLiteral("day")));
    click(find<QPushButton>(*window, "pushButton_export"));
    QVERIFY(QFileInfo(csv).size() > 0);
    const QVector<uint32_t> exported = measurementData->frameNr;

    chooseFile(workDir.filePath(QStringLiteral("day")));
    click(find<QPushButton>(*window, "pushButton_exportXLSX"));
    QFile workbook(xlsx);
    QVERIFY(workbook.open(QIODevice::ReadOnly));
    QCOMPARE(workbook.read(2), QByteArray("PK")); // a zip container
    workbook.close();

    // Cleared, after the question, and back from the file.
    answerBox(events, QMessageBox::Yes);
    click(find<QPushButton>(*window, "pushButton_clear"));
    QCOMPARE(events, QStringList{QStringLiteral("Clear data: Are you sure?")});
    events.clear();
    QVERIFY(measurementData->frameNr.size() < exported.size());

    chooseFile(csv);
    click(find<QPushButton>(*window, "pushButton_import"));
    QCOMPARE(events, QStringList());
    // A measurement that came in while the file was written stays out of it.
    const QVector<uint32_t> &imported = measurementData->frameNr;
    QVERIFY2(imported.size() >= exported.size() - 1,
             qPrintable(QStringLiteral("%1 of %2").arg(imported.size()).arg(exported.size())));
    QCOMPARE(imported.mid(0, exported.size() - 1), exported.mid(0, exported.size() - 1));
}

void tst_WholeDay::calculateAndWriteAMapping()
{
    openTab(QStringLiteral("Viscosity Mapping"));
    QWidget *tab = tabs()->currentWidget();
    QVERIFY(find<QLabel>(*window, "label_temperatureRange")->text() != QStringLiteral(" - "));

    // Lab references at two temperatures inside the selection: a quarter more than the sensor
    // sees there.
    const QVector<double> &T = measurementData->T;
    const QVector<double> &nu = measurementData->nu;
    const int hot = nearestIndex(T, 65.0);
    const int cool = nearestIndex(T, 45.0);
    const auto number = [](double value, int decimals) { return QString::number(value, 'f', decimals); };
    typeInto(find<QDoubleSpinBox>(*tab, "doubleSpinBox_T1"), number(T.at(hot), 2));
    typeInto(find<QDoubleSpinBox>(*tab, "doubleSpinBox_nuRef1"), number(1.25 * nu.at(hot), 3));
    typeInto(find<QDoubleSpinBox>(*tab, "doubleSpinBox_T2"), number(T.at(cool), 2));
    typeInto(find<QDoubleSpinBox>(*tab, "doubleSpinBox_nuRef2"), number(1.25 * nu.at(cool), 3));

    click(find<QPushButton>(*tab, "pushButton_calibrate"));
    QCOMPARE(events, QStringList());
    QCOMPARE(find<QLabel>(*tab, "label_messageBox")->text(), QString());
    const double k = find<QLabel>(*tab, "label_k")->text().toDouble();
    const double alpha = find<QLabel>(*tab, "label_alpha")->text().toDouble();
    QVERIFY2(std::abs(k * std::pow(nu.at(hot), alpha) - 1.25 * nu.at(hot)) < 0.01 * nu.at(hot),
             qPrintable(QStringLiteral("k %1 alpha %2").arg(k).arg(alpha)));
    QVERIFY(find<QLabel>(*tab, "label_nuErr")->text() != QStringLiteral("-"));

    // The result plot opens in a window of its own.
    PlotWidget *plotWindow = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *plot = qobject_cast<PlotWidget *>(widget); plot && plot->isVisible())
            plotWindow = plot;
    }
    QVERIFY(plotWindow);
    QVERIFY(QTest::qWaitForWindowExposed(plotWindow));
    QCOMPARE(plotWindow->seriesCount(), 4);
    photograph(window.get(), QStringLiteral("04-viscosity-mapping"));
    photograph(plotWindow, QStringLiteral("05-viscosity-mapping-plot"));
    plotWindow->close();

    // Written to the sensor and read back.
    answerBox(events);
    click(find<QPushButton>(*tab, "pushButton_writeTAVO"));
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{QStringLiteral("Viscosity Mapping: Write was successful.")},
                              linkWaitMs);
    events.clear();

    // From the next measurements on the sensor reports the mapped viscosity.
    const int writtenAt = measurementData->nuUc.size();
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->nuUc.size() > writtenAt + 1, measurementWaitMs);
    const double mapped = measurementData->nuUc.last();
    const double raw = measurementData->nu.last();
    QVERIFY2(std::abs(mapped - k * std::pow(raw, alpha)) < 0.1 + 0.01 * mapped,
             qPrintable(QStringLiteral("%1 from %2").arg(mapped).arg(raw)));
}

void tst_WholeDay::serviceProgrammes()
{
    openTab(QStringLiteral("Debug"));
    auto *debugTab = qobject_cast<DebugTab *>(tabs()->currentWidget());
    QVERIFY(debugTab);
    auto *message = find<QLabel>(*debugTab, "label_message");

    // The air scan: asked first, then a box says it started, the tab polls until the sensor
    // is done.
    answerBox(events, QMessageBox::Yes);
    click(find<QPushButton>(*debugTab, "pushButton_airScan"));
    answerBox(events);
    QTRY_COMPARE_WITH_TIMEOUT(events,
                              (QStringList{QStringLiteral("Air Scan: Is the resonator clean, dry and in air?\n"
                                                          "The air scan takes about 1 min."),
                                           QStringLiteral("Air Scan: Air Scan started. This takes about 1 min to complete...")}),
                              linkWaitMs);
    events.clear();
    // The tab looks every 5 s; the simulated scan takes a second.
    QTRY_COMPARE_WITH_TIMEOUT(message->text(), QStringLiteral("Air scan looks good."), 20000);
    QCOMPARE(debugTab->currentRequestState(), int(DebugTab::noRequest));
    photograph(window.get(), QStringLiteral("06-debug"));

    // The diagnostic dump goes where the user says; the dialog offers the sensor's serial number.
    QString offered;
    const QString dump = workDir.filePath(QStringLiteral("dump.bin"));
    chooseFile(dump, [this] { answerBox(events); }, [&offered](QFileDialog *dialog) {
        offered = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
    });
    click(find<QPushButton>(*debugTab, "pushButton_readAllRegisters"));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, linkWaitMs);
    QVERIFY2(offered.startsWith(QLatin1String("dump-00-12-AB-CD-")), qPrintable(offered));
    QCOMPARE(events.takeFirst(), QStringLiteral("Diagnostic Data: Diagnostic data was written to file:\n") + dump);
    QCOMPARE(QFileInfo(dump).size(), qint64(2 * 149));

    // A calibration file made for this sensor, programmed after the question.
    QVector<uint16_t> image(calibrationImageWords);
    for (int i = 0; i < image.size(); ++i)
        image[i] = uint16_t(0x2000 + 7 * i);
    image[CalibrationWord::testValue] = calibrationTestValue;
    putUInt32(image, CalibrationWord::serialNumber, simulatorSerial);
    const QDateTime calibrated(QDate(2025, 6, 3), QTime(14, 15, 16));
    putUInt32(image, CalibrationWord::calibrationDate, uint32_t(calibrated.toSecsSinceEpoch()));
    const QString calibrationFile = workDir.filePath(QStringLiteral("calibration.bin"));
    {
        QFile file(calibrationFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(registerImageBytes(image));
    }
    chooseFile(calibrationFile, [this] { answerBox(events, QMessageBox::Yes); });
    click(find<QPushButton>(*debugTab, "pushButton_progCalib"));
    QCOMPARE(events.size(), 1);
    QVERIFY2(events.takeFirst().startsWith(QStringLiteral("Calibration File: Date of calibration file: ")),
             "no question before programming");
    answerBox(events);
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{QStringLiteral("Calibration Data: Calibration data was written successfully.")},
                              linkWaitMs);
    events.clear();
    QCOMPARE(find<QLabel>(*debugTab, "label_calibDate")->text(), QStringLiteral("2025-06-03 14:15:16"));
}

void tst_WholeDay::quitAfterTheQuestion()
{
    // Ctrl+Q first, answered No.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    answerBox(events, QMessageBox::No);
    QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
    QTRY_COMPARE(events, QStringList{QStringLiteral("Quit: Are you sure?")});
    QVERIFY(window->isVisible());
    // Still at work after No.
    const int records = measurementData->timestamps.size();
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->timestamps.size() > records, measurementWaitMs);

    // Then the window's close button, answered Yes.
    events.clear();
    answerBox(events, QMessageBox::Yes);
    QTest::ignoreMessage(QtDebugMsg, "application closed");
    QVERIFY(window->close());
    QCOMPARE(events, QStringList{QStringLiteral("Quit: Are you sure?")});
    QVERIFY(!window->isVisible());
}

QTEST_MAIN(tst_WholeDay)
#include "tst_wholeday.moc"
