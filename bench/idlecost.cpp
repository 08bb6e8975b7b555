// What the application costs while nothing happens: a week of records in the store (1.2 million
// at two a second), the real main window on the Live Data tab with the "2 weeks" window and all
// five curves, polling the simulated sensor. Measures the process's own processor time (user and
// system) over the run, and its resident memory at the end and at its peak. The display server's
// share of drawing is not counted; it is someone else's process.
//
//   bench_idlecost [seconds] [records] [tab]   (defaults 60, 1209600, live; tab: live or settings)
//
// Needs a display (scripts in this folder start Xvfb when there is none); prints one line per
// figure. Target: under 3 % of one core on average on the Live Data tab.

#include "base/globals.h"
#include "app/mainwindow.h"
#include "data/measurementdata.h"
#include "plot/timeplotwidget.h"
#include "tests/support/findwidget.h"
#include "tests/support/processortime.h"
#include "tests/support/simulator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGroupBox>
#include <QMap>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// A field of /proc/self/status in kB, e.g. "VmRSS".
long statusKb(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLong();
    }
    return -1;
}

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitFor(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        runEventLoopFor(20);
    }
    return true;
}

// Counts paint events, in total and by the class of the widget painted.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    QMap<QByteArray, int> byClass;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            ++byClass[object->metaObject()->className()];
        }
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int records = argc > 2 ? std::max(0, std::atoi(argv[2])) : 7 * 24 * 3600 * 2;
    const bool onSettingsTab = argc > 3 && qstrcmp(argv[3], "settings") == 0;

    QTemporaryDir workDir;
    QDir::setCurrent(workDir.path());
    Simulator sim({QStringLiteral("--link"), workDir.filePath(QStringLiteral("sensor"))});
    if (sim.portName().isEmpty()) {
        std::fprintf(stderr, "simulator did not start: %s\n", qPrintable(sim.errorText()));
        return 1;
    }
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        settings.setValue(QStringLiteral("extraPorts"), workDir.filePath(QStringLiteral("sensor")));
        settings.setValue(QStringLiteral("customization/viscosityMapping"), true);
        settings.setValue(QStringLiteral("currentData/intervalTimeIndex"), 6); // "2 weeks"
        settings.setValue(QStringLiteral("currentData/visableGraphs"), 31); // all five curves
        settings.sync();
        readCustomization(settings);
    }
    useCLocaleEverywhere();

    // One week up to now, at the sensor's pace of two records a second, cooling down slowly.
    QElapsedTimer fill;
    fill.start();
    const QDateTime end = QDateTime::currentDateTime().addSecs(-1);
    const QDateTime start = end.addMSecs(-qint64(records) * 500);
    for (int i = 0; i < records; ++i) {
        const double t = 20 + 60 * std::exp(-i / 400000.0);
        measurementData->append(start.addMSecs(qint64(i) * 500), uint32_t(i + 1), i % 5000 < 50 ? 4 : 0,
                                t, 850 - t, 12 + t / 10, 10 + t / 12, 12.5 + t / 10);
    }
    std::printf("store filled: %d records in %.1f s\n", records, fill.elapsed() / 1000.0);

    MainWindow window;
    window.show();
    // As at start-up: the journal takes the store's records into its file, then each new one.
    window.startJournal();
    auto *tabs = find<QTabWidget>(window, "tabWidget");
    auto *ports = find<QComboBox>(window, "comboBox_serialPort");
    const QString entry = workDir.filePath(QStringLiteral("sensor")) + QStringLiteral(" : virtual port");
    if (!tabs || !ports || !waitFor([&] { return ports->findText(entry) >= 0; }, 5000)) {
        std::fprintf(stderr, "the simulated sensor is not in the port list\n");
        return 1;
    }
    ports->setCurrentIndex(ports->findText(entry));
    find<QAbstractButton>(window, "pushButton_connect")->click();
    auto *deviceSettings = find<QGroupBox>(window, "groupBox_settings");
    if (!waitFor([&] { return deviceSettings->isEnabled(); }, 10000)) {
        std::fprintf(stderr, "the simulated sensor did not answer\n");
        return 1;
    }
    if (!onSettingsTab)
        tabs->setCurrentWidget(find<QWidget>(window, "tab_currentData"));

    PaintCounter plotPaints;
    PaintCounter allPaints;
    find<TimePlotWidget>(window, "timePlot")->installEventFilter(&plotPaints);
    application.installEventFilter(&allPaints);
    // Settle: the first paints of the tab, the connection's own traffic and the journal's
    // catch-up with the week of records are not idle.
    runEventLoopFor(10000);
    plotPaints.paints = 0;
    allPaints.paints = 0;
    allPaints.byClass.clear();

    const int before = measurementData->frameNr.size();
    const double cpuBefore = processorSeconds();
    QElapsedTimer wall;
    wall.start();
    runEventLoopFor(seconds * 1000);
    const double cpu = processorSeconds() - cpuBefore;
    const double elapsed = wall.elapsed() / 1000.0;

    std::printf("tab: %s, window: 2 weeks, curves: 5, records: %d\n",
                onSettingsTab ? "Settings" : "Live Data", measurementData->frameNr.size());
    std::printf("wall time:         %.1f s\n", elapsed);
    std::printf("processor time:    %.3f s = %.2f %% of one core (target < 3 %%)\n", cpu,
                100.0 * cpu / elapsed);
    std::printf("records added:     %d\n", measurementData->frameNr.size() - before);
    std::printf("plot paints:       %d (%.2f/s)\n", plotPaints.paints, plotPaints.paints / elapsed);
    std::printf("all widget paints: %d (%.2f/s)\n", allPaints.paints, allPaints.paints / elapsed);
    for (auto it = allPaints.byClass.cbegin(); it != allPaints.byClass.cend(); ++it)
        std::printf("  %-24s %d\n", it.key().constData(), it.value());
    std::printf("resident (VmRSS):  %.1f MB\n", statusKb("VmRSS") / 1024.0);
    std::printf("peak (VmHWM):      %.1f MB\n", statusKb("VmHWM") / 1024.0);
    return 0;
}
