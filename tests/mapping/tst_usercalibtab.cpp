// The Viscosity Mapping tab: its form, the selection taken from the Live Data plot, Calculate
// Mapping with its checks in their order and its plot windows, the write to the sensor with the
// read-back check, the parameter file dialogs, and at the end a mapping computed from a recorded
// cool-down of the simulated sensor, written to it and seen in the live data.

#include "base/globals.h"
#include "data/currentdatatab.h"
#include "data/measurementdata.h"
#include "mapping/usercalibtab.h"
#include "modbus/modbus.h"
#include "plot/plotwidget.h"
#include "tests/support/dialogs.h"
#include "tests/support/findwidget.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>
#include <QtWidgets>

#include <cmath>
#include <functional>

namespace {

// The fluid of the synthetic records: nu(T) = 1 cSt * exp(500 °C / (T + 100 °C)).
double fluid(double T)
{
    // Per the formula above, ln nu is 500/(T + 100), so nu is about 35.6 cSt at 40 °C and about
    // 13.9 cSt at 90 °C: it falls with temperature, as the checks in Calculate Mapping require.
    return vogelViscosity(1.0, 500.0, 100.0, T);
}

// A fixed start makes the record times reproducible, so selections can be built from it to the
// millisecond.
const QDateTime recordingStart(QDate(2025, 3, 1), QTime(10, 0));

// One record a second, T and nu as given.
void record(const QVector<double> &T, const std::function<double(double)> &nuAt = fluid)
{
    // Clearing first makes each call replace the store rather than add to it; record i is stamped
    // i seconds after the start and numbered i + 1, and the other fields stay constant.
    measurementData->clear();
    for (int i = 0; i < T.size(); ++i) {
        // A failed append ends this helper and is recorded as a failure of the running test
        // function.
        QVERIFY(measurementData->append(recordingStart.addSecs(i), uint32_t(i + 1), 0, T.at(i),
                                        850.0, nuAt(T.at(i)), 0.0, qQNaN()));
    }
}

// A cool-down from 104 to 20 °C in steps of 4 °C.
QVector<double> coolDown()
{
    // 104 down to 20 in steps of 4 is exact in double, so 20 is included: 22 values in all.
    QVector<double> T;
    for (double t = 104.0; t >= 20.0; t -= 4.0)
        T.append(t);
    return T;
}

// Every record but the last, which a selection ending after it leaves out.
void selectAll(UserCalibTab &tab)
{
    // One second of margin on each side puts every record inside the bounds; with coolDown() that
    // gives 21 records, 104 down to 24 °C.
    tab.on_selectionChanged(measurementData->firstTime().addSecs(-1),
                            measurementData->lastTime().addSecs(1));
}

// Looks the label up by its object name in the tab's form.
QString text(const QWidget &tab, const char *label)
{
    return find<QLabel>(tab, label)->text();
}

// The spin boxes clamp and round what is set (nuRef keeps three decimals), and the tab reads them
// when Calculate Mapping runs.
void setInputs(const QWidget &tab, double T1, double nuRef1, double T2, double nuRef2)
{
    find<QDoubleSpinBox>(tab, "doubleSpinBox_T1")->setValue(T1);
    find<QDoubleSpinBox>(tab, "doubleSpinBox_nuRef1")->setValue(nuRef1);
    find<QDoubleSpinBox>(tab, "doubleSpinBox_T2")->setValue(T2);
    find<QDoubleSpinBox>(tab, "doubleSpinBox_nuRef2")->setValue(nuRef2);
}

// Calculate Mapping opens its plot as a top-level window, so counting top-level PlotWidgets counts
// the plots it opened; cleanup() deletes them all.
QList<PlotWidget *> plotWindows()
{
    QList<PlotWidget *> plots;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *plot = qobject_cast<PlotWidget *>(widget))
            plots.append(plot);
    }
    return plots;
}

} // namespace

// Drives UserCalibTab directly through its slots and buttons, with the globals and the shared
// measurement store set up per case, and answers every modal message box automatically.
class tst_UserCalibTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formAtStart();
    void picture_data();
    void picture();
    void selection();
    void calculateRefuses_data();
    void calculateRefuses();
    void calculateMapping();
    void failedFitKeepsTheMapping_data();
    void failedFitKeepsTheMapping();
    void unusableSamplesLeftOut();
    void writeRefusesAnUnusableMapping();
    void loadRefusesBadFiles_data();
    void loadRefusesBadFiles();
    void write_data();
    void write();
    void readBackMessages_data();
    void readBackMessages();
    void parameterFile();
    void parameterFileDialogsCancelled();

    void simulatedSensorGuardsTheMapping();
    void mappingReachesTheLiveData();

private:
    // Serves as the current directory of every case, so the picture and the .iuc files are found
    // and written there and removed with it.
    QTemporaryDir workDir;
    // The directory to return to in cleanup(), before workDir is removed.
    QString previousDir;
    // The modal message boxes seen, as "title: text", each answered with OK.
    QStringList boxes;
    // Polls every 10 ms; because its timer also fires inside a message box's own event loop, it
    // can record and close a box while the slot that opened it is still blocked in it.
    QTimer boxWatcher;
};

void tst_UserCalibTab::initTestCase()
{
    registerSignalTypes();
    previousDir = QDir::currentPath();
    // The label and spin box texts compared below use a dot as the decimal separator.
    useCLocaleEverywhere();

    boxWatcher.setInterval(10);
    connect(&boxWatcher, &QTimer::timeout, this, [this] {
        // Only a visible modal QMessageBox counts; other modal widgets and idle ticks are ignored.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Information boxes are recorded as "info"; any other icon is recorded as "warning".
        const QString kind = box->icon() == QMessageBox::Information ? QStringLiteral("info")
                                                                      : QStringLiteral("warning");
        // The recorded form is "kind | title | text", which is what the expected strings in the
        // cases spell out.
        boxes << kind + QStringLiteral(" | ") + box->windowTitle() + QStringLiteral(" | ")
                     + box->text();
        // Each box the tab shows is expected to offer a single button, so clicking OK is the only
        // answer.
        QCOMPARE(box->buttons().size(), 1);
        // Clicking OK ends the box's event loop and lets the blocked slot go on.
        box->button(QMessageBox::Ok)->click();
    });
}

