// The link over a real pseudo-terminal against the simulated sensor: the bytes cross a serial
// device and are answered by an independent Modbus implementation.

#include "modbus/modbus.h"
#include "settings/devicesettings.h"
#include "tests/support/linktiming.h"
#include "tests/support/processortime.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>


namespace {
constexpr uint32_t baud = 19200;
constexpr uint8_t slave = 1;
// Long enough for a time-out of the default 3000 ms plus the quiet time and the wire.
constexpr int linkWaitMs = 5000;
// A reminder period no test lives to see.
constexpr int reminderNeverMs = 60 * 60 * 1000;


// The link with testTiming.
class Link : public Modbus
{
public:
    Link() { setTiming(testTiming()); }
};

// The link's lines in the log while it lives, passed on to the test's own handler as well.
class LogCapture
{
public:
    LogCapture()
    {
        captured.clear();
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    // Lines that match pattern.
    static QStringList lines(const QString &pattern)
    {
        return captured.filter(QRegularExpression(pattern));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message.startsWith(QLatin1String("Modbus:")))
            captured << message;
        previous(type, context, message);
    }
    static QtMessageHandler previous;
    static QStringList captured;
};
QtMessageHandler LogCapture::previous = nullptr;
QStringList LogCapture::captured;

// What became of each request number requestRead gave: "answered N" (registers) or
// "failed TEXT", in the order they came.
class ReadOutcomes : public QObject
{
public:
    explicit ReadOutcomes(Modbus &modbus)
    {
        connect(&modbus, &Modbus::readAnswered, this, [this](quint64 request, QVector<uint16_t> data) {
            outcomes[request] << QStringLiteral("answered %1").arg(data.size());
        });
        connect(&modbus, &Modbus::readFailed, this, [this](quint64 request, QString error) {
            outcomes[request] << QStringLiteral("failed ") + error;
        });
    }
    QMap<quint64, QStringList> outcomes;
};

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
    void defaultTimingIsTodays();
    void probeConnectsAndIsAnOrdinaryReply();
    void requestsAreRefusedUntilConnected();
    void requestsFromAReplyHandlerAreQueued();
    void readLimits_data();
    void readLimits();
    void taggedReadEndsOnce_data();
    void taggedReadEndsOnce();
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
    void searchFromStart_data();
    void searchFromStart();
    void anotherSensorWhileTheFirstIsAway();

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

void tst_ModbusLink::defaultTimingIsTodays()
{
    const LinkTiming timing = Modbus().timing();
    QCOMPARE(timing.replyQuietMs, 100);
    QCOMPARE(timing.replyTimeoutMs, 3000);
    QCOMPARE(timing.lostAfterTimeouts, 5);
    QCOMPARE(timing.reconnectIntervalMs, 1000);
    QCOMPARE(timing.searchReminderMs, 5 * 60 * 1000);
    QCOMPARE(Modbus::replyQuietMs, timing.replyQuietMs);
    QCOMPARE(Modbus::replyTimeoutMs, timing.replyTimeoutMs);
    QCOMPARE(Modbus::lostAfterTimeouts, timing.lostAfterTimeouts);
    QCOMPARE(Modbus::reconnectIntervalMs, timing.reconnectIntervalMs);
}

void tst_ModbusLink::probeConnectsAndIsAnOrdinaryReply()
{
    Simulator sim;
    Link modbus;
    Recorder recorder(modbus);
    connect(&modbus, &Modbus::probeAnswered, &recorder,
            [&recorder](QVector<uint16_t> block) { recorder.events << QStringLiteral("probe %1").arg(block.size()); });
    QSignalSpy replies(&modbus, &Modbus::replyReceived);

    QVERIFY(connectTo(modbus, sim));
    QCOMPARE(recorder.events, (QStringList{QStringLiteral("probe 47"), QStringLiteral("connected"),
                                           QStringLiteral("reply 47"), QStringLiteral("ok")}));
    QCOMPARE(replies.first().first().value<QVector<uint16_t>>().size(), 47);

    modbus.readRegisters(16, 30);
    QVERIFY(replies.wait(linkWaitMs));
    QCOMPARE(replies.last().first().value<QVector<uint16_t>>().size(), 15);
}

void tst_ModbusLink::requestsAreRefusedUntilConnected()
{
    Simulator sim;
    Link modbus;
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
    Link modbus;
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

void tst_ModbusLink::readLimits_data()
{
    QTest::addColumn<bool>("connect");
    QTest::addColumn<int>("firstReg");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("outcome"); // "refused: REASON", "answered N" or "failed TEXT"

    QTest::newRow("not connected") << false << 16 << 15 << "refused: not connected";
    QTest::newRow("no registers") << true << 16 << 0 << "refused: 0 registers (one read takes 1 to 125)";
    QTest::newRow("126 registers") << true << 0 << 126 << "refused: 126 registers (one read takes 1 to 125)";
    QTest::newRow("past register 65535")
        << true << 65500 << 100 << "refused: registers 65500..65599 go beyond the last one, 65535";
    QTest::newRow("125 registers") << true << 0 << 125 << "answered 125";
    // The sensor has no register 65535 and says so.
    QTest::newRow("register 65535") << true << 65535 << 1 << "failed exception 2 (illegal data address)";
}

void tst_ModbusLink::readLimits()
{
    QFETCH(bool, connect);
    QFETCH(int, firstReg);
    QFETCH(int, count);
    QFETCH(QString, outcome);
    Simulator sim;
    Link modbus;
    if (connect)
        QVERIFY(connectTo(modbus, sim));
    ReadOutcomes reads(modbus);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);

    if (outcome.startsWith(QLatin1String("refused: "))) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Modbus: read of %1 registers from %2 %3")
                                                          .arg(count)
                                                          .arg(firstReg)
                                                          .arg(outcome)));
        QCOMPARE(modbus.requestRead(uint16_t(firstReg), uint16_t(count)), quint64(0));
        QVERIFY(!replies.wait(300));
        QVERIFY(reads.outcomes.isEmpty());
        return;
    }
    const quint64 request = modbus.requestRead(uint16_t(firstReg), uint16_t(count));
    QVERIFY(request > 0);
    QTRY_COMPARE_WITH_TIMEOUT(reads.outcomes.value(request), QStringList{outcome}, linkWaitMs);
}

