// What one repaint of the time plot costs as the record store grows: all five bands at 800 x 600
// into an image, over ten thousand, one million and ten million records (one every 500 ms, with
// runs of missing values and of fault states), for every window of the form's list, each ending
// at the newest record. The paint must not grow with the store: bisection finds the window's
// pixel columns and each column's extremes come from block summaries beside the values, not from
// a visit of every record.
//
// Each case is painted twice: with the five bands, and with no band at all, which leaves the
// work whose cost could depend on the store (finding the columns, shading) and takes away the
// curves, whose cost follows how busy the visible picture is. Ten thousand records 500 ms apart
// span 83 minutes: in a longer window they leave most of it empty, a far cheaper picture than a
// full one. So a control row spreads ten thousand records evenly over each window ("same
// picture"): the curves of the larger stores, drawn from a store a thousand times smaller. The
// ratio to it is the cost of the store's size alone; the ratio to the 500 ms row is given too.
// A last control row has ten thousand records 500 ms apart that zig-zag from the bottom of their
// band to the top at every record, the costliest picture to stroke.
//
// A repaint of the same window, as for each move of the pointer, takes each column's extremes
// from what the paint before found. So each case is also painted with the window moved on by one
// poll interval before every paint, as it is while it follows the newest record ("following"):
// then every column's first and last records change and are read again, with what lies between
// them.
//
// The sequences are handed over without summaries, so the widget keeps its own, built in the
// paints that are not counted; they are the same summaries the record store keeps.
//
//   QT_QPA_PLATFORM=offscreen bench_timeplotwidget [paints per case [records ...]]
//   (default: 21 paints over 10000, 1000000 and 10000000 records, and the control rows)

#include "plot/timeplotwidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

constexpr qint64 pollIntervalMs = 500;
constexpr qint64 twoMonthsMs = 56 * 86'400'000LL;
constexpr qint64 oneHourMs = 3'600'000;

struct Records
{
    QVector<QDateTime> timestamps;
    QVector<uint16_t> systemState;
    QVector<double> T, rho, nu, eta, nuUc;
};

struct Case
{
    int count;
    qint64 intervalMs;
    bool zigZag = false;
    // Records spread evenly over each window instead: count of them, intervalMs ignored.
    bool spread = false;
};

