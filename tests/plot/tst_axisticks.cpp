// The grid rules of both plots. Expected values are worked by hand from the rules: steps of 1, 2
// or 5 times a power of ten, time steps counted from the Unix epoch, eight significant digits
// with engineering exponents.

#include "plot/axisticks.h"

#include <QtTest>

#include <cmath>
#include <limits>

// Data-driven tests: each `_data` slot fills rows with `QTest::newRow`, and the slot of the same
// name runs once per row, fetching the columns with `QFETCH`.
class tst_AxisTicks : public QObject
{
    Q_OBJECT

private slots:
    void niceTicks_data();
    void niceTicks();
    void niceTicksEndsOnPrecisionLimit();
    void timeTicks_data();
    void timeTicks();
    void timeTicksRefusesEmptyInterval();
    void formatAxisNumber_data();
    void formatAxisNumber();
};

// `count` is the number of intervals asked for, and `expected` the exact tick list. An empty list
// means the rule must give no ticks at all.
void tst_AxisTicks::niceTicks_data()
{
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<int>("count");
    QTest::addColumn<QVector<double>>("expected");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // 1 / 5 = 0.2, which is 2 × 10^-1, so the step is 0.2. The range ends on a multiple of it, so
    // max itself is the sixth tick.
    QTest::newRow("0 to 1 in 5, max included") << 0.0 << 1.0 << 5
                                             << QVector<double>{0, 0.2, 0.4, 0.6, 0.8, 1};
    QTest::newRow("-3 to 7 in 10") << -3.0 << 7.0 << 10
                                   << QVector<double>{-3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7};
    // 100 / 4 = 25, but the expected ticks step by 20, which is 2 × 10. That gives six ticks
    // rather than the four intervals asked for.
    QTest::newRow("step 2p") << 0.0 << 100.0 << 4 << QVector<double>{0, 20, 40, 60, 80, 100};
    // 300 / 5 = 60, and the expected step is 50, which is 5 × 10. That gives seven ticks from 0 to
    // 300.
    QTest::newRow("step 5p") << 0.0 << 300.0 << 5
                             << QVector<double>{0, 50, 100, 150, 200, 250, 300};
    // The expected step is 0.1. The first tick is the first multiple not below 0.15, which is 0.2,
    // and the last is the last multiple not above 0.95, which is 0.9.
    QTest::newRow("min between steps") << 0.15 << 0.95 << 4
                                       << QVector<double>{0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    // Summing 0.2 from -1 lands at -5.6e-17, summing 0.1 from 0.1 at 0.9999999999999999.
    QTest::newRow("snaps to 0") << -1.0 << 1.0 << 10
                                << QVector<double>{-1, -0.8, -0.6, -0.4, -0.2, 0, 0.2, 0.4, 0.6,
                                                   0.8, 1};
    QTest::newRow("snaps to 1") << 0.1 << 1.1 << 10
                                << QVector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1,
                                                   1.1};
    // 20 / 4 = 5 exactly, so the step is 5 × 10^0. Counting up from -30 gives five ticks ending on
    // -10.
    QTest::newRow("negative range, r of exactly 5 takes 5p")
        << -30.0 << -10.0 << 4 << QVector<double>{-30, -25, -20, -15, -10};
    // A zero-width range gives no ticks, as does the reversed range in the next row.
    QTest::newRow("empty range") << 2.0 << 2.0 << 5 << QVector<double>{};
    QTest::newRow("reversed range") << 3.0 << 2.0 << 5 << QVector<double>{};
    // Non-finite bounds and a count of 0 all give an empty list rather than any ticks.
    QTest::newRow("NaN range") << nan << nan << 5 << QVector<double>{};
    QTest::newRow("infinite range") << -inf << inf << 5 << QVector<double>{};
    QTest::newRow("infinite max") << 0.0 << inf << 10 << QVector<double>{};
    QTest::newRow("no intervals") << 0.0 << 1.0 << 0 << QVector<double>{};
}