void tst_ModbusLink::taggedReadEndsOnce_data()
{
    QTest::addColumn<QString>("event"); // a fault rule for the simulator, or what the test does
    // Of the three reads, and of one asked again, separated by " | ". "dropped X" stands for
    // "failed not sent: the request before it failed (X)"; a text may end early.
    QTest::addColumn<QString>("outcomesText");
    QTest::addColumn<int>("settleMs"); // how long nothing more may come

    QTest::newRow("all answered") << QString() << "answered 15 | answered 47 | answered 10" << 300;
    QTest::newRow("time-out") << "fault no-reply:n=1" << "failed timeout | dropped timeout | dropped timeout" << 300;
    QTest::newRow("exception") << "fault exception:n=1,code=4"
                               << "failed exception 4 (server device failure) | dropped exception 4 (server "
                                  "device failure) | dropped exception 4 (server device failure)"
                               << 300;
    QTest::newRow("damaged reply") << "fault bad-crc:n=1" << "failed CRC error | dropped CRC error | dropped CRC error"
                                   << 300;
    QTest::newRow("second one fails") << "fault no-reply:n=2" << "answered 15 | failed timeout | dropped timeout" << 300;
    // The reply comes after the time-out, while nothing is asked: the failed read stays failed.
    QTest::newRow("late reply") << "fault late:n=1,ms=900" << "failed timeout | dropped timeout | dropped timeout"
                                << 1200;
    QTest::newRow("disconnect") << "disconnect"
                                << "failed connection closed | failed connection closed | failed connection closed"
                                << 300;
    QTest::newRow("connect again") << "connect"
                                   << "failed connection closed | failed connection closed | failed connection closed"
                                   << 300;
    // The receiver of the first failure asks again; the request is queued and answered, and the
    // dropped ones are told once each.
    QTest::newRow("asked again from the failure") << "fault no-reply:n=1\nask again"
                                                  << "failed timeout | dropped timeout | dropped timeout | answered 15"
                                                  << 300;
    // The receiver of the first failure closes the line; the others were dropped already.
    QTest::newRow("line closed from the failure") << "fault no-reply:n=1\nclose"
                                                  << "failed timeout | dropped timeout | dropped timeout" << 300;
}

