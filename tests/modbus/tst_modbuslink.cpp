// The link over a real pseudo-terminal against the simulated sensor: the bytes cross a serial
// device and are answered by an independent Modbus implementation.

#include "modbus/modbus.h"
#include "settings/devicesettings.h"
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
    void splitReplyIsOneFailure();
    void onlyTheAnswerToTheRequestIsTaken_data();
    void onlyTheAnswerToTheRequestIsTaken();
    void unsolicitedFramesAreDropped();
    void lineNoiseIsCutAndReported();
    void exceptionToTheProbeIsAFailedConnect();
    void echoingLineConnects();
    void reconnectWhileConnected();
    void softDisconnectReleasesTheLine();
    void portThatFailsToOpen();
    void portHeldByAnotherProgram();
    void portFailureReasons_data();
    void portFailureReasons();
    void lockedWriteRunsToItsEnd_data();
    void lockedWriteRunsToItsEnd();
    void lineSettingsMismatchLeavesItConnecting();
    void sensorGoneAndBack();
    void lostLineIsFoundAgain_data();
    void lostLineIsFoundAgain();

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
    QCOMPARE(recorder.events, (QStringList{QStringLiteral("connected"), QStringLiteral("reply 47"), QStringLiteral("ok")}));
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

    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{QStringLiteral("connected"), QStringLiteral("reply 47"), QStringLiteral("ok")}), linkWaitMs);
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
                              (QStringList{QStringLiteral("reply 15"), QStringLiteral("ok"), QStringLiteral("reply 47"), QStringLiteral("ok"), QStringLiteral("reply 10"), QStringLiteral("ok")}),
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
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, QStringList{QStringLiteral("Modbus Error: timeout")}, linkWaitMs);

    // The three queued requests are gone; a new one goes out at once and is answered.
    modbus.readRegisters(0, 46);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{QStringLiteral("Modbus Error: timeout"), QStringLiteral("reply 47"), QStringLiteral("ok")}), linkWaitMs);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QVERIFY(!replies.wait(500));
}

void tst_ModbusLink::splitReplyIsOneFailure()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    sim.command(QStringLiteral("fault split:n=1"));
    modbus.readRegisters(16, 30);
    modbus.readRegisters(0, 46);
    // The first part fails and drops the queued read; the second part comes while nothing is
    // asked and is dropped.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 1, linkWaitMs);
    QVERIFY2(recorder.events.first().startsWith(QLatin1String("Modbus Error: ")), qPrintable(recorder.events.first()));
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QVERIFY(!replies.wait(500));

    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 3, linkWaitMs);
    QCOMPARE(recorder.events.mid(1), (QStringList{QStringLiteral("reply 15"), QStringLiteral("ok")}));
}

void tst_ModbusLink::onlyTheAnswerToTheRequestIsTaken_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("log");

    // A CRC over a frame, its CRC and zeros stays zero: the zeros would make a 16th register.
    QTest::newRow("two zero bytes after the reply") << "trailing:n=1" << "^Modbus: 2 bytes after the reply ignored";
    QTest::newRow("other bytes after the reply") << "trailing:n=1,hex=a5a5a5" << "^Modbus: 3 bytes after the reply ignored";
    // An RS-485 adapter that hears itself.
    QTest::newRow("echo of the request") << "echo:n=1" << QString();
    QTest::newRow("echo and trailing zeros") << "echo:n=1\ntrailing:n=1" << "^Modbus: 2 bytes after";
}

void tst_ModbusLink::onlyTheAnswerToTheRequestIsTaken()
{
    QFETCH(QString, fault);
    QFETCH(QString, log);
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);
    QVector<uint16_t> block;
    connect(&modbus, &Modbus::replyReceived, this, [&block](QVector<uint16_t> data) { block = data; });

    // A clean reply first, for the registers the faulty one must equal (the block holds the
    // slowly moving measurement, so the identity and settings block is read instead).
    modbus.readRegisters(0, 46);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 2, linkWaitMs);
    const QVector<uint16_t> clean = block;

    for (const QString &line : fault.split(QLatin1Char('\n')))
        sim.command(QStringLiteral("fault ") + line);
    if (!log.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(log));
    modbus.readRegisters(0, 46);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 4, linkWaitMs);
    QCOMPARE(recorder.events, (QStringList{QStringLiteral("reply 47"), QStringLiteral("ok"), QStringLiteral("reply 47"), QStringLiteral("ok")}));
    QCOMPARE(block, clean);
}

