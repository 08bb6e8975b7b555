// The zone helper against the toolkit's own conversion, QDateTime::fromMSecsSinceEpoch(ms, zone):
// around every transition of several stretches of years, over a dense sweep in order and
// shuffled, at the ends of the years the files hold; and wall-clock times back to instants.

#include "data/calendar.h"
#include "data/zoneoffsets.h"

#include <QtTest>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr qint64 msPerMinute = 60'000;
constexpr qint64 msPerHour = 60 * msPerMinute;

// Milliseconds since 1970-01-01 00:00 of a date and time read on a clock that shows UTC, or, for
// a wall-clock value, on the zone's own clock.
qint64 clockMs(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::UTC)
        .toMSecsSinceEpoch();
}

const qint64 lastInstantOf9999 = clockMs(9999, 12, 31, 23, 59, 59, 999);

// Stretches of years whose transitions are checked: the first years the files hold, now, the
// years around the end of 32-bit time (where zone files hand over to their rules) and the last.
const QVector<QPair<int, int>> checkedYears = {{1970, 1974}, {2023, 2027}, {2036, 2040}, {9997, 9999}};

QDateTime utcTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// The instants of every transition within the checked years.
std::vector<qint64> transitionsOf(const QTimeZone &zone)
{
    std::vector<qint64> found;
    for (const auto &years : checkedYears) {
        const auto transitions = zone.transitions(utcTime(clockMs(years.first, 1, 1)),
                                                  utcTime(clockMs(years.second, 12, 31, 23, 59)));
        for (const QTimeZone::OffsetData &transition : transitions)
            found.push_back(transition.atUtc.toMSecsSinceEpoch());
    }
    return found;
}

int toolkitOffset(const QTimeZone &zone, qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, zone).offsetFromUtc();
}

// What the helper says about the instant, next to what the toolkit says: empty when they agree.
QString disagreement(ZoneOffsets &offsets, const QTimeZone &zone, qint64 ms)
{
    const QDateTime toolkit = QDateTime::fromMSecsSinceEpoch(ms, zone);
    const int offset = offsets.offsetAt(ms);
    const qint64 localMs = offsets.toLocalMs(ms);
    if (offset == toolkit.offsetFromUtc() && localMs == calendar::wallClockMs(toolkit))
        return {};
    return QStringLiteral("%1: offset %2 s, local %3; toolkit %4 s, %5")
        .arg(utcTime(ms).toString(Qt::ISODateWithMs))
        .arg(offset)
        .arg(utcTime(localMs).toString(Qt::ISODateWithMs))
        .arg(toolkit.offsetFromUtc())
        .arg(toolkit.toString(Qt::ISODateWithMs));
}

} // namespace

class tst_ZoneOffsets : public QObject
{
    Q_OBJECT

private slots:
    void aroundTransitions_data() { zones(); }
    void aroundTransitions();
    void sweep_data();
    void sweep();
    void farEnds_data() { zones(); }
    void farEnds();
    void wallClockAroundTransitions_data() { zones(); }
    void wallClockAroundTransitions();
    void knownWallClockTimes_data();
    void knownWallClockTimes();

private:
    // UTC; two zones of the north and south with their daylight saving time; one whose daylight
    // saving time shifts by half an hour; one without daylight saving time since 1945.
    void zones()
    {
        QTest::addColumn<QByteArray>("zoneId");
        for (const char *zoneId : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                   "Asia/Kolkata"})
            QTest::newRow(zoneId) << QByteArray(zoneId);
    }
    QTimeZone zoneOfRow()
    {
        QFETCH(QByteArray, zoneId);
        if (!QTimeZone::isTimeZoneIdAvailable(zoneId))
            return QTimeZone();
        return QTimeZone(zoneId);
    }
};

void tst_ZoneOffsets::aroundTransitions()
{
    const QTimeZone zone = zoneOfRow();
    if (!zone.isValid())
        QSKIP("no zone data");

    // Each transition, the instants just beside it and an hour either side; and the first
    // instant of each year, which is all a zone without transitions is checked at.
    std::vector<qint64> instants;
    for (const qint64 transition : transitionsOf(zone)) {
        for (const qint64 delta : {-msPerHour, qint64(-1), qint64(0), qint64(1), msPerHour})
            instants.push_back(transition + delta);
    }
    for (const auto &years : checkedYears) {
        for (int year = years.first; year <= years.second; ++year)
            instants.push_back(clockMs(year, 1, 1));
    }
    std::sort(instants.begin(), instants.end());
    if (QByteArray(zone.id()) != "UTC" && QByteArray(zone.id()) != "Asia/Kolkata")
        QVERIFY2(instants.size() > 100, "the zone's transitions were not found");

    // Forwards, as a writer goes; then backwards, where each span is left at its start.
    for (const bool backwards : {false, true}) {
        ZoneOffsets offsets(zone);
        for (size_t i = 0; i < instants.size(); ++i) {
            const qint64 ms = instants[backwards ? instants.size() - 1 - i : i];
            const QString problem = disagreement(offsets, zone, ms);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));

            // The span holds the instant, and its offset holds from its first instant to its last.
            const ZoneOffsets::Span span = offsets.spanAt(ms);
            QVERIFY(span.contains(ms));
            if (span.start != std::numeric_limits<qint64>::min())
                QCOMPARE(toolkitOffset(zone, span.start), span.offsetSeconds);
            if (span.end != std::numeric_limits<qint64>::max())
                QCOMPARE(toolkitOffset(zone, span.end - 1), span.offsetSeconds);
        }
    }
}

