// The link over a real pseudo-terminal against the simulated sensor: the bytes cross a serial
// device and are answered by an independent Modbus implementation.

#include "modbus/modbus.h"
#include "tests/support/processortime.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>


namespace {
constexpr uint32_t baud = 19200;
constexpr uint8_t slave = 1;
// Long enough for the 3000 ms time-out plus the 100 ms quiet time and the wire.
constexpr int linkWaitMs = 5000;

// Records the link's signals in the order they came, as short texts.
class Recorder : public QObject
{
public:
    explicit Recorder(Modbus &modbus)
    {
        connect(&modbus, &Modbus::replyReceived, this,
                [this](QVector<uint16_t> data) { events << QStringLiteral("reply %1").arg(data.size()); });
        connect(&modbus, &Modbus::deviceConnected, this, [this] { events << QStringLiteral("connected"); });
        connect(&modbus, &Modbus::deviceDisconnected, this,
                [this] { events << QStringLiteral("disconnected"); });
        connect(&modbus, &Modbus::showModbusError, this,
                [this](QString error) { events << (error.isEmpty() ? QStringLiteral("ok") : error); });
    }
    QStringList events;
};
} // namespace

class tst_ModbusLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void probeConnectsAndIsAnOrdinaryReply();
    void requestsAreRefusedUntilConnected();
    void requestsFromAReplyHandlerAreQueued();
    void timeoutDropsTheQueue();
    void splitReplyIsTwoReplies();
    void unaskedValidFrameIsDelivered();
    void exceptionToTheProbeStillConnects();
    void reconnectWhileConnected();
    void softDisconnectReleasesTheLine();
    void portThatFailsToOpen();
    void lineSettingsMismatchLeavesItConnecting();
    void sensorGoneAndBack();

private:
    // Connects to a fresh simulator and waits for the probe's answer.
    bool connectTo(Modbus &modbus, const Simulator &sim);
};

void tst_ModbusLink::initTestCase()
{
    registerSignalTypes();
}

bool tst_ModbusLink::connectTo(Modbus &modbus, const Simulator &sim)
{
    if (sim.portName().isEmpty()) {
        qWarning() << "simulator:" << sim.errorText();
        return false;
    }
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    return replies.wait(linkWaitMs);
}

void tst_ModbusLink::probeConnectsAndIsAnOrdinaryReply()
{
    Simulator sim;
    Modbus modbus;
    Recorder recorder(modbus);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);

    QVERIFY(connectTo(modbus, sim));
    QCOMPARE(recorder.events, (QStringList{"connected", "reply 47", "ok"}));
    QCOMPARE(replies.first().first().value<QVector<uint16_t>>().size(), 47);

    modbus.readRegisters(16, 30);
    QVERIFY(replies.wait(linkWaitMs));
    QCOMPARE(replies.last().first().value<QVector<uint16_t>>().size(), 15);
}

void tst_ModbusLink::requestsAreRefusedUntilConnected()
{
    Simulator sim;
    Modbus modbus;
    Recorder recorder(modbus);

    modbus.readRegisters(16, 30);
    modbus.writeRegisters(40, {1});
    // Made while the probe is still on the line: refused too, not queued behind it.
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    modbus.readRegisters(16, 30);

    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"connected", "reply 47", "ok"}), linkWaitMs);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QVERIFY(!replies.wait(500));
}

void tst_ModbusLink::requestsFromAReplyHandlerAreQueued()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    // A handler of the first reply asks for more; the link must finish that reply (the empty
    // error) before it writes the new request.
    bool asked = false;
    connect(&modbus, &Modbus::replyReceived, this, [&](QVector<uint16_t> data) {
        if (data.size() == 15 && !asked) {
            asked = true;
            modbus.readRegisters(192, 201);
        }
    });
    modbus.readRegisters(16, 30);
    modbus.readRegisters(0, 46);

    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{"reply 15", "ok", "reply 47", "ok", "reply 10", "ok"}),
                              linkWaitMs);
}

void tst_ModbusLink::timeoutDropsTheQueue()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    sim.command(QStringLiteral("fault no-reply:n=1"));
    modbus.readRegisters(16, 30);
    modbus.readRegisters(0, 46);
    modbus.readRegisters(192, 201);
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, QStringList{"Modbus Error: timeout"}, linkWaitMs);

    // The three queued requests are gone; a new one goes out at once and is answered.
    modbus.readRegisters(0, 46);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{"Modbus Error: timeout", "reply 47", "ok"}), linkWaitMs);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QVERIFY(!replies.wait(500));
}