void tst_ModbusLink::unsolicitedFramesAreDropped()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    // Valid frames from our address, 250 ms after a reply, while nothing is asked: a copy of
    // the reply, a measurement block, a settings block.
    sim.command(QStringLiteral("fault stray:n=1"));
    sim.command(QStringLiteral("fault unsolicited:n=2,regs=15"));
    sim.command(QStringLiteral("fault unsolicited:n=3,regs=47"));
    for (int i = 0; i < 3; ++i) {
        modbus.readRegisters(192, 201);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 2 * (i + 1), linkWaitMs);
        QTest::qWait(400);
    }
    QCOMPARE(recorder.events, (QStringList{QStringLiteral("reply 10"), QStringLiteral("ok"), QStringLiteral("reply 10"), QStringLiteral("ok"), QStringLiteral("reply 10"), QStringLiteral("ok")}));
}

void tst_ModbusLink::lineNoiseIsCutAndReported()
{
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    // Bytes every 20 ms for 10 s behind the reply: the line never falls quiet for 100 ms.
    sim.command(QStringLiteral("fault noise:n=1,ms=10000"));
    QElapsedTimer waited;
    waited.start();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Modbus: the line did not fall quiet")));
    modbus.readRegisters(16, 30);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.events.isEmpty(), linkWaitMs);
    // Closed at its length, not when the noise ends.
    QVERIFY2(waited.elapsed() < 5000, qPrintable(QString::number(waited.elapsed())));
    QVERIFY2(recorder.events.first() == QLatin1String("reply 15")
                 || recorder.events.first().startsWith(QLatin1String("Modbus Error: line noise")),
             qPrintable(recorder.events.first()));
}

void tst_ModbusLink::exceptionToTheProbeIsAFailedConnect()
{
    Simulator sim({QStringLiteral("--fault"), QStringLiteral("exception:n=1")});
    Modbus modbus;
    Recorder recorder(modbus);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^Modbus: message with invalid function code received: 131 : ")));
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{QStringLiteral("Modbus Error: connect failed: invalid function code: 131")}),
                              linkWaitMs);

    // Not connected: reads are refused.
    modbus.readRegisters(16, 30);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QVERIFY(!replies.wait(500));

    // The next Connect, answered properly, connects.
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events.size(), 4, linkWaitMs);
    QCOMPARE(recorder.events.mid(1), (QStringList{QStringLiteral("connected"), QStringLiteral("reply 47"), QStringLiteral("ok")}));
}

// An RS-485 adapter that echoes everything it sends, on a line that adds two zero bytes to every
// reply: the probe connects, and reads bring the right registers.
void tst_ModbusLink::echoingLineConnects()
{
    Simulator sim({QStringLiteral("--fault"), QStringLiteral("echo"), QStringLiteral("--fault"),
                   QStringLiteral("trailing")});
    Modbus modbus;
    QVector<uint16_t> block;
    connect(&modbus, &Modbus::replyReceived, this, [&block](QVector<uint16_t> data) { block = data; });
    QVERIFY(connectTo(modbus, sim));
    QCOMPARE(block.size(), 47);
    QCOMPARE(Modbus::toUInt32(block.mid(2, 2)), 0x0012ABCDu);

    Recorder recorder(modbus);
    modbus.readRegisters(192, 201);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{QStringLiteral("reply 10"), QStringLiteral("ok")}), linkWaitMs);
    // k = alpha = 1 until a mapping is written.
    QCOMPARE(block.mid(0, 4), (QVector<uint16_t>{0x3F80, 0, 0x3F80, 0}));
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
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{QStringLiteral("connected"), QStringLiteral("reply 47"), QStringLiteral("ok")}), linkWaitMs);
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
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{QStringLiteral("disconnected"), QStringLiteral("reply 15"), QStringLiteral("ok")}), linkWaitMs);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QVERIFY(!replies.wait(500));

    // The next connect takes the open line back.
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QVERIFY(replies.wait(linkWaitMs));
    QCOMPARE(recorder.events.mid(3, 2), (QStringList{QStringLiteral("connected"), QStringLiteral("reply 47")}));
}

