// The sensor session over a real pseudo-terminal against the simulated sensor: who the sensor is,
// and which replies become records.

#include "modbus/modbus.h"
#include "modbus/registermap.h"
#include "session/sensorsession.h"
#include "tests/support/linktiming.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>

namespace {
// What a session said: each identity's "changed", each record.
struct Heard
{
    explicit Heard(SensorSession &session)
    {
        QObject::connect(&session, &SensorSession::identified, [this](const DeviceSettings &, bool changed) {
            identities << changed;
        });
        QObject::connect(&session, &SensorSession::recordTaken, [this](const MeasurementRecord &record, bool stored) {
            records << record;
            allStored = allStored && stored;
        });
    }
    QVector<bool> identities;
    QVector<MeasurementRecord> records;
    bool allStored = true;
};

// Enough for a few polls, a probe and a reconnect on a busy machine.
constexpr int waitMs = 10000;

} // namespace

class tst_SensorSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerSignalTypes(); }
    void identifiesAndTakesOnlyItsOwnReads();
    void anotherSensorIsNews();
};

void tst_SensorSession::identifiesAndTakesOnlyItsOwnReads()
{
    // Another reader on the same link asks for 15 registers as well (the size of a measurement
    // block): its answers are its own, never a record.
    Simulator simulator({QStringLiteral("--serial"), QStringLiteral("0x0012ABCD"),
                         QStringLiteral("--firmware-date"), QStringLiteral("2024-11-15")});
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));
    Modbus link;
    link.setTiming(testTiming());
    SensorSession session(&link, nullptr, QStringLiteral("test"));
    session.setPollInterval(100);
    Heard heard(session);

    QTimer otherReader;
    otherReader.setInterval(30);
    connect(&otherReader, &QTimer::timeout, &link, [&link] { link.requestRead(100, uint16_t(measurementBlockSize)); });
    otherReader.start();

    session.start({simulator.portName(), 19200, 0, 1});
    QTRY_COMPARE_WITH_TIMEOUT(heard.identities, QVector<bool>{true}, waitMs);
    QCOMPARE(session.identity().serialNumber, 0x0012ABCDu);
    QTRY_VERIFY_WITH_TIMEOUT(heard.records.size() >= 3, waitMs);

    // The simulated sensor counts its measurements from 1, one a second; register 100's block
    // would bring another number.
    uint32_t last = 0;
    for (const MeasurementRecord &record : qAsConst(heard.records)) {
        QVERIFY2(record.frameNr > last && record.frameNr < 1000, qPrintable(QString::number(record.frameNr)));
        last = record.frameNr;
    }
    QVERIFY(heard.allStored);
    session.stop();
    QVERIFY(!session.isConnected());
}

void tst_SensorSession::anotherSensorIsNews()
{
    // A new connection to another sensor whose frame count happens to stand where the first one's
    // did: its first measurement is a record, not a repeat.
    Modbus link;
    link.setTiming(testTiming());
    SensorSession session(&link, nullptr, QStringLiteral("test"));
    session.setPollInterval(100);
    Heard heard(session);
    for (const QString &serial : {QStringLiteral("0x0012ABCD"), QStringLiteral("0x0012ABCE")}) {
        Simulator simulator({QStringLiteral("--serial"), serial});
        QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));
        const int before = heard.records.size();
        session.start({simulator.portName(), 19200, 0, 1});
        QTRY_VERIFY_WITH_TIMEOUT(heard.records.size() > before, waitMs);
        QCOMPARE(heard.records.at(before).frameNr, 1u);
        session.stop();
    }
    QCOMPARE(heard.identities, (QVector<bool>{true, true}));
    QCOMPARE(session.identity().serialNumber, 0x0012ABCEu);
}

QTEST_GUILESS_MAIN(tst_SensorSession)
#include "tst_sensorsession.moc"
