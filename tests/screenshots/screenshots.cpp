// tavo-screenshots OUTPUT_DIR: pictures of the real main window connected to the simulated
// sensor, for the README. Live data runs for about a minute with a fault period in the middle,
// then a time range is selected and a viscosity mapping calculated. Writes settings.png,
// live-data.png and viscosity-mapping.png (the tab with its result plot window in front).
// Run it in an X server (scripts/screenshots.sh starts Xvfb when there is none).

// Mouse input through the window system's path, so a press and a move with the button held make
// a drag on the plot, as a real pointer's would.
#define QTEST_QPA_MOUSE_HANDLING

#include "base/globals.h"
#include "app/mainwindow.h"
#include "data/measurementdata.h"
#include "plot/plotwidget.h"
#include "plot/timeplotform.h"
#include "plot/timeplotwidget.h"
#include "tests/support/findwidget.h"
#include "tests/support/nearest.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>
#include <QtWidgets>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

const QSize plotWindowSize(620, 440);
// The simulated sensor measures once a second; this much history makes a curve worth showing.
constexpr int recordedSeconds = 55;
constexpr int faultFromSecond = 24;
constexpr int faultSeconds = 8;
constexpr int linkWaitMs = 10000;

[[noreturn]] void fail(const QString &what)
{
    std::fprintf(stderr, "tavo-screenshots: %s\n", qPrintable(what));
    std::exit(1);
}

void waitFor(const std::function<bool()> &done, int timeoutMs, const QString &what)
{
    if (!QTest::qWaitFor(done, timeoutMs))
        fail(QStringLiteral("gave up waiting for ") + what);
}

void save(const QImage &image, const QDir &folder, const QString &name)
{
    const QString fileName = folder.filePath(name);
    if (!image.save(fileName, "PNG", 9))
        fail(QStringLiteral("cannot write ") + fileName);
    std::printf("%s\n", qPrintable(fileName));
}

void showTab(MainWindow &window, QWidget *tab)
{
    auto *tabs = find<QTabWidget>(window, "tabWidget");
    tabs->setCurrentWidget(tab);
    QApplication::processEvents();
}