void tst_UserCalibTab::init()
{
    // Files left by an earlier case are removed so the "missing" picture row and the
    // empty-directory check start clean.
    QVERIFY(QDir::setCurrent(workDir.path()));
    for (const QString &name : QDir::current().entryList(QDir::Files))
        QFile::remove(name);
    // Each case starts with no records, the default product name, no sensor (serial 0) and no
    // firmware date.
    measurementData->clear();
    productName = QStringLiteral("TAVO");
    deviceSerialNumber = 0;
    firmwareDate = QDateTime();
    boxes.clear();
    // Started per case and stopped in cleanup(), so no box from one case is counted in the next.
    boxWatcher.start();
}

void tst_UserCalibTab::cleanup()
{
    // Stopping the watcher before the windows are deleted keeps it from reacting while they go
    // away.
    boxWatcher.stop();
    // Leftover plot windows are deleted so the next case counts from zero.
    qDeleteAll(plotWindows());
    // Leaves workDir so the temporary directory can be removed at the end.
    QDir::setCurrent(previousDir);
}

void tst_UserCalibTab::formAtStart()
{
    // The product name is read when the tab is built, so it must be set before construction.
    productName = QStringLiteral("VISCO");
    UserCalibTab tab;

    QCOMPARE(tab.windowTitle(), QStringLiteral("Form"));
    // Alt+W writes; an ampersand in the product's name is shown, not taken for a second key.
    QCOMPARE(find<QPushButton>(tab, "pushButton_writeTAVO")->text(), QStringLiteral("&Write to VISCO"));
    // A second tab built under a name with an ampersand shows it doubled, so it is displayed and
    // not taken as a mnemonic.
    productName = QStringLiteral("R&D-VISCO");
    const UserCalibTab ampersandTab;
    QCOMPARE(find<QPushButton>(ampersandTab, "pushButton_writeTAVO")->text(),
             QStringLiteral("&Write to R&&D-VISCO"));
    productName = QStringLiteral("VISCO");
    const QString description = text(tab, "label_description");
    QVERIFY(description.startsWith(
        QStringLiteral("This form can be used to generate a viscosity mapping to make the VISCO "
                       "measurement results more comparable to reference data that was acquired "
                       "using different measurement principles.\n\n1.    Record the temperature")));
    // The button is named as the form names it.
    QVERIFY(description.contains(QStringLiteral(
        "\n4.    Press “Calculate Mapping” to calculate the parameters k and α of the mapping.\n")));
    QCOMPARE(find<QPushButton>(tab, "pushButton_calibrate")->text(), QStringLiteral("&Calculate Mapping"));
    QVERIFY(description.contains(
        QStringLiteral("5.    Connect to the VISCO and press \"Write to VISCO\" to transfer")));
    QVERIFY(description.endsWith(
        QStringLiteral("parameters.\n\nThe mapped viscosity is shown in the Live Data as "
                       "\"kin. Viscosity mapped.\"")));

    // Reset Mapping has run: the identity mapping, no model, no message.
    QCOMPARE(text(tab, "label_k"), QStringLiteral("1.00000"));
    QCOMPARE(text(tab, "label_alpha"), QStringLiteral("1.00000"));
    QCOMPARE(text(tab, "label_nuErr"), QStringLiteral("-"));
    QCOMPARE(text(tab, "label_messageBox"), QString());
    QCOMPARE(text(tab, "label_selectionTime"), QStringLiteral("-"));
    QCOMPARE(text(tab, "label_temperatureRange"), QStringLiteral("-"));
    // The selection hint shows while no data is selected.
    QVERIFY(!find<QLabel>(tab, "label_selectionHint")->isHidden());

    const auto *T1 = find<QDoubleSpinBox>(tab, "doubleSpinBox_T1");
    // T1 accepts -99.99 to 999.9 at two decimals; a loaded value beyond that is clamped in the
    // display (see parameterFile).
    QCOMPARE(T1->minimum(), -99.99);
    QCOMPARE(T1->maximum(), 999.9);
    QCOMPARE(T1->decimals(), 2);
    const auto *nuRef2 = find<QDoubleSpinBox>(tab, "doubleSpinBox_nuRef2");
    QCOMPARE(nuRef2->maximum(), 9999.0);
    QCOMPARE(nuRef2->decimals(), 3);

    // The reference values start at the inputs.
    const MappingParameters &p = tab.mappingParameters();
    // The reference temperatures come from the spin boxes' start values, and a NaN A means no
    // fluid model has been fitted yet.
    QCOMPARE(p.T1, 40.0);
    QCOMPARE(p.T2, 100.0);
    QCOMPARE(p.nuRef1, 0.0);
    QCOMPARE(p.nuRef2, 0.0);
    QVERIFY(std::isnan(p.A));
}

void tst_UserCalibTab::picture_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("in the working directory") << true;
    QTest::newRow("missing") << false;
}

void tst_UserCalibTab::picture()
{
    QFETCH(bool, present);
    // The tab looks for the picture in the current directory, which init() set to workDir; the
    // copy must come before construction.
    if (present)
        QVERIFY(QFile::copy(QStringLiteral(TAVO_PICTURES_DIR "/visc-map.svg"),
                            QStringLiteral("visc-map.svg")));
    UserCalibTab tab;
    // The svg needs the toolkit's svg image plugin at run time.
    QCOMPARE(!find<QLabel>(tab, "label_visc_map")->pixmap(Qt::ReturnByValue).isNull(), present);
}

