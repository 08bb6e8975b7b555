// The time plot: its pixel mapping, the band ranges it derives from the visited samples, what it
// paints where (probed pixel by pixel on a rendered image, away from text so that fonts do not
// matter), and the selection it reports from the mouse.
//
// Most tests use a plot 475 x 300 wide, so that the plot area from x = 75 is 400 pixels wide,
// and a window of 400 s from a multiple of 30 s: one pixel per second, sample i at x = 75 + i,
// and the 30 s time grid on x = 75 + 30k. Probes keep off those lines and off the bottom, where
// the time labels stand.

// Mouse moves carry the held buttons only through the window system path.
#define QTEST_QPA_MOUSE_HANDLING

#include "data/measurementdata.h"
#include "modbus/registermap.h"
#include "plot/axisticks.h"
#include "plot/timeplotwidget.h"

#include <QFontDatabase>
#include <QImage>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <ctime>
#include <limits>

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();

// Samples set to a value other than the fixture's: (index, value).
using Values = QVector<QPair<int, double>>;
// 2023-11-14 22:13:30 UTC, a multiple of 30 s.
const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'010'000);

const QColor white(255, 255, 255);
const QColor faultShade(255, 228, 184);
const QColor selectionShade(254, 213, 138);
const QColor selectionEdge(166, 98, 0);
const QColor curveColor(30, 144, 255);

// A record store in miniature: one sample a second from t0.
struct Records
{
    explicit Records(int count, double value = 0)
    {
        for (int i = 0; i < count; ++i) {
            timestamps.append(t0.addSecs(i));
            first.append(value);
            second.append(value);
            states.append(0);
        }
    }
    QVector<QDateTime> timestamps;
    QVector<double> first;
    QVector<double> second;
    QVector<uint16_t> states;
};

void showBands(TimePlotWidget &plot, Records &records, int bands, QVector<double> minRanges)
{
    const QStringList names{QStringLiteral("first"), QStringLiteral("second")};
    QVERIFY(plot.setData(&records.timestamps, names.mid(0, bands),
                         QVector<QVector<double> *>{&records.first, &records.second}.mid(0, bands),
                         &records.states, minRanges));
}