// Every tagged read ends in exactly one readAnswered or readFailed, whatever happens to it.
void tst_ModbusLink::taggedReadEndsOnce()
{
    QFETCH(QString, event);
    QFETCH(QString, outcomesText);
    QFETCH(int, settleMs);
    QStringList outcomes = outcomesText.split(QStringLiteral(" | "));
    for (QString &outcome : outcomes) {
        if (outcome.startsWith(QLatin1String("dropped ")))
            outcome = QStringLiteral("failed not sent: the request before it failed (%1").arg(outcome.mid(8));
    }
    Simulator sim;
    Link modbus;
    QVERIFY(connectTo(modbus, sim));
    ReadOutcomes reads(modbus);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);

    QList<quint64> requests;
    const QStringList lines = event.split(QLatin1Char('\n'));
    if (lines.contains(QStringLiteral("ask again")) || lines.contains(QStringLiteral("close"))) {
        connect(&modbus, &Modbus::readFailed, this, [&](quint64 request) {
            if (request != requests.first())
                return;
            if (lines.contains(QStringLiteral("ask again")))
                requests << modbus.requestRead(16, 15);
            else
                modbus.disconnectDevice(true);
        });
    }
    if (event.startsWith(QLatin1String("fault ")))
        sim.command(lines.first());
    requests << modbus.requestRead(16, 15) << modbus.requestRead(0, 47) << modbus.requestRead(192, 10);
    QCOMPARE(requests, (QList<quint64>{requests.first(), requests.first() + 1, requests.first() + 2}));
    if (event == QLatin1String("disconnect"))
        modbus.disconnectDevice(true);
    if (event == QLatin1String("connect"))
        modbus.connectDevice(sim.portName(), baud, 0, slave);

    QTRY_COMPARE_WITH_TIMEOUT(reads.outcomes.size(), outcomes.size(), linkWaitMs);
    QTest::qWait(settleMs);
    QCOMPARE(reads.outcomes.keys(), requests);
    for (int i = 0; i < outcomes.size(); ++i) {
        const QStringList &got = reads.outcomes.value(requests.at(i));
        QCOMPARE(got.size(), 1);
        QVERIFY2(got.first().startsWith(outcomes.at(i)), qPrintable(got.first()));
    }
    // replyReceived carries the tagged replies as well.
    const int answered = outcomes.filter(QRegularExpression(QStringLiteral("^answered"))).size();
    QCOMPARE(replies.count() - (event == QLatin1String("connect") ? 1 : 0), answered);
}

void tst_ModbusLink::timeoutDropsTheQueue()
{
    Simulator sim;
    Link modbus;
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
    Link modbus;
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
    Link modbus;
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
    Link modbus;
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
    // The noise's bytes come 20 ms apart: the default quiet time of 100 ms never passes.
    Modbus modbus;
    QVERIFY(connectTo(modbus, sim));
    Recorder recorder(modbus);

    // Bytes every 20 ms for 10 s behind the reply: the line never falls quiet.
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
    Link modbus;
    Recorder recorder(modbus);

    modbus.connectDevice(sim.portName(), baud, 0, slave);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events,
                              (QStringList{QStringLiteral("Modbus Error: connect failed: exception 2 (illegal data address)")}),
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
    Link modbus;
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
    Link modbus;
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
    Link modbus;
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
    Link modbus;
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
    Link modbus;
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
    Link modbus;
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
    Link modbus;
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
    Link modbus;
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
    QStringList order;
    connect(&modbus, &Modbus::probeAnswered, this, [&order](QVector<uint16_t> block) {
        order << QStringLiteral("probe %1").arg(Modbus::toUInt32(block.mid(2, 2)), 0, 16);
    });
    connect(&modbus, &Modbus::deviceConnected, this, [&order] { order << QStringLiteral("connected"); });
    connect(&modbus, &Modbus::connectionRestored, this, [&order] { order << QStringLiteral("restored"); });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Modbus: serial port lost")));
    QCOMPARE(sim->stop(), 0);
    modbus.readRegisters(16, 30);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, linkWaitMs);
    QCOMPARE(lost.count(), reconnect ? 1 : 0);

    QStringList arguments{QStringLiteral("--link"), link};
    if (comesBack == QLatin1String("stable link")) {
        // Another pseudo-terminal first takes the old device's name, as another device would.
        arguments << QStringLiteral("--cooldown-seconds") << QStringLiteral("600");
    }
    sim.reset(new Simulator(arguments));
    QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));

    if (!reconnect) {
        // Ten attempts' time.
        QTest::qWait(1000);
        QCOMPARE(back.count(), 0);
        QCOMPARE(connected.count(), 1);
        return;
    }
    QVERIFY(restored);
    QVERIFY(back.wait(linkWaitMs));
    QCOMPARE(connected.count(), 2);
    QCOMPARE(back.first().at(0).toDateTime(), lost.first().at(0).toDateTime());
    QCOMPARE(order, (QStringList{QStringLiteral("probe 12abcd"), QStringLiteral("connected"), QStringLiteral("restored")}));
    // Polling goes on.
    replies.clear();
    modbus.readRegisters(16, 30);
    QVERIFY(replies.wait(linkWaitMs));
    QCOMPARE(replies.last().first().value<QVector<uint16_t>>().size(), 15);
}