void tst_UserCalibTab::selection()
{
    UserCalibTab tab;
    // The window reaches from 30 s before the first record to five minutes after it.
    const QDateTime left(QDate(2025, 3, 1), QTime(9, 59, 30));
    const QDateTime right(QDate(2025, 3, 1), QTime(10, 5));

    const QLabel *hint = find<QLabel>(tab, "label_selectionHint");

    // An empty store: the times show to the second, nothing is selected, the hint stays.
    tab.on_selectionChanged(left, right);
    QCOMPARE(text(tab, "label_selectionTime"),
             QStringLiteral("2025-03-01 09:59:30  -  2025-03-01 10:05:00"));
    QCOMPARE(text(tab, "label_temperatureRange"), QStringLiteral(" - "));
    QVERIFY(!hint->isHidden());

    // A temperature the sensor could not measure, or an infinite one, stays out of the range.
    QVector<double> temperatures = coolDown();
    // Index 3 is 92 °C and index 5 is 84 °C; both stay in the store but not in the range.
    temperatures[3] = qQNaN();
    temperatures[5] = qInf();
    record(temperatures);
    tab.on_selectionChanged(left, right);
    // 104 °C comes first, the last record (20 °C) is left out.
    QCOMPARE(text(tab, "label_temperatureRange"), QStringLiteral("24.00  -  104.00"));
    QVERIFY(hint->isHidden());

    // Between two records: nothing, the hint again, and Calculate Mapping asks for data.
    tab.on_selectionChanged(recordingStart.addMSecs(2100), recordingStart.addMSecs(2900));
    QCOMPARE(text(tab, "label_temperatureRange"), QStringLiteral(" - "));
    QVERIFY(!hint->isHidden());
    // Valid reference inputs, so the only check left to fail is the missing data.
    setInputs(tab, 40, 30, 90, 8);
    tab.on_pushButton_calibrate_clicked();
    QCOMPARE(boxes, QStringList{
        QStringLiteral("warning | Viscosity Mapping | Invalid data section. Please select data section first.")});
}

void tst_UserCalibTab::calculateRefuses_data()
{
    QTest::addColumn<double>("T1");
    QTest::addColumn<double>("nuRef1");
    QTest::addColumn<double>("T2");
    QTest::addColumn<double>("nuRef2");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<QString>("message");

    // The expected messages must match the tab's texts exactly, character for character.
    const QString oneOrTwo =
        QStringLiteral("Invalid input. Enter 1 or 2 sets of reference temperatures / viscosites.");
    const QString zero = QStringLiteral("Invalid input. Viscosity must not be 0.");
    const QString decrease =
        QStringLiteral("Invalid input. Viscosity must decrease with higher temperature.");
    const QString noData = QStringLiteral("Invalid data section. Please select data section first.");

    // Each check comes before the next: every row but the last has data selected.
    QTest::newRow("the initial inputs: two temperatures, one viscosity")
        << 40.0 << 0.0 << 100.0 << 0.0 << true << oneOrTwo;
    // Same temperature, different viscosities: neither one point nor two distinct ones.
    QTest::newRow("one temperature, two viscosities") << 40.0 << 10.0 << 40.0 << 12.0 << true << oneOrTwo;
    // Two equal pairs count as one point, so the zero check is reached; two different temperatures
    // with both viscosities 0 (the first row) fail the count check instead.
    QTest::newRow("one point of viscosity 0") << 40.0 << 0.0 << 40.0 << 0.0 << true << zero;
    QTest::newRow("two points, one of viscosity 0") << 40.0 << 10.0 << 100.0 << 0.0 << true << zero;
    QTest::newRow("rising with temperature") << 20.0 << 10.0 << 40.0 << 12.0 << true << decrease;
    QTest::newRow("rising, given the other way round")
        << 40.0 << 12.0 << 20.0 << 10.0 << true << decrease;
    QTest::newRow("valid inputs, no data selected") << 40.0 << 30.0 << 90.0 << 8.0 << false << noData;
}

void tst_UserCalibTab::calculateRefuses()
{
    QFETCH(double, T1);
    QFETCH(double, nuRef1);
    QFETCH(double, T2);
    QFETCH(double, nuRef2);
    QFETCH(bool, selected);
    QFETCH(QString, message);

    UserCalibTab tab;
    // Data is recorded and selected only for rows that expect a later check to fail.
    if (selected) {
        record(coolDown());
        selectAll(tab);
    }
    setInputs(tab, T1, nuRef1, T2, nuRef2);
    tab.on_pushButton_calibrate_clicked();

    // Exactly one warning: the first failing check stops the calculation.
    QCOMPARE(boxes, QStringList{QStringLiteral("warning | Viscosity Mapping | ") + message});
    // A refused calculation leaves the identity mapping, no model and no plot.
    QCOMPARE(text(tab, "label_k"), QStringLiteral("1.00000"));
    QVERIFY(std::isnan(tab.mappingParameters().A));
    QVERIFY(plotWindows().isEmpty());
    // The inputs were taken over before the checks.
    QCOMPARE(tab.mappingParameters().T1, T1);
    QCOMPARE(tab.mappingParameters().nuRef2, nuRef2);
}