QImage rendered(TimePlotWidget &plot)
{
    QImage image(plot.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    plot.render(&image);
    return image;
}

QColor pixel(const QImage &image, int x, int y)
{
    return image.pixelColor(x, y);
}

bool isDark(QRgb rgb)
{
    return qRed(rgb) < 100 && qGreen(rgb) < 100 && qBlue(rgb) < 100;
}

// The box around the dark (text) pixels from row 40 down, clear of the band title; null if none.
QRect darkBox(const QImage &image)
{
    QRect box;
    for (int y = 40; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (isDark(image.pixel(x, y)))
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

} // namespace

class tst_TimePlotWidget : public QObject
{
    Q_OBJECT

private slots:
    void mapping_data();
    void mapping();
    void mappingWithoutWindow();
    void farSampleStaysInPixelRange();
    void recordsAgesApartArePainted();
    void refusesInvalidWindow();
    void refusesIncompleteCurveData();
    void bandRange_data();
    void bandRange();
    void valueToYSpansTheBand();
    void whiteBeforeWindow();
    void stateShadingAndSelection();
    void shadingAcrossDaylightSavingChange();
    void curveWithGapAtNaN();
    void oneRecordAmongTenMillion_data();
    void oneRecordAmongTenMillion();
    void repaintsMatchFreshPaints();
    void recordAnywhereInItsColumnCounts();
    void gapRule_data();
    void gapRule();
    void nothingAcrossAnHourWithoutRecords();
    void curvesInTheirBands();
    void drag_data();
    void drag();
    void clickEmitsNothing();
    void readOutsBesidePointer_data();
    void readOutsBesidePointer();
    void pointerReadOutBox_data();
    void pointerReadOutBox();
    void wheelIsHandedOn();
};

void tst_TimePlotWidget::mapping_data()
{
    QTest::addColumn<qint64>("offsetMs");
    QTest::addColumn<int>("x");

    QTest::newRow("left edge") << qint64(0) << 75;
    QTest::newRow("right edge") << qint64(400'000) << 475;
    QTest::newRow("truncated, not rounded") << qint64(100'900) << 175;
    QTest::newRow("left of the window") << qint64(-10'000) << 65;
    QTest::newRow("right of the window") << qint64(410'000) << 485;
}

void tst_TimePlotWidget::mapping()
{
    QFETCH(qint64, offsetMs);
    QFETCH(int, x);

    TimePlotWidget plot;
    plot.resize(475, 300);
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    QCOMPARE(plot.timeToX(t0.addMSecs(offsetMs)), x);
    // Whole pixels are whole seconds here, so the way back is exact.
    QCOMPARE(plot.xToTime(x), t0.addMSecs(offsetMs / 1000 * 1000));
}

void tst_TimePlotWidget::mappingWithoutWindow()
{
    TimePlotWidget plot;
    plot.resize(475, 300);
    QCOMPARE(plot.timeToX(t0), 0);
    QVERIFY(!plot.xToTime(200).isValid());
    QCOMPARE(plot.valueToY(0, 1.0), 0);
}

void tst_TimePlotWidget::farSampleStaysInPixelRange()
{
    // A 10 s window and a sample a century later: 4e10 pixels, beyond int.
    TimePlotWidget plot;
    plot.resize(475, 300);
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(10)));
    const int x = plot.timeToX(t0.addYears(100));
    QVERIFY(x > 475);
    QVERIFY(plot.timeToX(t0.addYears(-100)) < 0);
}

void tst_TimePlotWidget::recordsAgesApartArePainted()
{
    // Two records some 570 million years apart, whose time difference overflows 64 bits, either
    // side of a 400 s window: painted without fault (the sanitizer build watches), and, with no
    // other spacing to compare with, joined across the window.
    Records records(0);
    for (const qint64 ms : {-9'000'000'000'000'000'000LL, 9'000'000'000'000'000'000LL}) {
        records.timestamps.append(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
        records.first.append(5.1);
        records.second.append(5.1);
        records.states.append(0);
    }
    QVERIFY(records.timestamps.first().isValid() && records.timestamps.last().isValid());
    TimePlotWidget plot;
    plot.resize(475, 300);
    showBands(plot, records, 1, {1});
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    const QImage image = rendered(plot);
    QCOMPARE(plot.valueToY(0, 5.1), 150);
    QCOMPARE(pixel(image, 220, 150), curveColor);
}

void tst_TimePlotWidget::refusesInvalidWindow()
{
    TimePlotWidget plot;
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    for (const auto &[left, right] : {std::pair{t0, t0}, std::pair{t0.addSecs(1), t0},
                                      std::pair{QDateTime(), t0}, std::pair{t0, QDateTime()}}) {
        QTest::ignoreMessage(QtWarningMsg, "TimeplotWidget: invalid time interval");
        QVERIFY(!plot.setVisibleTimeInterval(left, right));
    }
    QCOMPARE(plot.windowStart(), t0);
    QCOMPARE(plot.windowEnd(), t0.addSecs(400));
}

void tst_TimePlotWidget::refusesIncompleteCurveData()
{
    Records records(10);
    TimePlotWidget plot;
    const QStringList twoNames{QStringLiteral("a"), QStringLiteral("b")};
    QTest::ignoreMessage(QtWarningMsg, "TimeplotWidget: curve data incomplete");
    QVERIFY(!plot.setData(&records.timestamps, twoNames, {&records.first}, &records.states, {1, 1}));
    QTest::ignoreMessage(QtWarningMsg, "TimeplotWidget: curve data incomplete");
    QVERIFY(!plot.setData(&records.timestamps, twoNames, {&records.first, &records.second},
                          &records.states, {1}));
    QTest::ignoreMessage(QtWarningMsg, "TimeplotWidget: curve data incomplete");
    QVERIFY(!plot.setData(&records.timestamps, twoNames, {&records.first, nullptr},
                          &records.states, {1, 1}));
    QCOMPARE(plot.bandCount(), 0);
}

void tst_TimePlotWidget::bandRange_data()
{
    QTest::addColumn<int>("samples");
    QTest::addColumn<Values>("values");
    QTest::addColumn<double>("minRange");
    QTest::addColumn<qint64>("windowStartS");
    QTest::addColumn<qint64>("windowEndS");
    QTest::addColumn<double>("expectedMin");
    QTest::addColumn<double>("expectedMax");

    // Data 0..10 take five sixths of the band: 10 x 1.2 = 12 around 5.
    QTest::newRow("data fill five sixths") << 11 << Values{{0, 0}, {10, 10}} << 1.0 << qint64(0)
                                           << qint64(400) << -1.0 << 11.0;
    QTest::newRow("flat data in the middle of the minimum range")
        << 11 << Values{} << 2.0 << qint64(0) << qint64(400) << -1.0 << 1.0;
    QTest::newRow("a NaN never widens the range")
        << 11 << Values{{0, 0}, {5, notANumber}, {10, 10}} << 1.0 << qint64(0) << qint64(400) << -1.0
        << 11.0;
    QTest::newRow("an infinity is passed over like a NaN")
        << 11 << Values{{0, 0}, {5, std::numeric_limits<double>::infinity()}, {10, 10}} << 1.0
        << qint64(0) << qint64(400) << -1.0 << 11.0;
    QTest::newRow("all NaN gives a NaN range")
        << 3 << Values{{0, notANumber}, {1, notANumber}, {2, notANumber}} << 1.0 << qint64(0) << qint64(400) << notANumber
        << notANumber;
    // Both ends of the visited range clamp to the last sample.
    QTest::newRow("window after the data: last sample, minimum range")
        << 11 << Values{{0, 100}, {10, 7}} << 4.0 << qint64(1000) << qint64(1400) << 5.0 << 9.0;
    QTest::newRow("the sample before the window is not visited")
        << 20 << Values{{9, 100}, {10, 1}} << 2.0 << qint64(10) << qint64(410) << -0.5 << 1.5;
    QTest::newRow("the first sample beyond the window is visited")
        << 20 << Values{{11, 100}} << 2.0 << qint64(0) << qint64(10) << -10.0 << 110.0;
    // Every record in the window counts, however many there are: no spike is stepped over.
    QTest::newRow("one spike among 10 001 samples")
        << 10'001 << Values{{5003, 100}} << 2.0 << qint64(0) << qint64(10'000) << -10.0 << 110.0;
    QTest::newRow("the sample on the right edge counts among 10 004")
        << 10'004 << Values{{10'003, 100}} << 2.0 << qint64(0) << qint64(10'003) << -10.0 << 110.0;
}

void tst_TimePlotWidget::bandRange()
{
    QFETCH(int, samples);
    QFETCH(Values, values);
    QFETCH(double, minRange);
    QFETCH(qint64, windowStartS);
    QFETCH(qint64, windowEndS);
    QFETCH(double, expectedMin);
    QFETCH(double, expectedMax);

    Records records(samples);
    for (const auto &[index, value] : values)
        records.first[index] = value;
    TimePlotWidget plot;
    plot.resize(475, 300);
    showBands(plot, records, 1, {minRange});
    QVERIFY(plot.setVisibleTimeInterval(t0.addSecs(windowStartS), t0.addSecs(windowEndS)));
    rendered(plot);

    const auto [min, max] = plot.bandRange(0);
    if (std::isnan(expectedMin)) {
        QVERIFY(std::isnan(min) && std::isnan(max));
        return;
    }
    QVERIFY2(std::fabs(min - expectedMin) < 1e-9 && std::fabs(max - expectedMax) < 1e-9,
             qPrintable(QStringLiteral("%1 .. %2").arg(min).arg(max)));
}

void tst_TimePlotWidget::valueToYSpansTheBand()
{
    // Two bands of 150.5 pixels: band 1 runs from int(150.5) = 150 to 301.
    Records records(11);
    records.first[10] = 10;  // band 0: -1 .. 11
    records.second.fill(5);  // band 1: 4 .. 6
    TimePlotWidget plot;
    plot.resize(475, 301);
    showBands(plot, records, 2, {1, 2});
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    rendered(plot);

    QCOMPARE(plot.valueToY(0, -1), 150);
    QCOMPARE(plot.valueToY(0, 11), 0);
    QCOMPARE(plot.valueToY(0, 5), 75);
    QCOMPARE(plot.valueToY(1, 4), 301);
    QCOMPARE(plot.valueToY(1, 6), 150);
    QCOMPARE(plot.valueToY(1, 5), 225); // 225.5, truncated
    QCOMPARE(plot.valueToY(2, 5), 0);   // no such band
}

void tst_TimePlotWidget::whiteBeforeWindow()
{
    Records records(400, 5);
    records.states.fill(1);
    TimePlotWidget plot;
    plot.resize(475, 300);
    showBands(plot, records, 2, {1, 1});
    const QImage image = rendered(plot);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            QCOMPARE(pixel(image, x, y), white);
    }
}

void tst_TimePlotWidget::stateShadingAndSelection()
{
    Records records(401);
    for (int i = 100; i < 200; ++i)
        records.states[i] = 0x0001; // shaded from x = 175 to 274
    for (int i = 250; i < 300; ++i)
        records.states[i] = 0x0200; // bit 9 alone: no fault
    for (int i = 320; i < 330; ++i)
        records.states[i] = 0x0201;
    for (int i = 380; i < 401; ++i)
        records.states[i] = 0x0004; // still open at the end: up to the right edge
    TimePlotWidget plot;
    plot.resize(475, 300);
    showBands(plot, records, 0, {});
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));

    QImage image = rendered(plot);
    QCOMPARE(pixel(image, 174, 100), white);
    QCOMPARE(pixel(image, 176, 100), faultShade);
    QCOMPARE(pixel(image, 274, 100), faultShade);
    QCOMPARE(pixel(image, 275, 100), white);
    QCOMPARE(pixel(image, 350, 100), white); // 0x0200
    QCOMPARE(pixel(image, 400, 100), faultShade); // 0x0201
    QCOMPARE(pixel(image, 474, 100), faultShade);

    // A drag from x = 250 back to x = 200 selects over the fault run and beyond it.
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    QTest::mousePress(&plot, Qt::LeftButton, {}, QPoint(250, 100));
    QTest::mouseMove(&plot, QPoint(200, 100));
    QTest::mouseRelease(&plot, Qt::LeftButton, {}, QPoint(200, 100));
    image = rendered(plot);
    // The cursor's dotted line stands on x = 200. Edges two pixels wide, darker than either
    // shading, tell the selection from a fault period.
    QCOMPARE(pixel(image, 197, 100), faultShade);
    QCOMPARE(pixel(image, 201, 100), selectionEdge);
    QCOMPARE(pixel(image, 202, 100), selectionShade);
    QCOMPARE(pixel(image, 247, 100), selectionShade);
    QCOMPARE(pixel(image, 248, 100), selectionEdge);
    QCOMPARE(pixel(image, 249, 100), selectionEdge);
    QCOMPARE(pixel(image, 250, 100), faultShade);

    // The next press removes the selection's shading.
    QTest::mousePress(&plot, Qt::LeftButton, {}, QPoint(300, 100));
    image = rendered(plot);
    QCOMPARE(pixel(image, 202, 100), faultShade);
}