void tst_ModbusLink::portThatFailsToOpen()
{
    Modbus modbus;
    Recorder recorder(modbus);
    modbus.connectDevice(QStringLiteral("/dev/tavo-no-such-port"), baud, 0, slave);
    const QString failure = QStringLiteral("Modbus Error: connect failed: no such device");
    QCOMPARE(recorder.events, QStringList{failure});

    modbus.readRegisters(16, 30);
    modbus.disconnectDevice(true);
    QCOMPARE(recorder.events, (QStringList{failure, QStringLiteral("disconnected")}));
}

void tst_ModbusLink::portHeldByAnotherProgram()
{
    Simulator sim;
    QSerialPort other(sim.portName());
    QVERIFY(other.open(QIODevice::ReadWrite));
    Modbus modbus;
    Recorder recorder(modbus);
    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QCOMPARE(recorder.events,
             QStringList{QStringLiteral("Modbus Error: connect failed: port busy (in use by another program)")});
}

void tst_ModbusLink::portFailureReasons_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("permitted");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing") << int(QSerialPort::DeviceNotFoundError) << false << "no such device";
    QTest::newRow("not in the dialout group")
        << int(QSerialPort::PermissionError) << false << "permission denied (add the user to the dialout group)";
    QTest::newRow("held by another program")
        << int(QSerialPort::PermissionError) << true << "port busy (in use by another program)";
    QTest::newRow("anything else") << int(QSerialPort::OpenError) << true << "the system's text";
}

void tst_ModbusLink::portFailureReasons()
{
    QFETCH(int, error);
    QFETCH(bool, permitted);
    QTEST(Modbus::portOpenFailure(QSerialPort::SerialPortError(error), permitted,
                                  QStringLiteral("the system's text")),
          "reason");
}

void tst_ModbusLink::lineSettingsMismatchLeavesItConnecting()
{
    Simulator sim({QStringLiteral("--baud"), QStringLiteral("9600")});
    Modbus modbus;
    Recorder recorder(modbus);

    modbus.connectDevice(sim.portName(), baud, 0, slave);
    const QString failure = QStringLiteral("Modbus Error: connect failed: timeout");
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, QStringList{failure}, linkWaitMs);
    modbus.readRegisters(16, 30); // still refused: the sensor never answered

    modbus.connectDevice(sim.portName(), 9600, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{failure, QStringLiteral("connected"), QStringLiteral("reply 47"), QStringLiteral("ok")}),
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

    // The device behind the port vanishes: the line is given up and said to be lost, the
    // sensor counts as disconnected, and the dead port is not read over and over (that took a
    // whole core, where a waiting link takes next to nothing).
    QCOMPARE(sim->stop(), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Modbus: serial port lost")));
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{QStringLiteral("Modbus Error: serial port lost"), QStringLiteral("disconnected")}),
                              linkWaitMs);
    const double before = processorSeconds();
    QTest::qWait(1000);
    QVERIFY2(processorSeconds() - before < 0.5, qPrintable(QString::number(processorSeconds() - before)));
    modbus.readRegisters(16, 30);
    QTest::qWait(200);
    QCOMPARE(recorder.events.size(), 2);

    // Back on the same path: Connect alone connects again, without a Disconnect first.
    recorder.events.clear();
    sim.reset(new Simulator({QStringLiteral("--link"), link}));
    modbus.connectDevice(link, baud, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{QStringLiteral("connected"), QStringLiteral("reply 47"), QStringLiteral("ok")}), linkWaitMs);
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{QStringLiteral("connected"), QStringLiteral("reply 47"), QStringLiteral("ok"), QStringLiteral("reply 15"), QStringLiteral("ok")}), linkWaitMs);
}

void tst_ModbusLink::lostLineIsFoundAgain_data()
{
    QTest::addColumn<QString>("comesBack"); // how the sensor comes back
    QTest::addColumn<bool>("reconnect");
    QTest::addColumn<bool>("restored");

    QTest::newRow("same path") << "same path" << true << true;
    // A USB adapter plugged in again may get another device name; its stable link follows it.
    QTest::newRow("another device behind the stable link") << "stable link" << true << true;
    QTest::newRow("another sensor on the same path") << "another sensor" << true << false;
    QTest::newRow("reconnecting switched off") << "same path" << false << false;
}