void tst_UserCalibTab::calculateMapping()
{
    record(coolDown());
    // QPointer turns null when the window is deleted, which shows whether it outlives the tab.
    QPointer<PlotWidget> keptOpen;
    {
        UserCalibTab tab;
        selectAll(tab);

        // References made from the fluid with k = 2 and alpha = 0.8.
        const auto reference = [](double T) { return 2.0 * std::pow(fluid(T), 0.8); };
        setInputs(tab, 40, reference(40), 90, reference(90));
        find<QPushButton>(tab, "pushButton_calibrate")->click();

        QCOMPARE(boxes, QStringList());
        const MappingParameters &p = tab.mappingParameters();
        // The recorded data follows the Vogel form exactly, so the fitted C comes back as 100.
        QVERIFY(std::abs(p.C - 100.0) < 1e-6);
        // The inputs carry three decimals, so k and alpha come close to 2 and 0.8, not exactly.
        QCOMPARE(text(tab, "label_k"), QString::number(p.k, 'f', 5));
        QCOMPARE(text(tab, "label_alpha"), QString::number(p.alpha, 'f', 5));
        QVERIFY(std::abs(p.k - 2.0) < 1e-3 && std::abs(p.alpha - 0.8) < 1e-4);
        // An exact fit leaves a viscosity error of zero at three decimals.
        QCOMPARE(text(tab, "label_nuErr"), QStringLiteral("0.000"));
        QCOMPARE(text(tab, "label_messageBox"), QString());

        QList<PlotWidget *> plots = plotWindows();
        QCOMPARE(plots.size(), 1);
        QCOMPARE(plots.first()->seriesLabels(),
                 (QList<QString>{QStringLiteral("measured"), QStringLiteral("fit"), QStringLiteral("reference"), QStringLiteral("mapped")}));
        QCOMPARE(plots.first()->xTitle(), QStringLiteral("Temperature (°C)"));
        QCOMPARE(plots.first()->yTitle(), QStringLiteral("kin. Viscosity (cSt)"));
        QCOMPARE(plots.first()->windowTitle(),
                 QStringLiteral("Viscosity Mapping: k = %1, α = %2").arg(text(tab, "label_k"),
                                                                        text(tab, "label_alpha")));
        QVERIFY(plots.first()->isVisible());
        QPointer<PlotWidget> closed = plots.first();
        // Closing must lead to the window's deletion; that runs through the event loop, hence the
        // retrying check.
        closed->close();
        QTRY_VERIFY(closed.isNull());

        // A reference outside the data is only a warning in the tab; a second window opens.
        setInputs(tab, 40, reference(40), 110, reference(110));
        tab.on_pushButton_calibrate_clicked();
        QCOMPARE(text(tab, "label_messageBox"),
                 QStringLiteral("Warning: The reference temperature points should ideally be "
                                "covered by the measurement data."));
        QCOMPARE(boxes, QStringList());
        plots = plotWindows();
        // Only one, because the first window was deleted when it was closed.
        QCOMPARE(plots.size(), 1);
        keptOpen = plots.first();

        // Reset: the identity mapping again, the references stay.
        find<QPushButton>(tab, "pushButton_resetCalib")->click();
        QCOMPARE(text(tab, "label_k"), QStringLiteral("1.00000"));
        QCOMPARE(text(tab, "label_alpha"), QStringLiteral("1.00000"));
        QCOMPARE(text(tab, "label_nuErr"), QStringLiteral("-"));
        QCOMPARE(text(tab, "label_messageBox"), QString());
        QCOMPARE(tab.mappingParameters().T2, 110.0);
        QVERIFY(std::isnan(tab.mappingParameters().C));
    }
    // Windows still open go with the tab.
    QVERIFY(keptOpen.isNull());
}

void tst_UserCalibTab::failedFitKeepsTheMapping_data()
{
    QTest::addColumn<QVector<double>>("T");
    QTest::addColumn<QString>("problem");
    // The third column tells whether a debug line from the fit is expected.
    QTest::addColumn<bool>("iterated"); // the fit ran, and logs where it ended

    // Ten records at one temperature: fewer than three distinct values, so the fit is refused
    // before it runs.
    QTest::newRow("one temperature")
        << QVector<double>(10, 50.0)
        << QStringLiteral("The selection holds fewer than three different temperatures; select a "
                          "stretch in which the temperature changes.")
        << false;
    // Forty records from 50 °C down to 46.1 °C, 0.1 °C apart; with the last left out the selection
    // ends at 46.2 °C.
    QVector<double> nearlyLevel;
    for (int i = 0; i < 40; ++i)
        nearlyLevel.append(50.0 - 0.1 * i);
    // The selection leaves the last record out: 3.8 °C.
    QTest::newRow("3.9 °C of a viscosity that falls along a line")
        << nearlyLevel
        << QStringLiteral("The selection spans only 3.8 °C; select a wider temperature range.")
        << true;
}

void tst_UserCalibTab::failedFitKeepsTheMapping()
{
    QFETCH(QVector<double>, T);
    QFETCH(QString, problem);
    QFETCH(bool, iterated);
    UserCalibTab tab;
    // A first calculation; then one on data the model cannot take.
    record(coolDown());
    selectAll(tab);
    // Both reference pairs are equal, so this counts as one reference point and the first
    // calculation succeeds.
    setInputs(tab, 50, 30, 50, 30);
    tab.on_pushButton_calibrate_clicked();
    const MappingParameters before = tab.mappingParameters();
    const QString k = text(tab, "label_k");
    const QString error = text(tab, "label_nuErr");
    // Plots of the first calculation are removed so the final check sees only what the failed one
    // opened.
    qDeleteAll(plotWindows());

    // ln nu falling along a straight line has no curvature for C to describe.
    record(T, [](double t) { return std::exp(3.0 - 0.02 * t); });
    selectAll(tab);
    if (iterated)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^fitVogel: no fit")));
    tab.on_pushButton_calibrate_clicked();

    // The fit failure uses the common prefix, then a blank line, then the specific reason.
    QCOMPARE(boxes, QStringList{QStringLiteral(
        "warning | Viscosity Mapping | Estimation of fluid parameters from measurement failed, "
        "please check data.\n\n") + problem});
    // The whole parameter set as before: k with the model it came from.
    QCOMPARE(text(tab, "label_k"), k);
    QCOMPARE(text(tab, "label_nuErr"), error);
    QCOMPARE(tab.mappingParameters().k, before.k);
    QCOMPARE(tab.mappingParameters().C, before.C);
    QVERIFY(plotWindows().isEmpty());
}

void tst_UserCalibTab::unusableSamplesLeftOut()
{
    UserCalibTab tab;
    // A bubble's "no value" and a negative reading among the cool-down.
    record(coolDown(), [](double T) {
        // 60 °C and 80 °C both lie inside the selected 104 to 24 °C.
        if (T == 60.0)
            return qQNaN();
        return T == 80.0 ? -1.0 : fluid(T);
    });
    selectAll(tab);
    setInputs(tab, 40, 30, 90, 8);
    tab.on_pushButton_calibrate_clicked();

    // The other 19 samples still follow the Vogel form exactly, so C and the error are as in the
    // clean case.
    QCOMPARE(boxes, QStringList());
    QVERIFY(std::abs(tab.mappingParameters().C - 100.0) < 1e-6);
    QCOMPARE(text(tab, "label_nuErr"), QStringLiteral("0.000"));
    QCOMPARE(text(tab, "label_messageBox"),
             QStringLiteral("2 of 21 samples were left out of the fit: no value, or a viscosity "
                            "of 0 or less."));
}