void tst_ZoneOffsets::sweep_data()
{
    QTest::addColumn<QByteArray>("zoneId");
    QTest::addColumn<bool>("shuffled");
    for (const char *zoneId : {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                               "Asia/Kolkata"}) {
        QTest::addRow("%s, in order", zoneId) << QByteArray(zoneId) << false;
        QTest::addRow("%s, shuffled", zoneId) << QByteArray(zoneId) << true;
    }
}

void tst_ZoneOffsets::sweep()
{
    QFETCH(QByteArray, zoneId);
    QFETCH(bool, shuffled);
    if (!QTimeZone::isTimeZoneIdAvailable(zoneId))
        QSKIP("no zone data");
    const QTimeZone zone(zoneId);

    // Every 17 minutes through 2024 and 2025 (61 840 instants, each a different minute of the
    // hour and of the day as the sweep goes on), with the files' first and last instants among
    // them. Shuffled, every instant jumps back or ahead by months on average, and across the
    // transitions any number of times.
    std::vector<qint64> instants = {0, lastInstantOf9999};
    for (qint64 ms = clockMs(2024, 1, 1); ms < clockMs(2026, 1, 1); ms += 17 * msPerMinute)
        instants.push_back(ms);
    if (shuffled)
        std::shuffle(instants.begin(), instants.end(), std::mt19937(20241027));
    else
        std::sort(instants.begin(), instants.end());

    ZoneOffsets offsets(zone);
    for (const qint64 ms : instants) {
        const QString problem = disagreement(offsets, zone, ms);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
}

void tst_ZoneOffsets::farEnds()
{
    const QTimeZone zone = zoneOfRow();
    if (!zone.isValid())
        QSKIP("no zone data");
    ZoneOffsets offsets(zone);

    for (const qint64 ms : {lastInstantOf9999, qint64(0), lastInstantOf9999 - 1, qint64(1)}) {
        const QString problem = disagreement(offsets, zone, ms);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // The first and last wall-clock times the files hold, each one instant in every zone.
    for (const QDateTime &wallClock : {QDateTime(QDate(1970, 1, 1), QTime(0, 0), zone),
                                       QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), zone)}) {
        const ZoneOffsets::Instants instants = offsets.fromLocalMs(calendar::wallClockMs(wallClock));
        QCOMPARE(instants.count, 1);
        QCOMPARE(instants.first, wallClock.toMSecsSinceEpoch());
    }

    // Far outside the years the files hold: answers without overflow, the wall clock held at the
    // ends of qint64.
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    constexpr qint64 highest = std::numeric_limits<qint64>::max();
    const qint64 lowestLocal = offsets.toLocalMs(lowest);
    const qint64 highestLocal = offsets.toLocalMs(highest);
    QCOMPARE(lowestLocal, offsets.offsetAt(lowest) > 0 ? lowest + qint64(offsets.offsetAt(lowest)) * 1000 : lowest);
    QCOMPARE(highestLocal, offsets.offsetAt(highest) < 0 ? highest + qint64(offsets.offsetAt(highest)) * 1000 : highest);
    QVERIFY(offsets.fromLocalMs(lowest).count <= 1);
    QVERIFY(offsets.fromLocalMs(highest).count <= 1);
}

void tst_ZoneOffsets::wallClockAroundTransitions()
{
    const QTimeZone zone = zoneOfRow();
    if (!zone.isValid())
        QSKIP("no zone data");
    ZoneOffsets offsets(zone);

    std::vector<qint64> transitions = transitionsOf(zone);
    // A zone without transitions in these years: one instant for each wall-clock time.
    if (transitions.empty())
        transitions = {clockMs(2024, 6, 1)};

    for (const qint64 transition : transitions) {
        // The wall clock shows transition + before just before it and transition + after from
        // it on: the times between are skipped or repeated.
        const qint64 before = qint64(toolkitOffset(zone, transition - 1)) * 1000;
        const qint64 after = qint64(toolkitOffset(zone, transition)) * 1000;
        std::vector<qint64> wallClockTimes;
        for (qint64 ms = transition + std::min(before, after) - msPerHour;
             ms <= transition + std::max(before, after) + msPerHour; ms += 5 * msPerMinute)
            wallClockTimes.push_back(ms);
        for (const qint64 edge : {transition + before, transition + after}) {
            wallClockTimes.push_back(edge - 1);
            wallClockTimes.push_back(edge);
        }

        for (const qint64 localMs : wallClockTimes) {
            // What the toolkit says: each of the two offsets gives an instant, which is meant
            // if the zone has that offset at that instant.
            std::vector<qint64> expected;
            for (const qint64 offset : {before, after}) {
                const qint64 instant = localMs - offset;
                if (qint64(toolkitOffset(zone, instant)) * 1000 == offset)
                    expected.push_back(instant);
            }
            std::sort(expected.begin(), expected.end());
            expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

            const ZoneOffsets::Instants found = offsets.fromLocalMs(localMs);
            const QByteArray where = utcTime(localMs).toString(Qt::ISODateWithMs).toLatin1();
            QVERIFY2(found.count == int(expected.size()), where.constData());
            if (found.count >= 1)
                QVERIFY2(found.first == expected[0], where.constData());
            if (found.count == 2)
                QVERIFY2(found.second == expected[1], where.constData());
        }
    }
}

