// The status bar's texts about the line and the records, from plain values.

#include "modbus/linkstatus.h"

#include <QtTest>

class tst_LinkStatus : public QObject
{
    Q_OBJECT

private slots:
    void durations_data();
    void durations();
    void lineErrorsByKind();
    void texts();
};

// Each row pairs seconds with the expected text. Once a larger unit appears, only the two largest
// units stay, so 3*3600+61 = 10861 s loses its last second and the week row loses its 59 s.
void tst_LinkStatus::durations_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing") << qint64(0) << "0 s";
    // A negative span, as from a clock set back, shows as 0 s and never as a negative text.
    QTest::newRow("a clock that stepped back") << qint64(-5) << "0 s";
    QTest::newRow("under a minute") << qint64(59) << "59 s";
    QTest::newRow("the USB hiccup") << qint64(116) << "1 min 56 s";
    QTest::newRow("hours") << qint64(3 * 3600 + 61) << "3 h 1 min";
    QTest::newRow("a week") << qint64(7 * 86400 + 5 * 3600 + 59) << "7 d 5 h";
}

void tst_LinkStatus::durations()
{
    QFETCH(qint64, seconds);
    QTEST(durationText(seconds), "text");
}

void tst_LinkStatus::lineErrorsByKind()
{
    LineErrorCounts counts;
    // With nothing counted the text is empty, so the status bar gets no line-error note.
    QCOMPARE(lineErrorsText(counts), QString());
    // The connect-failed time-out joins the two plain time-outs to make 3. The six texts add up to
    // only five counts, so one of them is not counted.
    for (const char *error : {"Modbus Error: timeout", "Modbus Error: timeout", "Modbus Error: CRC error: 62547 != 2988",
                              "Modbus Error: exception 2 (illegal data address)", "", "Modbus Error: connect failed: timeout"})
        counts.count(QString::fromLatin1(error));
    QCOMPARE(lineErrorsText(counts), QStringLiteral("Line errors: 3 time-outs, 1 CRC, 1 other"));
}

void tst_LinkStatus::texts()
{
    const LineDescription line{QStringLiteral("/dev/ttyUSB0"), 19200, 1};
    QCOMPARE(connectedText(line), QStringLiteral("Connected to /dev/ttyUSB0, 19200 baud, address 1"));
    const QDateTime lost(QDate(2026, 12, 13), QTime(12, 3, 4));
    QCOMPARE(lostText(lost, QStringLiteral("serial port lost")),
             QStringLiteral("Line lost at 12:03:04 (serial port lost); looking for the sensor..."));
    // The restored text is the connected text plus the return time, 12:03:04 + 116 s = 12:05:00,
    // and the gap in durationText's form.
    QCOMPARE(restoredText(line, lost, lost.addSecs(116)),
             QStringLiteral("Connected to /dev/ttyUSB0, 19200 baud, address 1; back at 12:05:00 after a gap of 1 min 56 s"));
    QCOMPARE(recordsText(0, {}, {}, {}), QStringLiteral("No records"));
    // The newest record is 400 ms old, which rounds down to 0 s. In the next check, 3602 - 3600
    // gives 2 s.
    QCOMPARE(recordsText(1, lost, lost, lost.addMSecs(400)),
             QStringLiteral("1 record, 2026-12-13 12:03:04 to 2026-12-13 12:03:04, newest 0 s old"));
    QCOMPARE(recordsText(7200, lost, lost.addSecs(3600), lost.addSecs(3602)),
             QStringLiteral("7200 records, 2026-12-13 12:03:04 to 2026-12-13 13:03:04, newest 2 s old"));
}

QTEST_GUILESS_MAIN(tst_LinkStatus)
#include "tst_linkstatus.moc"