void tst_UserCalibTab::write_data()
{
    QTest::addColumn<uint>("serial");
    QTest::addColumn<QDate>("firmware");
    QTest::addColumn<QString>("message"); // empty: written

    // With no sensor, the connection check fires even though the firmware date is valid.
    QTest::newRow("no sensor") << 0u << QDate(2024, 11, 15)
                               << "Please connect to TAVO first.";
    // One day before the release row: the firmware cutoff includes the release day itself.
    QTest::newRow("firmware of the day before")
        << 0x12ABCDu << QDate(2024, 10, 7) << "The connected TAVO does not support viscosity mapping.";
    // A firmware date that was never read counts as unsupported.
    QTest::newRow("firmware date never read")
        << 0x12ABCDu << QDate() << "The connected TAVO does not support viscosity mapping.";
    QTest::newRow("firmware of the release day") << 0x12ABCDu << QDate(2024, 10, 8) << QString();
}

void tst_UserCalibTab::write()
{
    QFETCH(uint, serial);
    QFETCH(QDate, firmware);
    QFETCH(QString, message);
    deviceSerialNumber = serial;
    // A null date time stands for "never read".
    firmwareDate = firmware.isValid() ? QDateTime(firmware, QTime(0, 0)) : QDateTime();

    UserCalibTab tab;
    QStringList requests;
    // Nothing is wired to a Modbus link here, so the plan is only recorded: each step as its first
    // register and hex words, and the read-back range if one is asked for.
    connect(&tab, &UserCalibTab::runLockedWrite, this, [&requests](LockedWrite plan) {
        for (int step = 0; step < lockedWriteStepCount(plan); ++step) {
            const RegisterWrite write = lockedWriteStep(plan, step);
            QStringList words;
            for (const uint16_t word : write.data)
                words << QString::number(word, 16);
            requests << QStringLiteral("write %1: %2").arg(write.firstReg).arg(words.join(QLatin1Char(' ')));
        }
        // The read-back is recorded after all the write steps.
        if (plan.readBack)
            requests << QStringLiteral("read %1..%2").arg(plan.readBackFirst).arg(plan.readBackLast);
    });

    find<QPushButton>(tab, "pushButton_writeTAVO")->click();

    // A refused write shows its warning and emits no plan.
    if (!message.isEmpty()) {
        QCOMPARE(boxes, QStringList{QStringLiteral("warning | Viscosity Mapping | ") + message});
        QCOMPARE(requests, QStringList());
        return;
    }
    // After a reset: k = alpha = 1 (0x3F800000) and NaN (0x7FC00000) for A, B and C.
    QCOMPARE(requests, (QStringList{
        QStringLiteral("write 32: 5a3c"),
        QStringLiteral("write 192: 3f80 0 3f80 0 7fc0 0 7fc0 0 7fc0 0"),
        QStringLiteral("write 33: 1"),
        QStringLiteral("write 32: 0"),
        QStringLiteral("read 192..201"),
    }));
    QCOMPARE(boxes, QStringList());
}

void tst_UserCalibTab::writeRefusesAnUnusableMapping()
{
    // A sensor with supported firmware, so only the mapping's own guard can refuse the write.
    deviceSerialNumber = 0x12ABCD;
    firmwareDate = QDateTime(QDate(2024, 11, 15), QTime(0, 0));
    UserCalibTab tab;
    // Counts the plans the tab emits; none may be sent for an unusable mapping.
    QSignalSpy writes(&tab, &UserCalibTab::runLockedWrite);
    record(coolDown());
    selectAll(tab);

    // References 10 000 times apart where the model's viscosities differ by 2.6 times: a slope
    // of about 9.7 in log-log, still plausible; 100 000 times apart it is 12.
    setInputs(tab, 40, 1000, 90, 0.1);
    // The first calculation leaves no message: alpha stays in the plausible range.
    tab.on_pushButton_calibrate_clicked();
    QCOMPARE(text(tab, "label_messageBox"), QString());
    // 0.099 fits the three decimals of nuRef2.
    setInputs(tab, 40, 9999, 90, 0.099);
    tab.on_pushButton_calibrate_clicked();
    // The label shows the same text as the shared check function gives for these parameters.
    const QString problem = mappingParameterProblem(tab.mappingParameters().k,
                                                    tab.mappingParameters().alpha);
    QVERIFY(problem.startsWith(QStringLiteral("The mapping exponent α = 12.")));
    QCOMPARE(text(tab, "label_messageBox"), problem);
    QCOMPARE(boxes, QStringList());

    // The write button shows the same problem as a warning and sends no plan.
    find<QPushButton>(tab, "pushButton_writeTAVO")->click();
    QCOMPARE(boxes, QStringList{QStringLiteral("warning | Viscosity Mapping | ") + problem});
    QCOMPARE(writes.count(), 0);

    // The guard comes first, before the sensor is even asked for.
    deviceSerialNumber = 0;
    tab.on_pushButton_writeTAVO_clicked();
    QCOMPARE(boxes.last(), QStringLiteral("warning | Viscosity Mapping | ") + problem);

    // Reset: the identity mapping may be written.
    deviceSerialNumber = 0x12ABCD;
    // The identity mapping after a reset passes the guard: no new box, and one plan is sent.
    tab.on_pushButton_resetCalib_clicked();
    tab.on_pushButton_writeTAVO_clicked();
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(writes.count(), 1);
}

void tst_UserCalibTab::loadRefusesBadFiles_data()
{
    // A missing file is refused too (tst_mappingfile); the open dialog does not return one.
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("problem");

    // Without a [General] group there is no k, so the file is refused as not a mapping file.
    QTest::newRow("not a mapping file")
        << QByteArray("plain text\n")
        << QStringLiteral("The file bad.iuc holds no value for k; it is no mapping parameter file.");
    QTest::newRow("alpha missing")
        << QByteArray("[General]\nT1=20\nk=1.5\n")
        << QStringLiteral("The file bad.iuc holds no value for alpha; it is no mapping parameter "
                          "file.");
    // A file with k and alpha present is still checked: a NaN k lies outside the positive float
    // range.
    QTest::newRow("k NaN") << QByteArray("[General]\nk=nan\nalpha=1\n")
                           << QStringLiteral("The mapping factor k = nan is not usable: it must be "
                                             "a positive number from 1.18e-38 to 3.4e+38.");
    // Alpha must lie between 0.1 and 10.
    QTest::newRow("alpha -5") << QByteArray("[General]\nk=1\nalpha=-5\n")
                              << QStringLiteral("The mapping exponent α = -5 is not plausible: it "
                                                "must lie between 0.1 and 10.");
}