void tst_ModbusLink::searchFromStart_data()
{
    QTest::addColumn<bool>("search");
    QTest::addColumn<QString>("sensor"); // "later": it appears after the connect; or its faults
    QTest::addColumn<int>("reminderMs");
    QTest::addColumn<QString>("reason");

    const int never = reminderNeverMs;
    QTest::newRow("port appears after the connect") << true << "later" << never << "no such device";
    // Rules for one request are spent once they hit: two probes go unanswered.
    QTest::newRow("sensor silent for two probes") << true << "no-reply:n=1 no-reply:n=2" << never << "timeout";
    QTest::newRow("refusing the first probe") << true << "exception:n=1,code=6" << never
                                              << "exception 6 (server device busy)";
    QTest::newRow("said again after the reminder period") << true << "later" << 1 << "no such device";
    QTest::newRow("search off: connect failed") << false << "later" << never << "no such device";
}

// A connect with the search on keeps trying until a sensor answers, says so once, and again
// only after the reminder period; without it the connect fails as the window expects.
void tst_ModbusLink::searchFromStart()
{
    QFETCH(bool, search);
    QFETCH(QString, sensor);
    QFETCH(int, reminderMs);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("sensor"));
    QStringList arguments{QStringLiteral("--link"), link};
    if (sensor != QLatin1String("later")) {
        for (const QString &rule : sensor.split(QLatin1Char(' ')))
            arguments << QStringLiteral("--fault") << rule;
    }
    QScopedPointer<Simulator> sim;
    if (sensor != QLatin1String("later"))
        sim.reset(new Simulator(arguments));

    LogCapture log;
    Link modbus;
    LinkTiming timing = modbus.timing();
    timing.searchReminderMs = reminderMs;
    modbus.setTiming(timing);
    modbus.setSearchFromStart(search);
    Recorder recorder(modbus);
    QSignalSpy searching(&modbus, &Modbus::searching);
    QSignalSpy probe(&modbus, &Modbus::probeAnswered);
    QSignalSpy connected(&modbus, &Modbus::deviceConnected);
    modbus.connectDevice(link, baud, 0, slave);
    QTRY_VERIFY_WITH_TIMEOUT(!searching.isEmpty() || !recorder.events.isEmpty(), linkWaitMs);

    if (!search) {
        QCOMPARE(recorder.events, QStringList{QStringLiteral("Modbus Error: connect failed: ") + reason});
        sim.reset(new Simulator(arguments));
        QTest::qWait(500);
        QCOMPARE(connected.count(), 0);
        QCOMPARE(searching.count(), 0);
        return;
    }
    QCOMPARE(searching.count(), 1);
    QCOMPARE(searching.first().at(0).toString(), link);
    QCOMPARE(searching.first().at(1).toString(), reason);
    QCOMPARE(LogCapture::lines(QStringLiteral("^Modbus: no sensor on")),
             QStringList{QStringLiteral("Modbus: no sensor on %1 (%2); looking for it").arg(link, reason)});
    if (sensor == QLatin1String("later")) {
        // A few attempts find nothing before it is there.
        QTest::qWait(400);
        sim.reset(new Simulator(arguments));
        QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));
    }
    QVERIFY(connected.wait(linkWaitMs));
    QCOMPARE(probe.count(), 1);
    QCOMPARE(Modbus::toUInt32(probe.first().first().value<QVector<uint16_t>>().mid(2, 2)), 0x0012ABCDu);
    QCOMPARE(recorder.events, (QStringList{QStringLiteral("connected"), QStringLiteral("reply 47"), QStringLiteral("ok")}));
    QCOMPARE(searching.count(), 1);
    const QStringList reminders = LogCapture::lines(QStringLiteral("^Modbus: still looking"));
    if (reminderMs == reminderNeverMs) {
        QCOMPARE(reminders, QStringList());
    } else {
        QVERIFY(!reminders.isEmpty());
        QVERIFY2(QRegularExpression(QStringLiteral("^Modbus: still looking for the sensor on %1 since "
                                                   "\\d\\d:\\d\\d:\\d\\d \\(%2\\)$")
                                        .arg(QRegularExpression::escape(link), reason))
                     .match(reminders.first())
                     .hasMatch(),
                 qPrintable(reminders.first()));
    }

    // Connected: reads are answered.
    ReadOutcomes reads(modbus);
    const quint64 request = modbus.requestRead(16, 15);
    QTRY_COMPARE_WITH_TIMEOUT(reads.outcomes.value(request), QStringList{QStringLiteral("answered 15")}, linkWaitMs);
}