void tst_ZoneOffsets::knownWallClockTimes_data()
{
    // Known answers from the zones' published rules: Berlin moves from +1 h to +2 h at 01:00 UTC
    // on the last Sunday of March and back on the last Sunday of October; New York from -5 h to
    // -4 h at 02:00 local on the second Sunday of March and back at 02:00 daylight time on the
    // first Sunday of November; Lord Howe from +10:30 to +11 at 02:00 on the first Sunday of
    // October and back at 02:00 daylight time on the first Sunday of April; Kolkata stays at
    // +5:30.
    QTest::addColumn<QByteArray>("zoneId");
    QTest::addColumn<qint64>("localMs");
    QTest::addColumn<int>("count");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("second");

    const auto row = [](const char *name, const char *zoneId, qint64 localMs,
                        std::initializer_list<qint64> instants) {
        const std::vector<qint64> v(instants);
        QTest::newRow(name) << QByteArray(zoneId) << localMs << int(v.size())
                            << (v.size() > 0 ? v[0] : 0) << (v.size() > 1 ? v[1] : 0);
    };
    row("Berlin, skipped 02:30", "Europe/Berlin", clockMs(2024, 3, 31, 2, 30), {});
    row("Berlin, last winter millisecond", "Europe/Berlin", clockMs(2024, 3, 31, 1, 59, 59, 999),
        {clockMs(2024, 3, 31, 0, 59, 59, 999)});
    row("Berlin, first summer time", "Europe/Berlin", clockMs(2024, 3, 31, 3), {clockMs(2024, 3, 31, 1)});
    row("Berlin, repeated 02:30", "Europe/Berlin", clockMs(2024, 10, 27, 2, 30),
        {clockMs(2024, 10, 27, 0, 30), clockMs(2024, 10, 27, 1, 30)});
    row("Berlin, repeated 02:00", "Europe/Berlin", clockMs(2024, 10, 27, 2),
        {clockMs(2024, 10, 27, 0), clockMs(2024, 10, 27, 1)});
    row("Berlin, after the repeated hour", "Europe/Berlin", clockMs(2024, 10, 27, 3),
        {clockMs(2024, 10, 27, 2)});
    row("New York, skipped 02:30", "America/New_York", clockMs(2024, 3, 10, 2, 30), {});
    row("New York, repeated 01:30", "America/New_York", clockMs(2024, 11, 3, 1, 30),
        {clockMs(2024, 11, 3, 5, 30), clockMs(2024, 11, 3, 6, 30)});
    row("Lord Howe, skipped 02:15", "Australia/Lord_Howe", clockMs(2024, 10, 6, 2, 15), {});
    row("Lord Howe, first summer time", "Australia/Lord_Howe", clockMs(2024, 10, 6, 2, 30),
        {clockMs(2024, 10, 5, 15, 30)});
    row("Lord Howe, repeated 01:45", "Australia/Lord_Howe", clockMs(2024, 4, 7, 1, 45),
        {clockMs(2024, 4, 6, 14, 45), clockMs(2024, 4, 6, 15, 15)});
    row("Lord Howe, 02:00 once", "Australia/Lord_Howe", clockMs(2024, 4, 7, 2), {clockMs(2024, 4, 6, 15, 30)});
    row("Kolkata, noon", "Asia/Kolkata", clockMs(2024, 6, 1, 12), {clockMs(2024, 6, 1, 6, 30)});
    row("UTC, noon", "UTC", clockMs(2024, 6, 1, 12), {clockMs(2024, 6, 1, 12)});
}

void tst_ZoneOffsets::knownWallClockTimes()
{
    QFETCH(QByteArray, zoneId);
    QFETCH(qint64, localMs);
    QFETCH(int, count);
    QFETCH(qint64, first);
    QFETCH(qint64, second);
    if (!QTimeZone::isTimeZoneIdAvailable(zoneId))
        QSKIP("no zone data");

    ZoneOffsets offsets{QTimeZone(zoneId)};
    const ZoneOffsets::Instants found = offsets.fromLocalMs(localMs);
    QCOMPARE(found.count, count);
    if (count >= 1)
        QCOMPARE(found.first, first);
    if (count == 2)
        QCOMPARE(found.second, second);
    // Every instant found shows that wall-clock time.
    for (int i = 0; i < found.count; ++i)
        QCOMPARE(offsets.toLocalMs(i == 0 ? found.first : found.second), localMs);
}

QTEST_GUILESS_MAIN(tst_ZoneOffsets)
#include "tst_zoneoffsets.moc"