void tst_UserCalibTab::loadRefusesBadFiles()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, problem);
    const QString fileName = workDir.filePath(QStringLiteral("bad.iuc"));
    {
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // A calculation comes first, so there is a mapping, inputs and a selection that a refused load
    // must leave as they are.
    UserCalibTab tab;
    record(coolDown());
    selectAll(tab);
    setInputs(tab, 40, 30, 90, 8);
    tab.on_pushButton_calibrate_clicked();
    const MappingParameters before = tab.mappingParameters();
    const QString range = text(tab, "label_temperatureRange");

    // Answers the next file dialog with this name.
    chooseFile(fileName);
    tab.on_pushButton_load_clicked();

    // Load failures carry the prefix "Loading failed. " ahead of the reason.
    QCOMPARE(boxes, QStringList{QStringLiteral("warning | Viscosity Mapping | Loading failed. ")
                                + problem});
    // Nothing changed: not the mapping, not the inputs, not the selection.
    QCOMPARE(tab.mappingParameters().k, before.k);
    QCOMPARE(tab.mappingParameters().alpha, before.alpha);
    QCOMPARE(tab.mappingParameters().T1, 40.0);
    QCOMPARE(text(tab, "label_k"), QString::number(before.k, 'f', 5));
    QCOMPARE(find<QDoubleSpinBox>(tab, "doubleSpinBox_nuRef1")->value(), 30.0);
    QCOMPARE(text(tab, "label_temperatureRange"), range);
}

void tst_UserCalibTab::readBackMessages_data()
{
    QTest::addColumn<QString>("tag");
    // How many of the four steps of the plan the link confirmed.
    QTest::addColumn<int>("stepsConfirmed");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("readBackChange"); // -1: none read back, 0: as written, 1: last bit of A
    QTest::addColumn<QString>("box");

    // All four steps confirmed and the registers read back as written: the only info box.
    QTest::newRow("read back as written")
        << "mapping" << 4 << QString() << 0 << "info | Viscosity Mapping | Write was successful.";
    QTest::newRow("read back differs")
        << "mapping" << 4 << QString() << 1
        << "warning | Viscosity Mapping | Data mismatch, please try again.";
    QTest::newRow("read-back lost")
        << "mapping" << 4 << QString() << -1
        << "warning | Viscosity Mapping | The mapping was written, but could not be read back "
           "(timeout). Please check the connection and try again.";
    // Only the first step (opening the access) was confirmed, so the parameter write itself failed
    // and the sensor kept its old values.
    QTest::newRow("refused write of the parameters")
        << "mapping" << 1 << "invalid function code: 144" << 0
        << "warning | Viscosity Mapping | Writing the mapping failed at writing registers 192..201: "
           "invalid function code: 144.\nThe sensor did not take it over.\nThe sensor's access was closed again.";
    // Two steps confirmed, so the command was sent but not acknowledged; whether it took effect is
    // unknown.
    QTest::newRow("lost acknowledgement of the command")
        << "mapping" << 2 << "timeout" << 0
        << "warning | Viscosity Mapping | Writing the mapping failed at the command 1: timeout.\n"
           "It is not known whether the sensor took it over.\nThe sensor's access was closed again.";
    // A result tagged for another tab is ignored: no box, and the button is not enabled again.
    QTest::newRow("another tab's write") << "settings" << 4 << QString() << 0 << QString();
}

void tst_UserCalibTab::readBackMessages()
{
    QFETCH(QString, tag);
    QFETCH(int, stepsConfirmed);
    QFETCH(QString, error);
    QFETCH(int, readBackChange);
    deviceSerialNumber = 0x12ABCD;
    firmwareDate = QDateTime(QDate(2024, 11, 15), QTime(0, 0));

    UserCalibTab tab;
    record(coolDown());
    selectAll(tab);
    setInputs(tab, 40, 30, 90, 8);
    tab.on_pushButton_calibrate_clicked();
    // The register words of the computed mapping, used as the read-back the sensor would return.
    QVector<uint16_t> written = mappingRegisterValues(tab.mappingParameters());
    QSignalSpy sent(&tab, &UserCalibTab::runLockedWrite);
    find<QPushButton>(tab, "pushButton_writeTAVO")->click();
    QCOMPARE(sent.size(), 1);
    // The write button stays disabled while the plan runs.
    QVERIFY(!find<QPushButton>(tab, "pushButton_writeTAVO")->isEnabled());

    // Built as the link would report it; the access counts as closed again in every row.
    LockedWriteResult result;
    result.tag = tag;
    result.stepCount = 4;
    result.stepsConfirmed = stepsConfirmed;
    result.error = error;
    result.accessClosed = true;
    if (readBackChange == 1)
        written[5] ^= 1;
    if (readBackChange >= 0)
        result.readBack = written;
    else
        result.readBackError = QStringLiteral("timeout");
    // Called directly, as the link's lockedWriteFinished signal would call it.
    tab.lockedWriteFinished(result);

    QFETCH(QString, box);
    if (box.isEmpty()) {
        // Gives a box shown through the event loop the chance to appear before checking that none
        // did.
        QCoreApplication::processEvents();
        QCOMPARE(boxes, QStringList());
        QVERIFY(!find<QPushButton>(tab, "pushButton_writeTAVO")->isEnabled());
        return;
    }
    // Waits until the watcher has recorded the box; afterwards the button is enabled again.
    QTRY_COMPARE(boxes, QStringList{box});
    QVERIFY(find<QPushButton>(tab, "pushButton_writeTAVO")->isEnabled());
}