void tst_TimePlotWidget::shadingAcrossDaylightSavingChange()
{
    // Samples are placed by their true instant, also where local clocks repeat an hour: on
    // 2023-10-29 Berlin went from 03:00 CEST back to 02:00 CET at 01:00 UTC.
    const QByteArray savedTz = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    auto restoreTz = qScopeGuard([&savedTz] {
        if (savedTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", savedTz);
        ::tzset();
    });

    // One sample a minute from 23:30 UTC for four hours, one pixel a minute.
    const QDateTime start = QDateTime(QDate(2023, 10, 28), QTime(23, 30), Qt::UTC).toLocalTime();
    Records records(0);
    for (int i = 0; i <= 240; ++i) {
        records.timestamps.append(QDateTime::fromMSecsSinceEpoch(start.toMSecsSinceEpoch()
                                                                 + i * 60'000));
        records.first.append(0);
        records.second.append(0);
        records.states.append(0);
    }
    QCOMPARE(records.timestamps[60].time(), QTime(2, 30));  // 00:30 UTC, summer time
    QCOMPARE(records.timestamps[120].time(), QTime(2, 30)); // 01:30 UTC, the repeated hour
    for (int i = 60; i < 70; ++i)
        records.states[i] = 1;
    for (int i = 120; i < 130; ++i)
        records.states[i] = 1;

    TimePlotWidget plot;
    plot.resize(75 + 240, 300);
    showBands(plot, records, 0, {});
    QVERIFY(plot.setVisibleTimeInterval(records.timestamps.first(), records.timestamps.last()));
    const QImage image = rendered(plot);
    QCOMPARE(pixel(image, 137, 100), faultShade);
    QCOMPARE(pixel(image, 147, 100), white);
    QCOMPARE(pixel(image, 197, 100), faultShade);
    QCOMPARE(pixel(image, 207, 100), white);
}

void tst_TimePlotWidget::curveWithGapAtNaN()
{
    // 5.1 in a range of 4.6 .. 5.6 lies at y = 150, between the value grid lines at 5.0 and 5.2.
    Records records(401, 5.1);
    for (int i = 200; i < 210; ++i)
        records.first[i] = notANumber; // no curve from x = 275 to 284
    TimePlotWidget plot;
    plot.resize(475, 300);
    showBands(plot, records, 1, {1});
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    const QImage image = rendered(plot);

    QCOMPARE(plot.valueToY(0, 5.1), 150);
    // A 2 pixel pen on y = 150 covers rows 149 and 150 fully.
    QCOMPARE(pixel(image, 220, 149), curveColor);
    QCOMPARE(pixel(image, 220, 150), curveColor);
    QCOMPARE(pixel(image, 220, 152), white);
    QCOMPARE(pixel(image, 280, 150), white);
    QCOMPARE(pixel(image, 290, 150), curveColor);
}

namespace {

// Ten million records 500 ms apart, all 0 in normal state but one: 97 and faulty, 5 s before the
// newest, so that every window of the form, which ends at the newest record, holds it. UTC times,
// so that building them costs no zone look-ups.
struct TenMillion
{
    static constexpr int count = 10'000'000;
    static constexpr int odd = count - 11;
    static constexpr double spike = 97; // off the value grid's lines at 0, 20, ..., 100

    TenMillion()
    {
        const qint64 startMs = t0.toMSecsSinceEpoch();
        timestamps.reserve(count);
        for (int i = 0; i < count; ++i)
            timestamps.append(QDateTime::fromMSecsSinceEpoch(startMs + qint64(i) * 500, Qt::UTC));
        values.fill(0, count);
        states.fill(0, count);
        values[odd] = spike;
        states[odd] = 0x0001;
    }
    QVector<QDateTime> timestamps;
    QVector<double> values;
    QVector<uint16_t> states;
};

} // namespace

void tst_TimePlotWidget::oneRecordAmongTenMillion_data()
{
    QTest::addColumn<qint64>("windowMs");
    // The form's windows.
    QTest::newRow("10 sec") << qint64(10'000);
    QTest::newRow("1 min") << qint64(60'000);
    QTest::newRow("10 min") << qint64(600'000);
    QTest::newRow("1 hour") << qint64(3'600'000);
    QTest::newRow("6 hours") << qint64(21'600'000);
    QTest::newRow("2 days") << qint64(172'800'000);
    QTest::newRow("2 weeks") << qint64(1'209'600'000);
    QTest::newRow("2 months") << qint64(4'838'400'000);
}

void tst_TimePlotWidget::oneRecordAmongTenMillion()
{
    QFETCH(qint64, windowMs);
    // Built once for all windows: some 200 MB.
    static TenMillion records;

    TimePlotWidget plot;
    plot.resize(475, 300);
    QVERIFY(plot.setData(&records.timestamps, {QStringLiteral("one")}, {&records.values},
                         &records.states, {1}));
    const QDateTime newest = records.timestamps.last();
    QVERIFY(plot.setVisibleTimeInterval(newest.addMSecs(-windowMs), newest));
    const QImage image = rendered(plot);

    // The spike sets the band's range and reaches its place near the top of the band, 1/12 of the
    // band below its upper edge, on the spike's own column.
    QCOMPARE(plot.bandRange(0).second, TenMillion::spike * 1.1);
    const int x = plot.timeToX(records.timestamps[TenMillion::odd]);
    const int y = plot.valueToY(0, TenMillion::spike);
    QVERIFY(y <= 300 / 12);
    QCOMPARE(pixel(image, x, y), curveColor);
    // Its fault shades its column, but not the one before; shading is probed above the curve,
    // where a dashed time grid line may cross but never covers every row.
    const auto shaded = [&image](int column) {
        for (int row = 3; row < 13; ++row) {
            if (pixel(image, column, row) == faultShade)
                return true;
        }
        return false;
    };
    QVERIFY(shaded(x));
    QVERIFY(!shaded(x - 2));
}

// A repaint takes what the paint before found in its columns wherever their records are the same.
// Through window moves, records appended and a store cleared and filled anew, every picture of one
// plot must match that of a new plot shown the same: nothing left over from an earlier paint.
void tst_TimePlotWidget::repaintsMatchFreshPaints()
{
    // 40 records a pixel column at a 4-hour window, with missing values, fault states and a gap.
    MeasurementData store;
    int appended = 0;
    const auto fill = [&store, &appended](int count, double phase) {
        for (int i = 0; i < count; ++i, ++appended) {
            const qint64 s = appended + (appended >= 12'000 ? 600 : 0);
            const double v = 50 + 30 * std::sin(appended / 700.0 + phase) + (appended * 7919 % 13);
            const bool missing = appended % 997 < 3;
            const uint16_t state = appended % 1499 == 5 ? 0x0001 : 0;
            QVERIFY(store.append(t0.addSecs(s), uint32_t(appended), state, missing ? notANumber : v,
                                 800 + v, 2 * v, v, v / 2));
        }
    };
    fill(20'000, 0);
    QVERIFY(!QTest::currentTestFailed());

    const auto show = [&store](TimePlotWidget &plot) {
        plot.resize(475, 300);
        const QStringList names{QStringLiteral("T"), QStringLiteral("nu")};
        QVERIFY(plot.setData(&store.timestamps, names, {&store.T, &store.nu}, &store.systemState,
                             {1, 1}, {store.summaryOf(&store.T), store.summaryOf(&store.nu)},
                             &store.stateSummary()));
    };
    TimePlotWidget reused;
    show(reused);
    const qint64 windowMs = 4 * 3'600'000;
    const auto compareAt = [&](const char *step, const QDateTime &end) {
        QVERIFY(reused.setVisibleTimeInterval(end.addMSecs(-windowMs), end));
        TimePlotWidget fresh;
        show(fresh);
        QVERIFY(fresh.setVisibleTimeInterval(end.addMSecs(-windowMs), end));
        QVERIFY2(rendered(reused) == rendered(fresh), step);
    };
    const auto back = [&store](qint64 ms) { return store.timestamps.last().addMSecs(-ms); };

    compareAt("first paint", back(3'000'000));
    compareAt("the same window again", back(3'000'000));
    compareAt("moved on by one record", back(2'999'000));
    compareAt("moved on by 17 records", back(2'982'000));
    compareAt("moved back, across the gap", back(7'000'000));
    const QDateTime ahead = back(-600'000);
    compareAt("ten minutes ahead of the newest record", ahead);
    fill(500, 0);
    compareAt("records appended into the same window", ahead);
    compareAt("following the newest", back(0));
    store.clear();
    appended = 0;
    fill(20'000, 2);
    compareAt("cleared and filled with other values", back(3'000'000));
}

// A column's extremes come from whole blocks of records in the summaries and from the single
// records at its two ends: a spike with a fault in any place of a column reaches its value and
// shades the column. Spikes 37 records apart in columns of 36 fall in every place.
void tst_TimePlotWidget::recordAnywhereInItsColumnCounts()
{
    MeasurementData store;
    const double spike = 97;
    for (int i = 0; i < 20'000; ++i) {
        const bool odd = i % 37 == 0;
        QVERIFY(store.append(t0.addSecs(i), uint32_t(i), odd ? 0x0001 : 0, odd ? spike : 0, 0, 0,
                             0, 0));
    }
    TimePlotWidget plot;
    plot.resize(475, 300);
    QVERIFY(plot.setData(&store.timestamps, {QStringLiteral("T")}, {&store.T}, &store.systemState,
                         {1}, {store.summaryOf(&store.T)}, &store.stateSummary()));
    // 400 columns of 36 s each.
    const QDateTime end = t0.addSecs(19'000);
    QVERIFY(plot.setVisibleTimeInterval(end.addSecs(-400 * 36), end));
    for (int paint = 0; paint < 2; ++paint) { // the second from what the first found
        const QImage image = rendered(plot);
        const int y = plot.valueToY(0, spike);
        int checked = 0;
        for (int i = 37 * 125; i < 19'000; i += 37, ++checked) {
            const int x = plot.timeToX(store.timestamps[i]);
            QVERIFY2(pixel(image, x, y) == curveColor, qPrintable(QString::number(i)));
            // Above the curve, where a dashed time grid line may cross but never covers every row.
            bool shaded = false;
            for (int row = 3; row < 13 && !shaded; ++row)
                shaded = pixel(image, x, row) == faultShade;
            QVERIFY2(shaded, qPrintable(QString::number(i)));
        }
        QVERIFY(checked > 380);
    }
}

void tst_TimePlotWidget::gapRule_data()
{
    QTest::addColumn<qint64>("dtMs");
    QTest::addColumn<QVector<qint64>>("neighbourSpacingsMs");
    QTest::addColumn<bool>("gap");

    const QVector<qint64> live(8, 500);
    QTest::newRow("live: two lost replies, 3.5 s") << qint64(3'500) << live << false;
    QTest::newRow("live: 5 s is still joined") << qint64(5'000) << live << false;
    QTest::newRow("live: a 90 s outage") << qint64(90'000) << live << true;
    QTest::newRow("live: one record between two outages")
        << qint64(90'000) << QVector<qint64>{500, 500, 500, 500, 90'000, 500, 500, 500} << true;
    const QVector<qint64> minutes(8, 60'000);
    QTest::newRow("imported minutes: 4 minutes joined") << qint64(240'000) << minutes << false;
    QTest::newRow("imported minutes: an hour's hole") << qint64(3'600'000) << minutes << true;
    QTest::newRow("imported minutes, ten minutes, then live records")
        << qint64(600'000) << QVector<qint64>{60'000, 60'000, 60'000, 60'000, 500, 500, 500, 500}
        << true;
    QTest::newRow("two records alone") << qint64(600'000) << QVector<qint64>{} << false;
}

void tst_TimePlotWidget::gapRule()
{
    QFETCH(qint64, dtMs);
    QFETCH(QVector<qint64>, neighbourSpacingsMs);
    QFETCH(bool, gap);
    std::vector<qint64> spacings(neighbourSpacingsMs.cbegin(), neighbourSpacingsMs.cend());
    QCOMPARE(TimePlotWidget::isGap(dtMs, spacings), gap);
}

void tst_TimePlotWidget::nothingAcrossAnHourWithoutRecords()
{
    // Three hours at 27 s a pixel: an hour of records a second, an hour without, another hour
    // of records. The last records before the hole are faulty, and the pointer rests in the hole.
    const int perHour = 3600;
    Records records(0);
    for (int i = 0; i < 2 * perHour; ++i) {
        const int second = i < perHour ? i : i + perHour;
        records.timestamps.append(t0.addSecs(second));
        records.first.append(5.1);
        records.second.append(5.1);
        records.states.append(i >= perHour - 10 && i < perHour ? 0x0001 : 0);
    }
    TimePlotWidget plot;
    plot.resize(475, 300);
    showBands(plot, records, 1, {1});
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(3 * perHour)));
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    const int middle = plot.timeToX(t0.addSecs(perHour * 3 / 2));
    QTest::mouseMove(&plot, QPoint(middle - 1, 200));
    QTest::mouseMove(&plot, QPoint(middle, 200));
    const QImage image = rendered(plot);

    // The curve is there on both sides, and breaks off in between.
    QCOMPARE(pixel(image, plot.timeToX(t0.addSecs(perHour / 2)), 150), curveColor);
    QCOMPARE(pixel(image, plot.timeToX(t0.addSecs(perHour * 5 / 2)), 150), curveColor);
    const int holeEnd = plot.timeToX(t0.addSecs(2 * perHour)) - 1;
    for (int x = plot.timeToX(t0.addSecs(perHour)) + 2; x < holeEnd; ++x)
        QVERIFY2(pixel(image, x, 150) != curveColor, qPrintable(QString::number(x)));
    // The fault's shading ends with its last record's column.
    const int lastFaultX = plot.timeToX(records.timestamps[perHour - 1]);
    QCOMPARE(pixel(image, lastFaultX, 100), faultShade);
    QCOMPARE(pixel(image, lastFaultX + 2, 100), white);
    QCOMPARE(pixel(image, middle + 5, 100), white);
    // Neither the value nor the state of the record before the hole is read out there.
    if (!QFontDatabase().families().isEmpty())
        QVERIFY2(darkBox(image).isNull(), "a read-out in the hole");
}

void tst_TimePlotWidget::curvesInTheirBands()
{
    // 20.15 in 19.65 .. 20.65 keeps band 1's value grid off its separator at y = 150.
    Records records(401, 5.1);
    records.second.fill(20.15);
    TimePlotWidget plot;
    plot.resize(475, 300);
    showBands(plot, records, 2, {1, 1});
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    const QImage image = rendered(plot);

    QCOMPARE(plot.valueToY(0, 5.1), 75);
    QCOMPARE(plot.valueToY(1, 20.15), 225);
    QCOMPARE(pixel(image, 220, 75), curveColor);
    QCOMPARE(pixel(image, 220, 225), curveColor);
    QCOMPARE(pixel(image, 220, 150), QColor(Qt::black)); // separator above band 1
    QCOMPARE(pixel(image, 220, 100), white);
    QCOMPARE(pixel(image, 220, 200), white);
}

void tst_TimePlotWidget::drag_data()
{
    QTest::addColumn<int>("fromX");
    QTest::addColumn<int>("toX");
    QTest::newRow("left to right") << 175 << 275;
    QTest::newRow("right to left") << 275 << 175;
}

void tst_TimePlotWidget::drag()
{
    QFETCH(int, fromX);
    QFETCH(int, toX);

    TimePlotWidget plot;
    plot.resize(475, 300);
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    QSignalSpy selection(&plot, &TimePlotWidget::selectionChanged);

    QTest::mousePress(&plot, Qt::LeftButton, {}, QPoint(fromX, 100));
    QTest::mouseMove(&plot, QPoint((fromX + toX) / 2, 120));
    QTest::mouseMove(&plot, QPoint(toX, 140));
    QCOMPARE(selection.count(), 0);
    QTest::mouseRelease(&plot, Qt::LeftButton, {}, QPoint(toX, 140));

    QCOMPARE(selection.count(), 1);
    QCOMPARE(selection.at(0).at(0).toDateTime(), t0.addSecs(100));
    QCOMPARE(selection.at(0).at(1).toDateTime(), t0.addSecs(200));
}

void tst_TimePlotWidget::clickEmitsNothing()
{
    TimePlotWidget plot;
    plot.resize(475, 300);
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    QSignalSpy selection(&plot, &TimePlotWidget::selectionChanged);

    QTest::mouseClick(&plot, Qt::LeftButton, {}, QPoint(200, 100));
    // Moving with no button held is hovering, not selecting.
    QTest::mousePress(&plot, Qt::LeftButton, {}, QPoint(200, 100));
    QTest::mouseRelease(&plot, Qt::LeftButton, {}, QPoint(200, 100));
    QTest::mouseMove(&plot, QPoint(300, 100));
    QTest::mousePress(&plot, Qt::LeftButton, {}, QPoint(300, 100));
    QTest::mouseRelease(&plot, Qt::LeftButton, {}, QPoint(300, 100));
    QCOMPARE(selection.count(), 0);
}

void tst_TimePlotWidget::pointerReadOutBox_data()
{
    QTest::addColumn<int>("mouseX");
    QTest::addColumn<uint>("state");
    QTest::addColumn<int>("record"); // -1: none
    // Records 0..199 a second apart, then from 290 s on after an outage of 90 s; the pointer's
    // column holds the record of its second.
    QTest::newRow("a record in normal state") << 75 + 100 << 0u << 100;
    QTest::newRow("a faulty record names its state") << 75 + 100 << 0x0001u << 100;
    QTest::newRow("bit 9 alone is no fault") << 75 + 100 << 0x0200u << 100;
    QTest::newRow("in the outage: nothing") << 75 + 250 << 0u << -1;
    QTest::newRow("after the outage") << 75 + 300 << 0u << 210;
}

void tst_TimePlotWidget::pointerReadOutBox()
{
    QFETCH(int, mouseX);
    QFETCH(uint, state);
    QFETCH(int, record);
    Records records(300, 5.1);
    for (int i = 200; i < 300; ++i)
        records.timestamps[i] = t0.addSecs(i + 90);
    records.second.fill(notANumber);
    records.states.fill(uint16_t(state));
    TimePlotWidget plot;
    plot.resize(475, 300);
    QVERIFY(plot.setData(&records.timestamps, {QStringLiteral("kin. Viscosity (cSt)"), QStringLiteral("Temperature (°C)")},
                         {&records.first, &records.second}, &records.states, {1, 1}));
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));
    plot.show();
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    QTest::mouseMove(&plot, QPoint(mouseX - 1, 150));
    QTest::mouseMove(&plot, QPoint(mouseX, 150));
    rendered(plot);

    if (record < 0) {
        QCOMPARE(plot.pointerReadOutText(), QString());
        return;
    }
    QStringList lines{records.timestamps[record].toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                      QStringLiteral("kin. Viscosity: 5.10 cSt"), QStringLiteral("Temperature: -")};
    if (state == 0x0001u)
        lines << systemStateText(0x0001, false);
    QCOMPARE(plot.pointerReadOutText(), lines.join(QLatin1Char('\n')));
}

void tst_TimePlotWidget::readOutsBesidePointer_data()
{
    QTest::addColumn<int>("mouseX");
    QTest::addColumn<uint>("state");
    QTest::addColumn<bool>("rightHalf");
    QTest::addColumn<int>("stateLines");

    // 475 / 2 = 237: from 238 on the pointer is in the right half.
    QTest::newRow("right half") << 400 << 0x0001u << true << 1;
    QTest::newRow("left half") << 150 << 0x0001u << false << 1;
    QTest::newRow("middle pixel counts as left, two faults on two lines")
        << 237 << 0x0003u << false << 2;
    QTest::newRow("bit 9 alone has no state text") << 400 << 0x0200u << true << 0;
    QTest::newRow("bit 9 adds no line") << 400 << 0x0201u << true << 1;
}

void tst_TimePlotWidget::readOutsBesidePointer()
{
    if (QFontDatabase().families().isEmpty())
        QSKIP("no fonts to draw text with");
    QFETCH(int, mouseX);
    QFETCH(uint, state);
    QFETCH(bool, rightHalf);
    QFETCH(int, stateLines);
    constexpr int mouseY = 200;

    // One read-out at a time, so that each can be told by its dark pixels: the state text over a
    // missing value, then the value of a sample in normal state.
    auto readOut = [mouseX](double value, uint16_t state) {
        Records records(401, value);
        records.states.fill(state);
        TimePlotWidget plot;
        plot.resize(475, 300);
        showBands(plot, records, 1, {1});
        plot.setVisibleTimeInterval(t0, t0.addSecs(400));
        plot.show();
        if (!QTest::qWaitForWindowExposed(&plot))
            return QRect(-1, -1, 0, 0);
        // A move to where the pointer already is would be dropped as no move at all.
        QTest::mouseMove(&plot, QPoint(mouseX - 1, mouseY));
        QTest::mouseMove(&plot, QPoint(mouseX, mouseY));
        return darkBox(rendered(plot));
    };
    const QRect stateText = readOut(notANumber, uint16_t(state));
    const QRect valueText = readOut(5.1, 0);
    const QString boxes = QStringLiteral("state text %1,%2 %3x%4, value %5,%6 %7x%8")
                              .arg(stateText.x()).arg(stateText.y()).arg(stateText.width())
                              .arg(stateText.height()).arg(valueText.x()).arg(valueText.y())
                              .arg(valueText.width()).arg(valueText.height());

    // Text rectangles end on the pointer's row above and 14 rows below it; antialiased glyph
    // edges and bearings may stop a few pixels inside them.
    QVERIFY2(valueText.isValid(), qPrintable(boxes));
    QVERIFY2(valueText.bottom() <= mouseY + 14 && valueText.bottom() >= mouseY + 6, qPrintable(boxes));
    if (stateLines == 0) {
        QVERIFY2(stateText.isNull(), qPrintable(boxes));
        return;
    }
    const int lineSpacing = QFontMetrics(QApplication::font()).lineSpacing();
    QVERIFY2(stateText.height() > (stateLines - 1) * lineSpacing
                 && stateText.height() <= stateLines * lineSpacing,
             qPrintable(boxes));
    QVERIFY2(stateText.bottom() <= mouseY - 1 && stateText.bottom() >= mouseY - 8, qPrintable(boxes));
    if (rightHalf) {
        QVERIFY2(stateText.right() <= mouseX - 3 && stateText.right() >= mouseX - 6, qPrintable(boxes));
        QVERIFY2(valueText.right() <= mouseX - 3 && valueText.right() >= mouseX - 6, qPrintable(boxes));
    } else {
        QVERIFY2(stateText.left() >= mouseX && stateText.left() <= mouseX + 3, qPrintable(boxes));
        QVERIFY2(valueText.left() >= mouseX + 10 && valueText.left() <= mouseX + 13, qPrintable(boxes));
    }
}

void tst_TimePlotWidget::wheelIsHandedOn()
{
    TimePlotWidget plot;
    QVector<QWheelEvent *> received;
    connect(&plot, &TimePlotWidget::wheelEventReceived, this,
            [&received](QWheelEvent *event) { received.append(event); });
    QWheelEvent event(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&plot, &event);
    QCOMPARE(received, QVector<QWheelEvent *>{&event});
}

QTEST_MAIN(tst_TimePlotWidget)
#include "tst_timeplotwidget.moc"