// Checks each tick against its row's expected value, exactly for 0 and 1 and with a relative
// tolerance for the rest.
void tst_AxisTicks::niceTicks()
{
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(int, count);
    QFETCH(QVector<double>, expected);

    const QVector<double> ticks = ::niceTicks(min, max, count);
    // The sizes are compared first so that `expected[i]` below stays within range.
    QCOMPARE(ticks.size(), expected.size());
    // The tolerance is relative: 0.6 may be off by up to 6e-13. The failure message prints 17
    // significant digits so that the drift can be seen.
    for (int i = 0; i < ticks.size(); ++i) {
        // 0 and 1 must be exact, the rest may carry the drift of repeated addition.
        if (expected[i] == 0 || expected[i] == 1)
            QCOMPARE(ticks[i], expected[i]);
        else
            QVERIFY2(std::fabs(ticks[i] - expected[i]) < 1e-12 * std::fabs(expected[i]),
                     qPrintable(QStringLiteral("tick %1: %2").arg(i).arg(ticks[i], 0, 'g', 17)));
    }
}

void tst_AxisTicks::niceTicksEndsOnPrecisionLimit()
{
    // At 1e16 one ulp is 2, so the step of 1 that the range asks for adds nothing: the rule must
    // stop rather than spin on the same value.
    const QVector<double> ticks = ::niceTicks(1e16, 1e16 + 8, 5);
    QVERIFY(!ticks.isEmpty());
    // At most count + 1 = 6 ticks shows that the loop ended instead of repeating 1e16.
    QVERIFY(ticks.size() <= 6);
}

// `step` is the value `timeTicks` writes to its out parameter. `firstTick` is in ms since the
// epoch, and `count` is the number of ticks expected.
void tst_AxisTicks::timeTicks_data()
{
    QTest::addColumn<qint64>("startMs");
    QTest::addColumn<qint64>("endMs");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<qint64>("firstTick");
    QTest::addColumn<int>("count");

    // 2023-11-14 22:13:20 UTC, a multiple of 5 s and of 20 s but not of a minute.
    const qint64 t0 = 1'700'000'000'000;
    // A 29,999 ms span takes 1 s. t0 is itself a multiple, so ticks run from t0+1,000 to
    // t0+29,000, which makes 29.
    QTest::newRow("just under 30 s: 1 s") << t0 << t0 + 29'999 << qint64(1'000) << t0 + 1'000 << 29;
    // 5 s ticks at t0+5,000 … t0+25,000 make 5. The end at t0+30,000 is not ticked, since every
    // tick must lie before `endMs`.
    QTest::newRow("exactly 30 s: 5 s, start on a multiple gets no tick")
        << t0 << t0 + 30'000 << qint64(5'000) << t0 + 5'000 << 5;
    // t0 / 30,000 = 56,666,666.67, so the next multiple is t0+10,000. Ticks up to t0+580,000,
    // below t0+600,001, make 20.
    QTest::newRow("10 min: 30 s") << t0 + 1 << t0 + 600'001 << qint64(30'000) << t0 + 10'000 << 20;
    // The next multiple of 300,000 after t0 is t0+100,000. Adding 11 more steps reaches
    // t0+3,400,000, below t0+3,600,000, which makes 12.
    QTest::newRow("1 hour: 5 min") << t0 << t0 + 3'600'000 << qint64(300'000) << t0 + 100'000 << 12;
    // 1,700,006,400,000 is 19,676 days, so it is a multiple of 6 h too. Offsets 6.4e6 + 21.6e6·k
    // below 86.4e6 allow k = 0..3, which makes 4 ticks.
    QTest::newRow("exactly one day: 6 h")
        << t0 << t0 + 86'400'000 << qint64(21'600'000) << qint64(1'700'006'400'000) << 4;
    QTest::newRow("27 days: 1 day")
        << t0 << t0 + 27 * qint64(86'400'000) << qint64(86'400'000) << qint64(1'700'006'400'000)
        << 27;
    // 1,700,092,800,000 = 2,811 × 604,800,000. Offsets 92.8e6 + 604.8e6·k below 2,419.2e6 allow k
    // = 0..3, which makes 4 ticks.
    QTest::newRow("exactly 28 days: 7 days")
        << t0 << t0 + 2'419'200'000 << qint64(604'800'000) << qint64(1'700'092'800'000) << 4;
    QTest::newRow("56 days: 7 days")
        << t0 << t0 + 4'838'400'000 << qint64(604'800'000) << qint64(1'700'092'800'000) << 8;
    // The multiples of 1,000 within -1,500..1,500 are -1,000, 0 and 1,000. -2,000 lies below the
    // start.
    QTest::newRow("before 1970, multiples below the start are skipped")
        << qint64(-1'500) << qint64(1'500) << qint64(1'000) << qint64(-1'000) << 3;
}

