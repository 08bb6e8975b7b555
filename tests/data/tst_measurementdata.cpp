// The record store: time order, refusals that leave every sequence untouched, the time queries
// and clear.

#include "base/globals.h"
#include "data/measurementdata.h"

#include "tests/support/localzone.h"
#include "tests/support/storesummaries.h"

#include <QtTest>

#include <cmath>
#include <ctime>

namespace {

const QDateTime base(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::LocalTime);

// Record i carries frame number i and values derived from it, so a record that went only partly
// into the store, or into the wrong place, shows in any sequence.
bool appendNumbered(MeasurementData &store, const QDateTime &timestamp, int i)
{
    return store.append(timestamp, uint32_t(i), uint16_t(i), i + 0.25, i + 0.5, i + 1.0, i + 2.0,
                        i + 3.0);
}

void verifyRecords(const MeasurementData &store, const QVector<int> &numbers)
{
    const int n = numbers.size();
    QCOMPARE(store.timestamps.size(), n);
    QCOMPARE(store.frameNr.size(), n);
    QCOMPARE(store.systemState.size(), n);
    QCOMPARE(store.T.size(), n);
    QCOMPARE(store.rho.size(), n);
    QCOMPARE(store.nu.size(), n);
    QCOMPARE(store.eta.size(), n);
    QCOMPARE(store.nuUc.size(), n);
    for (int k = 0; k < n; ++k) {
        const int i = numbers.at(k);
        QCOMPARE(store.frameNr.at(k), uint32_t(i));
        QCOMPARE(store.systemState.at(k), uint16_t(i));
        QCOMPARE(store.T.at(k), i + 0.25);
        QCOMPARE(store.rho.at(k), i + 0.5);
        QCOMPARE(store.nu.at(k), i + 1.0);
        QCOMPARE(store.eta.at(k), i + 2.0);
        QCOMPARE(store.nuUc.at(k), i + 3.0);
    }
}

} // namespace

class tst_MeasurementData : public QObject
{
    Q_OBJECT

private slots:
    void oneStoreExistsBeforeMain();
    void appendKeepsTimeOrder_data();
    void appendKeepsTimeOrder();
    void unrecordableTimestampIsRefused_data();
    void unrecordableTimestampIsRefused();
    void timeQueriesAndClear();
    void recordWithoutValuesIsStored();
    void recordsSurviveGrowthAndRefill();
    void repeatedHourAtEndOfDaylightSavingIsKept();
};

void tst_MeasurementData::oneStoreExistsBeforeMain()
{
    QVERIFY(measurementData);
    QVERIFY(!measurementData->parent());
}

void tst_MeasurementData::appendKeepsTimeOrder_data()
{
    // Milliseconds after base of each record appended, whether the store takes it, and the
    // warnings the refusals log.
    QTest::addColumn<QVector<int>>("offsetsMs");
    QTest::addColumn<QVector<bool>>("accepted");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("first record on an empty store")
        << QVector<int>{-86400000} << QVector<bool>{true} << QStringList();
    QTest::newRow("ascending") << QVector<int>{0, 500, 1000} << QVector<bool>{true, true, true}
                               << QStringList();
    QTest::newRow("equal timestamps") << QVector<int>{0, 0, 0} << QVector<bool>{true, true, true}
                                      << QStringList();
    QTest::newRow("one millisecond older")
        << QVector<int>{0, -1} << QVector<bool>{true, false}
        << QStringList{QStringLiteral("MeasurementData: new timestamp 2024-03-05T14:07:09.122 is "
                                      "older than last data time 2024-03-05T14:07:09.123")};
    QTest::newRow("older than the last, newer than the first, then in order again")
        << QVector<int>{0, 2000, 1999, 2000} << QVector<bool>{true, true, false, true}
        << QStringList{QStringLiteral("MeasurementData: new timestamp 2024-03-05T14:07:11.122 is "
                                      "older than last data time 2024-03-05T14:07:11.123")};
    QTest::newRow("a day older")
        << QVector<int>{0, -86400000} << QVector<bool>{true, false}
        << QStringList{QStringLiteral("MeasurementData: new timestamp 2024-03-04T14:07:09.123 is "
                                      "older than last data time 2024-03-05T14:07:09.123")};
}

void tst_MeasurementData::appendKeepsTimeOrder()
{
    QFETCH(QVector<int>, offsetsMs);
    QFETCH(QVector<bool>, accepted);
    QFETCH(QStringList, warnings);

    for (const QString &warning : warnings)
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());

    MeasurementData store;
    QVector<int> stored;
    for (int i = 0; i < offsetsMs.size(); ++i) {
        QCOMPARE(appendNumbered(store, base.addMSecs(offsetsMs.at(i)), i), accepted.at(i));
        if (accepted.at(i))
            stored.append(i);
    }
    verifyRecords(store, stored);
    for (int k = 1; k < store.timestamps.size(); ++k)
        QVERIFY(store.timestamps.at(k - 1) <= store.timestamps.at(k));
}

void tst_MeasurementData::unrecordableTimestampIsRefused_data()
{
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QString>("warning"); // empty when the record is stored
    const QString outside = QStringLiteral("MeasurementData: timestamp %1 outside the years 1970 to "
                                           "9999, record not stored");
    QTest::newRow("invalid") << QDateTime()
                             << "MeasurementData: invalid timestamp, record not stored";
    // The files write four-digit years and read no earlier one: such a record would be exported
    // and journaled, and not read back.
    QTest::newRow("year 10000") << QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::LocalTime)
                                << outside.arg(QStringLiteral("10000-01-01T00:00:00.000"));
    QTest::newRow("1969") << QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime)
                          << outside.arg(QStringLiteral("1969-12-31T23:59:59.999"));
    QTest::newRow("first of 1970") << QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime)
                                   << QString();
    QTest::newRow("last of 9999") << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime)
                                  << QString();
}

