// How the Live Data tab times its records: by the PC clock, after the last record while the
// clock is behind it, and not at all past the years the files hold. Both clocks are stepped by
// the test.

#include "data/recordclock.h"

#include <QtTest>

namespace {
const QDateTime noon(QDate(2024, 3, 5), QTime(12, 0), Qt::LocalTime);
const QDateTime endOf9999(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime);
} // namespace

Q_DECLARE_METATYPE(RecordClock::Change)

class tst_RecordClock : public QObject
{
    Q_OBJECT

private slots:
    void secondRecord_data();
    void secondRecord();
    void fallsBehindAndCatchesUp();

private:
    QDateTime wall;
    int64_t steadyMs = 0;
    RecordClock makeClock()
    {
        return RecordClock([this] { return wall; }, [this] { return steadyMs; });
    }
};

void tst_RecordClock::secondRecord_data()
{
    // A first record is timed by the wall clock firstWall, and stored unless the store's last
    // record is then given as otherLast. After passedMs the wall clock reads secondWall.
    QTest::addColumn<QDateTime>("firstWall");
    QTest::addColumn<QDateTime>("otherLast"); // invalid: the store's last is the first record
    QTest::addColumn<qint64>("passedMs");
    QTest::addColumn<QDateTime>("secondWall");
    QTest::addColumn<QDateTime>("expected"); // invalid: no time is given
    QTest::addColumn<RecordClock::Change>("change");

    const QDateTime none;
    QTest::newRow("clock ahead of the last record")
        << noon << none << qint64(500) << noon.addMSecs(500) << noon.addMSecs(500)
        << RecordClock::Change::None;
    QTest::newRow("clock equal to the last record")
        << noon << none << qint64(500) << noon << noon << RecordClock::Change::None;
    // A time server stepped the clock back an hour: the half second that passed counts.
    QTest::newRow("clock stepped back")
        << noon << none << qint64(500) << noon.addSecs(-3600) << noon.addMSecs(500)
        << RecordClock::Change::FellBehind;
    // An imported record an hour ahead, stored after the first: it counts as just taken.
    QTest::newRow("behind a record from elsewhere")
        << noon << noon.addSecs(3600) << qint64(500) << noon << noon.addSecs(3600)
        << RecordClock::Change::FellBehind;
    // An imported file ending at the last instant the files hold: one more record at that very
    // time, then none.
    QTest::newRow("at the end of 9999")
        << noon << endOf9999 << qint64(500) << noon << endOf9999 << RecordClock::Change::FellBehind;
    QTest::newRow("past the end of 9999")
        << endOf9999 << none << qint64(1) << noon << none << RecordClock::Change::FellBehind;
    QTest::newRow("clock before 1970")
        << noon << none << qint64(500) << QDateTime(QDate(1969, 7, 20), QTime(20, 17), Qt::LocalTime)
        << noon.addMSecs(500) << RecordClock::Change::FellBehind;
}

void tst_RecordClock::secondRecord()
{
    QFETCH(QDateTime, firstWall);
    QFETCH(QDateTime, otherLast);
    QFETCH(qint64, passedMs);
    QFETCH(QDateTime, secondWall);
    QFETCH(QDateTime, expected);
    QFETCH(RecordClock::Change, change);

    RecordClock clock = makeClock();
    wall = firstWall;
    steadyMs = 1000;
    const RecordClock::Timing first = clock.next(QDateTime());
    QCOMPARE(first.time, firstWall);
    QCOMPARE(first.change, RecordClock::Change::None);

    wall = secondWall;
    steadyMs += passedMs;
    const RecordClock::Timing second = clock.next(otherLast.isValid() ? otherLast : first.time);
    QCOMPARE(second.time, expected);
    QCOMPARE(second.clock, secondWall);
    QCOMPARE(second.change, change);
}

void tst_RecordClock::fallsBehindAndCatchesUp()
{
    // Said once when it falls behind and once when it has caught up, not with every record.
    RecordClock clock = makeClock();
    QDateTime last;
    const auto record = [&](const QDateTime &reads, int64_t atMs) {
        wall = reads;
        steadyMs = atMs;
        const RecordClock::Timing timing = clock.next(last);
        last = timing.time;
        return timing;
    };
    record(noon, 0);
    QCOMPARE(record(noon.addSecs(-2), 500).change, RecordClock::Change::FellBehind);
    const RecordClock::Timing behind = record(noon.addSecs(-1), 1000);
    QCOMPARE(behind.change, RecordClock::Change::None);
    QCOMPARE(behind.time, noon.addMSecs(1000));
    QVERIFY(clock.isBehind());
    const RecordClock::Timing caughtUp = record(noon.addMSecs(1001), 1500);
    QCOMPARE(caughtUp.change, RecordClock::Change::CaughtUp);
    QCOMPARE(caughtUp.time, noon.addMSecs(1001));
    QVERIFY(!clock.isBehind());

    // The store was cleared: whatever the clock reads is the time again.
    last = QDateTime();
    QCOMPARE(record(noon.addSecs(-3600), 2000).time, noon.addSecs(-3600));
}

QTEST_GUILESS_MAIN(tst_RecordClock)
#include "tst_recordclock.moc"