// The plot window drawn in front of the main window's lower right, with a frame and a soft shadow,
// as a desktop would show the two.
QImage withPlotWindow(const QImage &main, const QImage &plot)
{
    QImage result = main;
    QPainter painter(&result);
    const QPoint at(main.width() - plot.width() - 24, main.height() - plot.height() - 40);
    for (int spread = 12; spread > 0; spread -= 2) {
        painter.fillRect(QRect(at + QPoint(spread / 2, spread / 2), plot.size()).adjusted(-spread, -spread, spread, spread),
                         QColor(0, 0, 0, 10));
    }
    painter.drawImage(at, plot);
    painter.setPen(QColor(90, 90, 90));
    painter.drawRect(QRect(at, plot.size()).adjusted(-1, -1, 0, 0));
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    if (argc != 2)
        fail(QStringLiteral("usage: tavo-screenshots OUTPUT_DIR"));
    QDir output(QString::fromLocal8Bit(argv[1]));
    if (!output.mkpath(QStringLiteral(".")))
        fail(QStringLiteral("cannot make ") + output.path());
    output.makeAbsolute();

    registerSignalTypes();

    // A liquid cooling from 80 degC with a time constant of 30 s: a whole curve in a minute.
    Simulator sim({QStringLiteral("--fast-cooldown")});
    if (sim.portName().isEmpty())
        fail(QStringLiteral("simulator: ") + sim.errorText());

    // A working folder of its own, offering the simulator as a port, with the mapping tab shown.
    QTemporaryDir workDir;
    if (!workDir.isValid() || !QDir::setCurrent(workDir.path()))
        fail(QStringLiteral("no working folder"));
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        settings.setValue(QStringLiteral("extraPorts"), sim.portName());
        settings.setValue(QStringLiteral("customization/viscosityMapping"), true);
    }
    // The pictures the tabs read from the working folder, as scripts/run.sh puts them there.
    const QDir pictures(QStringLiteral(TAVO_PICTURES_DIR));
    for (const QString &picture : pictures.entryList({QStringLiteral("*.png"), QStringLiteral("*.svg")}, QDir::Files))
        QFile::copy(pictures.filePath(picture), picture);

    // Start-up as main() does it.
    QSettings settings(settingsFileName, QSettings::IniFormat);
    readCustomization(settings);
    useCLocaleEverywhere();

    // The window opens at the size its tabs want, which the virtual screen of
    // scripts/screenshots.sh has room for: no tab scrolls.
    auto window = std::make_unique<MainWindow>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        fail(QStringLiteral("the window did not show"));

    // Connect as a user does, in the Settings tab.
    auto *ports = find<QComboBox>(*window, "comboBox_serialPort");
    const QString entry = sim.portName() + QStringLiteral(" : virtual port");
    waitFor([&] { return ports->findText(entry) >= 0; }, linkWaitMs, QStringLiteral("the simulator's port"));
    ports->setCurrentIndex(ports->findText(entry));
    find<QPushButton>(*window, "pushButton_connect")->click();
    waitFor([] { return deviceSerialNumber != 0; }, linkWaitMs, QStringLiteral("the connection"));
    QTest::qWait(300);
    save(window->grab().toImage(), output, QStringLiteral("settings.png"));

    // Live data for a minute, showing it all, with a fault in the middle: "out of range".
    showTab(*window, find<QWidget>(*window, "tab_currentData"));
    find<QComboBox>(*window, "comboBox_time")->setCurrentText(QStringLiteral("1 min"));
    const auto recorded = [] { return measurementData->timestamps.size(); };
    waitFor([&] { return recorded() >= faultFromSecond; }, 2 * faultFromSecond * 1000, QStringLiteral("live data"));
    sim.command(QStringLiteral("state 2"));
    waitFor([&] { return recorded() >= faultFromSecond + faultSeconds; }, 2 * faultSeconds * 1000,
            QStringLiteral("the fault period"));
    sim.command(QStringLiteral("state 0"));
    waitFor([&] { return recorded() >= recordedSeconds; }, 2 * recordedSeconds * 1000, QStringLiteral("more live data"));

    // The pointer rests in the fault period: the plot reads out the value and the state there.
    auto *plot = find<TimePlotForm>(*window, "timePlot")->findChild<TimePlotWidget *>(QStringLiteral("timePlot"));
    if (!plot)
        fail(QStringLiteral("no time plot"));
    const int y = plot->height() / 2;
    const QVector<uint16_t> &states = measurementData->systemState;
    const int faultStart = int(std::find_if(states.begin(), states.end(), [](uint16_t state) { return state != 0; })
                               - states.begin());
    const int faultEnd = int(std::find(states.begin() + faultStart, states.end(), 0) - states.begin());
    if (faultStart >= faultEnd)
        fail(QStringLiteral("no fault period recorded"));
    const int readOutX = plot->timeToX(measurementData->timestamps.at((faultStart + faultEnd) / 2));
    QTest::mouseMove(plot, QPoint(readOutX, plot->height() / 8));
    QTest::qWait(200);
    save(window->grab().toImage(), output, QStringLiteral("live-data.png"));

    // The whole record selected with the mouse, for the mapping.
    const int left = std::max(TimePlotWidget::plotLeft + 1, plot->timeToX(measurementData->timestamps.first()) - 3);
    const int right = plot->width() - 2;
    QTest::mousePress(plot, Qt::LeftButton, {}, QPoint(left, y));
    QTest::mouseMove(plot, QPoint((left + right) / 2, y));
    QTest::mouseMove(plot, QPoint(right, y));
    QTest::mouseRelease(plot, Qt::LeftButton, {}, QPoint(right, y));

    // Lab references at 60 and 35 degC, a fifth above what the sensor sees there.
    QWidget *mappingTab = find<QWidget>(*window, "tab_userCalib");
    showTab(*window, mappingTab);
    const QVector<double> &T = measurementData->T;
    const QVector<double> &nu = measurementData->nu;
    const int hot = nearestIndex(T, 60.0);
    const int cool = nearestIndex(T, 35.0);
    find<QDoubleSpinBox>(*mappingTab, "doubleSpinBox_T1")->setValue(std::round(T.at(hot) * 10) / 10);
    find<QDoubleSpinBox>(*mappingTab, "doubleSpinBox_nuRef1")->setValue(std::round(1.2 * nu.at(hot) * 10) / 10);
    find<QDoubleSpinBox>(*mappingTab, "doubleSpinBox_T2")->setValue(std::round(T.at(cool) * 10) / 10);
    find<QDoubleSpinBox>(*mappingTab, "doubleSpinBox_nuRef2")->setValue(std::round(1.2 * nu.at(cool) * 10) / 10);
    find<QPushButton>(*mappingTab, "pushButton_calibrate")->click();

    PlotWidget *plotWindow = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *candidate = qobject_cast<PlotWidget *>(widget); candidate && candidate->isVisible())
            plotWindow = candidate;
    }
    if (!plotWindow)
        fail(QStringLiteral("no mapping plot: ") + find<QLabel>(*mappingTab, "label_messageBox")->text());
    plotWindow->resize(plotWindowSize);
    if (!QTest::qWaitForWindowExposed(plotWindow))
        fail(QStringLiteral("the mapping plot did not show"));
    QTest::qWait(200);
    save(withPlotWindow(window->grab().toImage(), plotWindow->grab().toImage()), output,
         QStringLiteral("viscosity-mapping.png"));

    // Gone without the question before quitting: nothing of this session is worth keeping.
    window.reset();
    sim.stop();
    QDir::setCurrent(output.path());
    return 0;
}