void tst_MeasurementData::unrecordableTimestampIsRefused()
{
    QFETCH(QDateTime, timestamp);
    QFETCH(QString, warning);
    // On an empty store, where any valid time would do, and after a record, where order allows it.
    for (const QDateTime &before : {QDateTime(), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime)}) {
        MeasurementData store;
        if (before.isValid())
            QVERIFY(appendNumbered(store, before, 1));
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        QCOMPARE(appendNumbered(store, timestamp, 2), warning.isEmpty());
        QVector<int> kept;
        if (before.isValid())
            kept << 1;
        if (warning.isEmpty())
            kept << 2;
        verifyRecords(store, kept);
    }
}

void tst_MeasurementData::timeQueriesAndClear()
{
    MeasurementData store;
    QVERIFY(!store.firstTime().isValid());
    QVERIFY(!store.lastTime().isValid());
    QCOMPARE(store.timeSpanMs(), int64_t(0));

    // 30 days are more milliseconds than an int holds.
    const QDateTime last = base.addMSecs(int64_t(30) * 24 * 3600 * 1000);
    QVERIFY(appendNumbered(store, base, 0));
    QCOMPARE(store.timeSpanMs(), int64_t(0));
    QVERIFY(appendNumbered(store, base.addMSecs(1500), 1));
    QVERIFY(appendNumbered(store, last, 2));
    QCOMPARE(store.firstTime(), base);
    QCOMPARE(store.lastTime(), last);
    QCOMPARE(store.timeSpanMs(), int64_t(2592000000));

    store.clear();
    verifyRecords(store, {});
    QVERIFY(!store.firstTime().isValid());
    QVERIFY(!store.lastTime().isValid());
    QCOMPARE(store.timeSpanMs(), int64_t(0));

    // After clear the order starts afresh: a record older than the ones cleared is taken.
    QVERIFY(appendNumbered(store, base.addSecs(-3600), 3));
    verifyRecords(store, {3});
    QCOMPARE(store.firstTime(), base.addSecs(-3600));
}

void tst_MeasurementData::recordWithoutValuesIsStored()
{
    MeasurementData store;
    const double nan = std::nan("");
    QVERIFY(store.append(base, 7, 0x0001, nan, nan, nan, nan, nan));
    QVERIFY(store.append(base.addMSecs(500), 8, 0x0000, 20.0, nan, 1.5, nan, nan));
    QCOMPARE(store.timestamps.size(), 2);
    QVERIFY(std::isnan(store.T.at(0)) && std::isnan(store.rho.at(0)) && std::isnan(store.nu.at(0))
            && std::isnan(store.eta.at(0)) && std::isnan(store.nuUc.at(0)));
    QCOMPARE(store.frameNr.at(0), 7u);
    QCOMPARE(store.systemState.at(0), uint16_t(0x0001));
    QCOMPARE(store.T.at(1), 20.0);
    QCOMPARE(store.nu.at(1), 1.5);
}

void tst_MeasurementData::recordsSurviveGrowthAndRefill()
{
    // Enough records for the sequences to be reallocated several times, before and after a
    // clear has given their memory back; other values the second time, so that a summary left
    // from before the clear would show.
    MeasurementData store;
    QVector<int> numbers;
    for (int round = 0; round < 2; ++round) {
        store.clear();
        numbers.clear();
        for (int i = 0; i < 20000; ++i) {
            const int number = round == 0 ? i : 100000 - i;
            QVERIFY(appendNumbered(store, base.addMSecs(500 * i), number));
            numbers.append(number);
        }
        verifyRecords(store, numbers);
        QCOMPARE(store.timeSpanMs(), int64_t(500) * 19999);
        const QString mismatch = storeSummaryMismatch(store);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }
}

void tst_MeasurementData::repeatedHourAtEndOfDaylightSavingIsKept()
{
    if (!QFile::exists(QStringLiteral("/usr/share/zoneinfo/Europe/Berlin")))
        QSKIP("no zone data for Europe/Berlin");
    LocalZone berlin("Europe/Berlin");

    // 2026-10-25: at 03:00 summer time the clocks go back to 02:00. The PC clock keeps counting
    // forward, but the wall time repeats 02:00 to 03:00.
    const int64_t summerTwoThirty = QDateTime(QDate(2026, 10, 25), QTime(0, 30), Qt::UTC)
                                        .toMSecsSinceEpoch();
    const QDateTime summer = QDateTime::fromMSecsSinceEpoch(summerTwoThirty, Qt::LocalTime);
    const QDateTime winterTwoOClock = QDateTime::fromMSecsSinceEpoch(summerTwoThirty + 1800000,
                                                                     Qt::LocalTime);
    QCOMPARE(summer.time(), QTime(2, 30));
    QCOMPARE(winterTwoOClock.time(), QTime(2, 0));

    MeasurementData store;
    QVERIFY(appendNumbered(store, summer, 0));
    QVERIFY(appendNumbered(store, winterTwoOClock, 1));
    verifyRecords(store, {0, 1});
    QCOMPARE(store.timeSpanMs(), int64_t(1800000));

    // And the other way round: half an hour earlier by the clock is refused even though the wall
    // time reads later.
    QTest::ignoreMessage(QtWarningMsg, "MeasurementData: new timestamp 2026-10-25T02:30:00.000 is "
                                       "older than last data time 2026-10-25T02:00:00.000");
    QVERIFY(!appendNumbered(store, summer, 2));
    verifyRecords(store, {0, 1});
}

QTEST_GUILESS_MAIN(tst_MeasurementData)
#include "tst_measurementdata.moc"