void tst_UserCalibTab::parameterFile()
{
    // The working directory stored in the settings file is where the file dialogs open, as the
    // folder check below confirms.
    QSettings(settingsFileName, QSettings::IniFormat).setValue(QStringLiteral("workingDir"), workDir.path());
    UserCalibTab tab;
    record(coolDown());
    selectAll(tab);
    setInputs(tab, 40, 30, 90, 8);
    tab.on_pushButton_calibrate_clicked();
    const MappingParameters calculated = tab.mappingParameters();

    QString caption, folder;
    // Notes each dialog's caption and folder, so the save and load dialogs can be told apart.
    const auto noteDialog = [&caption, &folder](QFileDialog *dialog) {
        caption = dialog->windowTitle();
        folder = dialog->directory().absolutePath();
    };
    // A name without suffix is saved as mapping.iuc.
    chooseFile(workDir.filePath(QStringLiteral("mapping")), {}, noteDialog);
    find<QPushButton>(tab, "pushButton_save")->click();
    QCOMPARE(caption, QStringLiteral("Save mapping paramter file"));
    QCOMPARE(folder, workDir.path());
    QVERIFY(QFile::exists(workDir.filePath(QStringLiteral("mapping.iuc"))));

    // Inputs edited and the mapping reset after the save do not matter to the load.
    setInputs(tab, 20, 50, 60, 10);
    tab.on_pushButton_resetCalib_clicked();
    chooseFile(workDir.filePath(QStringLiteral("mapping.iuc")), {}, noteDialog);
    find<QPushButton>(tab, "pushButton_load")->click();
    QCOMPARE(caption, QStringLiteral("Load mapping parameter file"));

    const MappingParameters &loaded = tab.mappingParameters();
    QCOMPARE(loaded.k, calculated.k);
    QCOMPARE(loaded.alpha, calculated.alpha);
    QCOMPARE(loaded.C, calculated.C);
    QCOMPARE(text(tab, "label_k"), QString::number(calculated.k, 'f', 5));
    // A loaded mapping has no fit error, so "-" is shown.
    QCOMPARE(text(tab, "label_nuErr"), QStringLiteral("-"));
    QCOMPARE(find<QDoubleSpinBox>(tab, "doubleSpinBox_nuRef1")->value(), 30.0);
    QCOMPARE(find<QDoubleSpinBox>(tab, "doubleSpinBox_T2")->value(), 90.0);
    // A loaded mapping belongs to no data.
    QCOMPARE(text(tab, "label_selectionTime"), QStringLiteral(" - "));
    QCOMPARE(text(tab, "label_temperatureRange"), QStringLiteral(" - "));

    // The boxes clamp what they show; the next calculation takes the box's value.
    QFile file(workDir.filePath(QStringLiteral("hot.iuc")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // T1 and T2 lie beyond the box maximum of 999.9, and the file gives no A, B or C.
    file.write("[General]\nT1=1000\nnuRef1=5\nT2=1000\nnuRef2=5\nk=1.5\nalpha=2\n");
    file.close();
    chooseFile(file.fileName());
    tab.on_pushButton_load_clicked();
    // The parameters keep the file's 1000 while the box shows the clamped 999.90.
    QCOMPARE(tab.mappingParameters().T1, 1000.0);
    QCOMPARE(tab.mappingParameters().alpha, 2.0);
    QCOMPARE(tab.mappingParameters().A, 0.0); // a missing model value reads as 0
    QCOMPARE(find<QDoubleSpinBox>(tab, "doubleSpinBox_T1")->text(), QStringLiteral("999.90"));
    QCOMPARE(text(tab, "label_alpha"), QStringLiteral("2.00000"));
    // The calculation reads the clamped box value back into the parameters, then fails because the
    // load cleared the selection.
    tab.on_pushButton_calibrate_clicked();
    QCOMPARE(tab.mappingParameters().T1, 999.9);
    QCOMPARE(boxes, QStringList{QStringLiteral(
        "warning | Viscosity Mapping | Invalid data section. Please select data section first.")});

    // A file that cannot be written is reported, not passed over.
    chooseFile(QStringLiteral("/proc/mapping.iuc"));
    tab.on_pushButton_save_clicked();
    QCOMPARE(boxes.last(),
             QStringLiteral("warning | Viscosity Mapping | Saving failed, the file could not be written."));
}

void tst_UserCalibTab::parameterFileDialogsCancelled()
{
    UserCalibTab tab;
    record(coolDown());
    selectAll(tab);
    const QString range = text(tab, "label_temperatureRange");

    // An empty name stands for a cancelled dialog.
    chooseFile(QString());
    tab.on_pushButton_load_clicked();
    chooseFile(QString());
    tab.on_pushButton_save_clicked();

    // Neither cancelled dialog touches the selection or the identity mapping, writes a file, or
    // shows a box.
    QCOMPARE(text(tab, "label_temperatureRange"), range);
    QCOMPARE(tab.mappingParameters().k, 1.0);
    QCOMPARE(QDir::current().entryList(QDir::Files), QStringList());
    QCOMPARE(boxes, QStringList());
}

void tst_UserCalibTab::simulatedSensorGuardsTheMapping()
{
    // The simulator provides a serial port; an empty port name means it failed to start, and its
    // error text is reported.
    Simulator sim;
    QVERIFY2(!sim.portName().isEmpty(), qPrintable(sim.errorText()));
    Modbus modbus;
    QStringList events;
    // An empty error means a request succeeded and is recorded as "ok", so each request leaves
    // exactly one entry.
    connect(&modbus, &Modbus::showModbusError, this, [&events](QString error) {
        events << (error.isEmpty() ? QStringLiteral("ok") : error);
    });
    QVector<uint16_t> readBack;
    // Keeps the data of the last reply, which here is the read-back.
    connect(&modbus, &Modbus::replyReceived, this, [&readBack](QVector<uint16_t> data) {
        readBack = data;
    });
    modbus.connectDevice(sim.portName(), 19200, 0, 1);
    // Connecting runs one request of its own, giving the first "ok".
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList{QStringLiteral("ok")}, 8000); // the probe

    MappingParameters p;
    p.k = 2.0;
    p.alpha = 0.5;
    p.A = 1.0;
    p.B = 500.0;
    p.C = 100.0;
    // These five parameters fill the ten mapping registers.
    const QVector<uint16_t> values = mappingRegisterValues(p);
    // Exception 2 to a write (function 16): the access is closed.
    modbus.writeRegisters(mappingFirstReg, values);
    // The write gets a reply, and it is an error: the second entry.
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 2, 8000);
    QCOMPARE(events.last(), QStringLiteral("Modbus Error: exception 2 (illegal data address)"));

    // Opening the access at 32, writing, closing and reading back give four more entries, six in
    // all.
    modbus.writeRegisters(32, {0x5A3C});
    modbus.writeRegisters(mappingFirstReg, values);
    modbus.writeRegisters(32, {0});
    modbus.readRegisters(mappingFirstReg, mappingLastReg);
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 6, 8000);
    QCOMPARE(events.mid(2), (QStringList{QStringLiteral("ok"), QStringLiteral("ok"), QStringLiteral("ok"), QStringLiteral("ok")}));
    // The read-back equals what was written, so the simulator kept the values.
    QCOMPARE(readBack, values);
}