// The form's windows, shortest first.
const std::pair<const char *, qint64> windows[] = {
    {"10 sec", 10'000},         {"1 min", 60'000},         {"10 min", 600'000},
    {"1 hour", oneHourMs},      {"6 hours", 6 * oneHourMs}, {"2 days", 2 * 86'400'000LL},
    {"2 weeks", 14 * 86'400'000LL}, {"2 months", twoMonthsMs},
};

// A process that swings with the day and with a shorter cycle of its own, plus a little
// measurement noise. Every value depends only on how long before the newest record it was taken,
// so a window ending at the newest record shows the same curves over every store with enough
// records: the "1 hour" rows compare store sizes alone. "2 months" shows all 83 minutes of the
// smallest store but 56 daily swings of the largest, a far busier picture.
void fill(Records &records, const Case &c)
{
    const qint64 startMs = QDateTime(QDate(2024, 3, 1), QTime(8, 0)).toMSecsSinceEpoch();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double twoPi = 6.283185307179586;
    records.timestamps.reserve(c.count);
    records.systemState.reserve(c.count);
    for (QVector<double> *v : {&records.T, &records.rho, &records.nu, &records.eta, &records.nuUc})
        v->reserve(c.count);

    for (int i = 0; i < c.count; ++i) {
        records.timestamps.append(QDateTime::fromMSecsSinceEpoch(startMs + i * c.intervalMs));
        const qint64 backMs = (c.count - 1 - i) * c.intervalMs; // before the newest record
        const qint64 backPolls = backMs / pollIntervalMs;
        // Reproducible noise in -0.5 .. 0.5 from the time (a multiplicative hash).
        auto noise = [backPolls](uint32_t salt) {
            const uint32_t h = (uint32_t(backPolls) ^ salt) * 2654435761u;
            return double(h >> 8) / double(1u << 24) - 0.5;
        };
        // A fault of 5 minutes every 4 hours, and a spell of bit 9 alone, a minute every hour.
        uint16_t state = 0;
        if (backMs % (4 * oneHourMs) < 300'000)
            state = 0x0001;
        else if (backMs % oneHourMs < 60'000)
            state = 0x0200;
        records.systemState.append(state);
        // Missing values: 10 s every 7 hours.
        const bool missing = backMs % (7 * oneHourMs) < 10'000;
        const double hours = double(backMs) / oneHourMs;
        const double t = 40 + 15 * std::sin(twoPi * hours / 24) + 2 * std::sin(twoPi * hours / 1.7)
            + 0.05 * noise(1);
        const double rho = 850 - 0.7 * (t - 25) + 0.05 * noise(2);
        const double nu = 40 * std::exp(-0.03 * (t - 25)) * (1 + 0.002 * noise(3));
        if (c.zigZag) {
            // Every other record at the other end of the band, no value missing.
            const double side = i % 2 == 0 ? 0 : 1;
            records.T.append(20 + 10 * side);
            records.rho.append(800 + 100 * side);
            records.nu.append(10 + 30 * side);
            records.eta.append(8 + 30 * side);
            records.nuUc.append(11 + 30 * side);
            continue;
        }
        records.T.append(missing ? nan : t);
        records.rho.append(missing ? nan : rho);
        records.nu.append(missing ? nan : nu);
        records.eta.append(missing ? nan : nu * rho / 1000);
        records.nuUc.append(missing ? nan : 1.05 * nu);
    }
}

double medianPaintMs(TimePlotWidget &plot, QImage &image, int paints)
{
    std::vector<double> ms;
    for (int i = 0; i < paints + 2; ++i) {
        QElapsedTimer clock;
        clock.start();
        plot.render(&image);
        if (i >= 2) // the first paints load fonts and glyph caches
            ms.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The same, with the window moved on by one poll interval before each paint, as it is while it
// follows the newest record: every column's first record moves, and what the last paint found can
// only be partly used again.
double medianFollowingPaintMs(TimePlotWidget &plot, QImage &image, int paints, const QDateTime &end,
                              qint64 spanMs)
{
    std::vector<double> ms;
    for (int i = 0; i < paints + 2; ++i) {
        const QDateTime shownEnd = end.addMSecs(-pollIntervalMs * (paints + 1 - i));
        plot.setVisibleTimeInterval(shownEnd.addMSecs(-spanMs), shownEnd);
        QElapsedTimer clock;
        clock.start();
        plot.render(&image);
        if (i >= 2)
            ms.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const int paints = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::vector<std::pair<const char *, Case>> cases;
    for (int i = 2; i < argc; ++i)
        cases.push_back({"", {std::max(1, std::atoi(argv[i])), pollIntervalMs}});
    if (cases.empty())
        cases = {{"", {10'000, pollIntervalMs}},
                 {"same picture", {10'000, 0, false, true}},
                 {"", {1'000'000, pollIntervalMs}},
                 {"", {10'000'000, pollIntervalMs}},
                 {"zig-zag", {10'000, pollIntervalMs, true}}};

    const QStringList titles{QStringLiteral("kin. Viscosity (cSt)"),
                             QStringLiteral("kin. Viscosity mapped (cSt)"),
                             QStringLiteral("dyn. Viscosity (mPas)"),
                             QStringLiteral("Density (kg/m³)"), QStringLiteral("Temperature (°C)")};
    std::printf("   records  every (ms)  case          window    in window  median paint (ms)  "
                "without bands (ms)  / 10 k  / same picture  following (ms)  / same picture\n");
    // Per window, the medians of the 500 ms ten-thousand row and of the same-picture row.
    constexpr int windowCount = int(sizeof(windows) / sizeof(windows[0]));
    double tenThousand[windowCount] = {};
    double samePicture[windowCount] = {};
    double samePictureFollowing[windowCount] = {};
    for (const auto &[label, c] : cases) {
        Records records;
        if (!c.spread)
            fill(records, c);
        const QVector<QVector<double> *> series{&records.nu, &records.nuUc, &records.eta,
                                                &records.rho, &records.T};

        TimePlotWidget plot;
        plot.resize(800, 600);
        // The pointer over the plot, so that both read-outs are drawn too.
        QMouseEvent move(QEvent::MouseMove, QPointF(600, 300), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&plot, &move);

        QImage image(plot.size(), QImage::Format_ARGB32_Premultiplied);
        for (int window = 0; window < windowCount; ++window) {
            const auto &[name, spanMs] = windows[window];
            Case shown = c;
            if (c.spread) {
                shown.intervalMs = std::max(pollIntervalMs, spanMs / c.count);
                records = Records();
                fill(records, shown);
            }
            const QDateTime end = records.timestamps.last();
            plot.setVisibleTimeInterval(end.addMSecs(-spanMs), end);
            plot.setData(&records.timestamps, titles, series, &records.systemState,
                         {1, 1, 1, 10, 1});
            const double withBands = medianPaintMs(plot, image, paints);
            const double following = medianFollowingPaintMs(plot, image, paints, end, spanMs);
            plot.setVisibleTimeInterval(end.addMSecs(-spanMs), end);
            plot.setData(&records.timestamps, {}, {}, &records.systemState, {});
            const double withoutBands = medianPaintMs(plot, image, paints);
            if (&c == &cases.front().second)
                tenThousand[window] = withBands;
            if (c.spread) {
                samePicture[window] = withBands;
                samePictureFollowing[window] = following;
            }
            const qint64 inWindow = std::min<qint64>(shown.count, spanMs / shown.intervalMs + 1);
            std::printf("%10d  %10lld  %-12s  %-8s  %9lld  %17.2f  %18.2f  %6.2f",
                        shown.count, static_cast<long long>(shown.intervalMs), label, name,
                        static_cast<long long>(inWindow), withBands, withoutBands,
                        withBands / tenThousand[window]);
            if (samePicture[window] > 0)
                std::printf("  %14.2f  %14.2f  %14.2f", withBands / samePicture[window], following,
                            following / samePictureFollowing[window]);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