void tst_ModbusLink::splitReplyIsTwoReplies()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    sim.command(QStringLiteral("fault split:n=1"));
    modbus.readRegisters(16, 30);
    modbus.readRegisters(0, 46);
    // The first part fails and drops the queued read; the second part fails on its own.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 2, linkWaitMs);
    for (const QString &event : recorder.events)
        QVERIFY2(event.startsWith(QLatin1String("Modbus Error: ")), qPrintable(event));
    QVERIFY(!recorder.events.contains(QStringLiteral("reply 47")));

    modbus.readRegisters(16, 30);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.events.endsWith(QStringLiteral("ok")), linkWaitMs);
    QCOMPARE(recorder.events.at(2), QStringLiteral("reply 15"));
}

void tst_ModbusLink::unaskedValidFrameIsDelivered()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    // A copy of the reply follows 250 ms later, with no request outstanding.
    sim.command(QStringLiteral("fault stray:n=1"));
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"reply 15", "ok", "reply 15", "ok"}),
                              linkWaitMs);
}

void tst_ModbusLink::exceptionToTheProbeStillConnects()
{
    Simulator sim({QStringLiteral("--fault"), QStringLiteral("exception:n=1")});
    Modbus modbus;
    Recorder recorder(modbus);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^Modbus: message with invalid function code received: 131 : ")));
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{"connected", "Modbus Error: invalid function code: 131"}),
                              linkWaitMs);

    // Connected all the same: reads now go through.
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 4, linkWaitMs);
    QCOMPARE(recorder.events.at(2), QStringLiteral("reply 15"));
}

void tst_ModbusLink::reconnectWhileConnected()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    modbus.readRegisters(16, 30);
    modbus.readRegisters(0, 46); // queued, dropped by the reconnect
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"connected", "reply 47", "ok"}), linkWaitMs);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QVERIFY(!replies.wait(500));
}

void tst_ModbusLink::softDisconnectReleasesTheLine()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    // Already on the line: still answered and delivered after the soft disconnect.
    modbus.readRegisters(16, 30);
    modbus.disconnectDevice(false);
    modbus.readRegisters(0, 46);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"disconnected", "reply 15", "ok"}), linkWaitMs);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QVERIFY(!replies.wait(500));

    // The next connect takes the open line back.
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QVERIFY(replies.wait(linkWaitMs));
    QCOMPARE(recorder.events.mid(3, 2), (QStringList{"connected", "reply 47"}));
}

void tst_ModbusLink::portThatFailsToOpen()
{
    Modbus modbus;
    Recorder recorder(modbus);
    modbus.connectDevice(QStringLiteral("/dev/tavo-no-such-port"), baud, 0, slave);
    QCOMPARE(recorder.events, QStringList{"Modbus Error: connect failed"});

    modbus.readRegisters(16, 30);
    modbus.disconnectDevice(true);
    QCOMPARE(recorder.events, (QStringList{"Modbus Error: connect failed", "disconnected"}));
}

void tst_ModbusLink::lineSettingsMismatchLeavesItConnecting()
{
    Simulator sim({QStringLiteral("--baud"), QStringLiteral("9600")});
    Modbus modbus;
    Recorder recorder(modbus);

    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, QStringList{"Modbus Error: timeout"}, linkWaitMs);
    modbus.readRegisters(16, 30); // still refused: the sensor never answered

    modbus.connectDevice(sim.portName(), 9600, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{"Modbus Error: timeout", "connected", "reply 47", "ok"}),
                              linkWaitMs);
}

void tst_ModbusLink::sensorGoneAndBack()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("sensor"));
    QScopedPointer<Simulator> sim(new Simulator({QStringLiteral("--link"), link}));
    Modbus modbus;
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    modbus.connectDevice(link, baud, 0, slave);
    QVERIFY(replies.wait(linkWaitMs));
    Recorder recorder(modbus);

    // The device behind the port vanishes: requests time out, and the dead port is not read
    // over and over (that took a whole core, where a waiting link takes next to nothing).
    QCOMPARE(sim->stop(), 0);
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, QStringList{"Modbus Error: timeout"}, linkWaitMs);
    const double before = processorSeconds();
    QTest::qWait(1000);
    QVERIFY2(processorSeconds() - before < 0.5, qPrintable(QString::number(processorSeconds() - before)));
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 2, linkWaitMs);
    QCOMPARE(recorder.events.last(), QStringLiteral("Modbus Error: timeout"));

    // Back on the same path: Connect alone connects again, without a Disconnect first.
    recorder.events.clear();
    sim.reset(new Simulator({QStringLiteral("--link"), link}));
    modbus.connectDevice(link, baud, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"connected", "reply 47", "ok"}), linkWaitMs);
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{"connected", "reply 47", "ok", "reply 15", "ok"}), linkWaitMs);
}

QTEST_GUILESS_MAIN(tst_ModbusLink)
#include "tst_modbuslink.moc"