void tst_ModbusLink::lostLineIsFoundAgain()
{
    QFETCH(QString, comesBack);
    QFETCH(bool, reconnect);
    QFETCH(bool, restored);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-sensor"));
    QScopedPointer<Simulator> sim(new Simulator({QStringLiteral("--link"), link}));
    QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));
    Modbus modbus;
    modbus.setReconnect(reconnect);
    modbus.setStableLinkFolder(dir.path());
    // Through the stable link's name, or the device it leads to.
    const QString port = comesBack == QLatin1String("stable link") ? QFileInfo(link).canonicalFilePath() : link;
    QSignalSpy connected(&modbus, &Modbus::deviceConnected);
    modbus.connectDevice(port, baud, 0, slave);
    QVERIFY(connected.wait(linkWaitMs));

    QSignalSpy lost(&modbus, &Modbus::connectionLost);
    QSignalSpy back(&modbus, &Modbus::connectionRestored);
    QSignalSpy disconnected(&modbus, &Modbus::deviceDisconnected);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    Recorder recorder(modbus);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Modbus: serial port lost")));
    QCOMPARE(sim->stop(), 0);
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, linkWaitMs);
    QCOMPARE(lost.count(), reconnect ? 1 : 0);

    QStringList arguments{QStringLiteral("--link"), link};
    if (comesBack == QLatin1String("another sensor"))
        arguments << QStringLiteral("--serial") << QStringLiteral("0x11111111");
    if (comesBack == QLatin1String("stable link")) {
        // Another pseudo-terminal first takes the old device's name, as another device would.
        arguments << QStringLiteral("--cooldown-seconds") << QStringLiteral("600");
    }
    if (comesBack == QLatin1String("another sensor"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Modbus: another sensor answers")));
    sim.reset(new Simulator(arguments));
    QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));

    if (!reconnect) {
        QTest::qWait(2500);
        QCOMPARE(back.count(), 0);
        QCOMPARE(connected.count(), 1);
        return;
    }
    if (restored) {
        // Looked for once a second.
        QVERIFY(back.wait(5000));
        QCOMPARE(connected.count(), 2);
        QCOMPARE(back.first().at(0).toDateTime(), lost.first().at(0).toDateTime());
        // Polling goes on.
        replies.clear();
        modbus.readRegisters(16, 30);
        QVERIFY(replies.wait(linkWaitMs));
        QCOMPARE(replies.last().first().value<QVector<uint16_t>>().size(), 15);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 2, 5000);
    QCOMPARE(back.count(), 0);
    QCOMPARE(recorder.events.last(), QStringLiteral("disconnected"));
    const QString said = recorder.events.at(recorder.events.size() - 2);
    QVERIFY2(said.startsWith(QLatin1String("Modbus Error: another sensor (serial number 11111111)")), qPrintable(said));
    // No more attempts, and nothing read from it.
    modbus.readRegisters(16, 30);
    QTest::qWait(1500);
    QCOMPARE(connected.count(), 1);
}

namespace {

// The protected writes of the application, as their tabs plan them.
SettingsWritePlan plannedWrite(const QString &kind)
{
    if (kind.startsWith(QLatin1String("settings"))) {
        DeviceSettingsChoice choice;
        choice.line = {baud, 0, slave};
        if (kind == QLatin1String("settings, new address"))
            choice.line.address = 5;
        choice.filterLength = 25;
        choice.analogOutputs[0] = {QStringLiteral("Density"), 800.0, 1000.0, std::nullopt};
        choice.analogOutputs[1] = {QStringLiteral("Temperature"), -20.0, 150.0, std::nullopt};
        return planSettingsWrite(choice, {baud, 0, slave}, QDateTime(QDate(2024, 11, 15), QTime(0, 0)));
    }
    SettingsWritePlan planned;
    LockedWrite &write = planned.write;
    write.tag = kind;
    write.readBack = true;
    if (kind == QLatin1String("mapping")) {
        // k = 2, alpha = 0.5, A, B, C as floats, high word first.
        write.writes = {{192, {0x4000, 0, 0x3F00, 0, 0x3F80, 0, 0x43FA, 0, 0x42C8, 0}}};
        write.commands = {commandTakeOverSettings};
        write.readBackFirst = 192;
        write.readBackLast = 201;
    } else {
        QVector<uint16_t> block(51);
        for (int i = 0; i < block.size(); ++i)
            block[i] = uint16_t(0x7000 + i);
        write.writes = {{96, block}};
        write.commands = {commandStoreCalibration};
        write.readBackFirst = 96;
        write.readBackLast = 146;
    }
    return planned;
}

} // namespace