// The first sensor goes, a second one answers on its port, goes too, and the first one comes
// back: the second is never connected, said once, and the first is restored.
void tst_ModbusLink::anotherSensorWhileTheFirstIsAway()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("sensor"));
    const QStringList first{QStringLiteral("--link"), link};
    const QStringList second{QStringLiteral("--link"), link, QStringLiteral("--serial"), QStringLiteral("0x0012ABCE")};
    QScopedPointer<Simulator> sim(new Simulator(first));
    QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));
    Link modbus;
    QSignalSpy connected(&modbus, &Modbus::deviceConnected);
    modbus.connectDevice(link, baud, 0, slave);
    QVERIFY(connected.wait(linkWaitMs));

    LogCapture log;
    QSignalSpy lost(&modbus, &Modbus::connectionLost);
    QSignalSpy disconnected(&modbus, &Modbus::deviceDisconnected);
    QSignalSpy other(&modbus, &Modbus::anotherSensorAnswers);
    QSignalSpy back(&modbus, &Modbus::connectionRestored);
    QSignalSpy probe(&modbus, &Modbus::probeAnswered);
    QSignalSpy replies(&modbus, &Modbus::replyReceived);
    QSignalSpy errors(&modbus, &Modbus::showModbusError);
    QCOMPARE(sim->stop(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, linkWaitMs);

    sim.reset(new Simulator(second));
    QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));
    QVERIFY(other.wait(linkWaitMs));
    QCOMPARE(other.first().at(0).toString(), link);
    QCOMPARE(other.first().at(1).value<uint32_t>(), 0x0012ABCEu);
    QCOMPARE(other.first().at(2).value<uint32_t>(), 0x0012ABCDu);
    const QString said = QStringLiteral("another sensor (00-12-AB-CE) answers on %1; still looking for 00-12-AB-CD").arg(link);
    QCOMPARE(errors.last().first().toString(), QStringLiteral("Modbus Error: ") + said);
    // Several attempts meet it; it is said once.
    QTest::qWait(800);
    QCOMPARE(other.count(), 1);
    QCOMPARE(LogCapture::lines(QStringLiteral("^Modbus: another sensor")), QStringList{QStringLiteral("Modbus: ") + said});
    QCOMPARE(connected.count(), 1);
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(probe.count(), 0);
    QCOMPARE(replies.count(), 0);

    sim.reset(new Simulator(first));
    QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));
    QVERIFY(back.wait(linkWaitMs));
    QCOMPARE(connected.count(), 2);
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(probe.count(), 1);
    QCOMPARE(Modbus::toUInt32(probe.first().first().value<QVector<uint16_t>>().mid(2, 2)), 0x0012ABCDu);
    ReadOutcomes reads(modbus);
    const quint64 request = modbus.requestRead(16, 15);
    QTRY_COMPARE_WITH_TIMEOUT(reads.outcomes.value(request), QStringList{QStringLiteral("answered 15")}, linkWaitMs);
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
    Link modbus;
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