void tst_AxisTicks::timeTicks()
{
    QFETCH(qint64, startMs);
    QFETCH(qint64, endMs);
    QFETCH(qint64, step);
    QFETCH(qint64, firstTick);
    QFETCH(int, count);

    // It is preset to -1, so the comparison below shows the value was written.
    qint64 stepMs = -1;
    const QVector<QDateTime> ticks = ::timeTicks(QDateTime::fromMSecsSinceEpoch(startMs),
                                                 QDateTime::fromMSecsSinceEpoch(endMs), stepMs);
    QCOMPARE(stepMs, step);
    QCOMPARE(ticks.size(), count);
    // Every row expects at least one tick, so `first()` and `last()` are valid here.
    QCOMPARE(ticks.first().toMSecsSinceEpoch(), firstTick);
    for (int i = 1; i < ticks.size(); ++i)
        QCOMPARE(ticks[i].toMSecsSinceEpoch() - ticks[i - 1].toMSecsSinceEpoch(), step);
    QVERIFY(ticks.last().toMSecsSinceEpoch() < endMs);
    // The ticks come back in local time even though the steps are counted in UTC milliseconds.
    QCOMPARE(ticks.first().timeSpec(), Qt::LocalTime);
    if (step == 604'800'000) {
        // Week ticks fall on Thursdays at 00:00 UTC, as 1970-01-01 did.
        const QDateTime utc = ticks.first().toUTC();
        QCOMPARE(utc.date().dayOfWeek(), 4);
        QCOMPARE(utc.time(), QTime(0, 0));
    }
}

// An equal, a reversed and an invalid bound each give no ticks. `stepMs` is checked only after the
// first call.
void tst_AxisTicks::timeTicksRefusesEmptyInterval()
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    qint64 stepMs = -1;
    QVERIFY(::timeTicks(t, t, stepMs).isEmpty());
    QCOMPARE(stepMs, qint64(0));
    QVERIFY(::timeTicks(t.addSecs(60), t, stepMs).isEmpty());
    QVERIFY(::timeTicks(QDateTime(), t, stepMs).isEmpty());
    QVERIFY(::timeTicks(t, QDateTime(), stepMs).isEmpty());
}

// Engineering notation keeps the exponent a multiple of 3 with 1 to 3 integer digits. Plain
// notation holds up to 99999.
void tst_AxisTicks::formatAxisNumber_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("plain with fraction") << 1234.5678 << "1234.5678";
    QTest::newRow("milli") << 0.05 << "50e-3";
    QTest::newRow("three integer digits of milli") << 0.5 << "500e-3";
    QTest::newRow("100000 leaves plain notation") << 100000.0 << "100e3";
    QTest::newRow("99999 is still plain") << 99999.0 << "99999";
    QTest::newRow("10 is plain") << 10.0 << "10";
    QTest::newRow("negative") << -1.5 << "-1.5";
    QTest::newRow("one") << 1.0 << "1";
    QTest::newRow("9.5, single digit, no exponent") << 9.5 << "9.5";
    QTest::newRow("negative below one") << -0.00025 << "-250e-6";
    // 123456789 kept to eight significant digits rounds the trailing 89 up, giving 123.45679 ×
    // 10^6.
    QTest::newRow("eight digits, rounded") << 123456789.0 << "123.45679e6";
    QTest::newRow("third") << 1.0 / 3 << "333.33333e-3";
    // Halves are exact in binary here; rounding to even would give ...78.
    QTest::newRow("half rounds away from zero") << 12345678.5 << "12.345679e6";
    QTest::newRow("negative half rounds away from zero") << -12345678.5 << "-12.345679e6";
    // The extremes of double still get eight digits and an exponent that is a multiple of 3, such
    // as 179.76931e306 for 1.7976931e308.
    QTest::newRow("smallest subnormal") << std::numeric_limits<double>::denorm_min()
                                        << "4.9406565e-324";
    QTest::newRow("largest double") << std::numeric_limits<double>::max() << "179.76931e306";
    QTest::newRow("zero") << 0.0 << "0";
    // Negative zero prints without its sign.
    QTest::newRow("negative zero") << -0.0 << "0";
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << "NaN";
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "inf";
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << "-inf";
}

void tst_AxisTicks::formatAxisNumber()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(::formatAxisNumber(value), text);
}

QTEST_GUILESS_MAIN(tst_AxisTicks)
#include "tst_axisticks.moc"