void tst_ModbusLink::lockedWriteRunsToItsEnd_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("step"); // the step hit, from 0 (opening the access); -1: none
    QTest::addColumn<QString>("fault");

    const char *const faults[] = {"exception", "no-reply", "bad-crc"};
    const struct
    {
        const char *kind;
        QVector<int> steps;
    } writes[] = {
        {"settings", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        // Step 3 writes the address; step 8 is the restart.
        {"settings, new address", {3, 8}},
        {"mapping", {0, 1, 2, 3}},
        {"calibration", {1, 2, 3}},
    };
    for (const auto &write : writes) {
        QTest::addRow("%s, nothing goes wrong", write.kind) << write.kind << -1 << QString();
        for (int step : write.steps) {
            for (const char *fault : faults)
                QTest::addRow("%s, %s at step %d", write.kind, fault, step) << write.kind << step << fault;
        }
    }
}

// Whatever goes wrong in a protected write, it stops there, the sensor's access is closed
// again, and the result says which step failed and what the sensor holds.
void tst_ModbusLink::lockedWriteRunsToItsEnd()
{
    QFETCH(QString, kind);
    QFETCH(int, step);
    QFETCH(QString, fault);
    Simulator sim;
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    const SettingsWritePlan planned = plannedWrite(kind);
    const LockedWrite &plan = planned.write;
    const int steps = lockedWriteStepCount(plan);

    // Nothing else talks on this line, so the write's nth request is its step n - 1.
    if (step >= 0)
        sim.command(QStringLiteral("fault %1:n=%2").arg(fault).arg(step + 1));
    QSignalSpy finished(&modbus, &Modbus::lockedWriteFinished);
    modbus.runLockedWrite(plan);
    // A write refused while one runs.
    modbus.runLockedWrite(plan);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().value<LockedWriteResult>().error,
             QStringLiteral("another write to the sensor is in progress"));
    // Up to three closing attempts and the read-back may each wait for their time-out.
    QVERIFY(finished.wait(25000));
    const LockedWriteResult result = finished.last().first().value<LockedWriteResult>();
    QCOMPARE(result.tag, plan.tag);
    QCOMPARE(result.stepCount, steps);

    const bool restarts = !plan.closeAccess;
    if (step < 0) {
        QVERIFY2(result.succeeded(), qPrintable(result.error));
        QCOMPARE(result.stepsConfirmed, steps);
        if (!restarts)
            QCOMPARE(result.readBack, plan.writes.size() == 1 ? plan.writes.first().data : result.readBack);
    } else {
        QVERIFY(!result.succeeded());
        QCOMPARE(result.stepsConfirmed, step);
        // A restart the sensor carried out took the access with it; otherwise it was closed.
        const bool restarted = restarts && step == steps - 1 && fault == QLatin1String("bad-crc");
        QCOMPARE(result.accessClosed, !restarted);
        const QString told = kind.startsWith(QLatin1String("settings"))
            ? settingsWriteReport(planned, result)
            : lockedWriteFailureText(plan, result, kind);
        QVERIFY2(told.contains(QLatin1String("failed at")), qPrintable(told));
    }

    // The sensor's access is closed: register 32 reads 0. A restarted sensor answers at its new
    // address once it is back.
    QVector<uint16_t> access;
    connect(&modbus, &Modbus::replyReceived, this, [&access](QVector<uint16_t> data) { access = data; });
    if (restarts && (step < 0 || (step == steps - 1 && fault == QLatin1String("bad-crc")))) {
        QTest::qWait(2500);
        QSignalSpy probe(&modbus, &Modbus::deviceConnected);
        modbus.connectDevice(sim.portName(), baud, 0, 5);
        QVERIFY(probe.wait(linkWaitMs));
    }
    access.clear();
    modbus.readRegisters(32, 32);
    QTRY_VERIFY_WITH_TIMEOUT(!access.isEmpty(), linkWaitMs);
    QCOMPARE(access, QVector<uint16_t>{0});
}

QTEST_GUILESS_MAIN(tst_ModbusLink)
#include "tst_modbuslink.moc"