void tst_UserCalibTab::mappingReachesTheLiveData()
{
    // A quick cool-down: from 80 °C to below 38 °C in about 20 s.
    Simulator sim({QStringLiteral("--cooldown-seconds"), QStringLiteral("15")});
    QVERIFY2(!sim.portName().isEmpty(), qPrintable(sim.errorText()));
    // What the Settings tab takes from this sensor's connection probe.
    deviceSerialNumber = 0x0012ABCD;
    firmwareDate = QDateTime(QDate(2024, 11, 15), QTime(0, 0));

    // Wired as the main window wires them.
    Modbus modbus;
    CurrentDataTab live;
    UserCalibTab tab;
    // Live data asks the link for registers and receives the replies; the tab's write plans go to
    // the link and its results come back to the tab.
    connect(&live, &CurrentDataTab::readRegisters, &modbus, &Modbus::readRegisters);
    connect(&modbus, &Modbus::replyReceived, &live, &CurrentDataTab::replyReceived);
    connect(&tab, &UserCalibTab::runLockedWrite, &modbus, &Modbus::runLockedWrite);
    connect(&modbus, &Modbus::lockedWriteFinished, &tab, &UserCalibTab::lockedWriteFinished);
    // Selections in the live data reach the mapping tab, as the emit below makes use of.
    connect(&live, &CurrentDataTab::selectionChanged, &tab, &UserCalibTab::on_selectionChanged);
    QStringList linkErrors;
    // Only real errors are kept, since an empty string means success.
    connect(&modbus, &Modbus::showModbusError, this, [&linkErrors](QString error) {
        if (!error.isEmpty())
            linkErrors << error;
    });
    modbus.connectDevice(sim.portName(), 19200, 0, 1);

    // References into the shared store, which grows as the live data receives replies.
    const QVector<double> &T = measurementData->T;
    const QVector<double> &nu = measurementData->nu;
    const QVector<double> &nuUc = measurementData->nuUc;
    // Waits up to 60 s for the cool-down to pass below 38 °C.
    QTRY_VERIFY_WITH_TIMEOUT(!T.isEmpty() && T.last() < 38.0, 60000);
    // A first reading above 60 °C shows that the records span a real cool-down.
    QVERIFY(T.first() > 60.0);
    // Until a mapping is written the sensor maps with k = alpha = 1, at 0.1 cSt.
    QVERIFY2(std::abs(nuUc.last() - nu.last()) <= 0.05 + 1e-9,
             qPrintable(QStringLiteral("%1 %2").arg(nuUc.last()).arg(nu.last())));

    // One second of margin selects every record, as selectAll() does.
    emit live.selectionChanged(measurementData->firstTime().addSecs(-1),
                               measurementData->lastTime().addSecs(1));
    setInputs(tab, 40, 55, 70, 16);
    find<QPushButton>(tab, "pushButton_calibrate")->click();
    QCOMPARE(boxes, QStringList());
    const MappingParameters mapping = tab.mappingParameters();
    // The fit should find the simulated fluid's C of about 95 within ±1.
    QVERIFY2(std::abs(mapping.C - 95.0) < 1.0, qPrintable(QString::number(mapping.C)));
    // The sensor's 0.01 °C in T alone make about 1e-4 here.
    QVERIFY(mapping.relFitError < 1e-3);
    // Alpha must lie clearly above 1, so the mapped viscosity differs visibly from the identity.
    QVERIFY(mapping.alpha > 1.05 && mapping.alpha < 1.15);

    find<QPushButton>(tab, "pushButton_writeTAVO")->click();
    // The write runs over the simulated link and ends with a verified read-back.
    QTRY_COMPARE_WITH_TIMEOUT(boxes,
                              QStringList{QStringLiteral("info | Viscosity Mapping | Write was successful.")},
                              10000);

    // The next measurements come mapped: k * nu^alpha in 0.1 cSt, the factors in single
    // precision and nu itself read at 0.001 cSt.
    const int writtenAt = T.size();
    const auto mapped = [&] {
        const int last = nuUc.size() - 1;
        // 0.052 allows 0.05 for the 0.1 cSt steps of the mapped value plus a little for the
        // single-precision factors and nu's 0.001 cSt resolution.
        return last > writtenAt
               && std::abs(nuUc.at(last) - mapping.k * std::pow(nu.at(last), mapping.alpha)) <= 0.052;
    };
    QTRY_VERIFY_WITH_TIMEOUT(mapped(), 10000);
    // More than 1 cSt above nu, which the identity mapping's 0.05 tolerance could not produce.
    QVERIFY(nuUc.last() > nu.last() + 1.0); // well away from the identity
    // No link error at any point: polling, writing and reading back all succeeded.
    QCOMPARE(linkErrors, QStringList());
}

// The widgets need a QApplication, which this macro creates before running the slots in order.
QTEST_MAIN(tst_UserCalibTab)
#include "tst_usercalibtab.moc"
