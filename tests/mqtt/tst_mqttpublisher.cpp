// Publishing records over MQTT: the settings file's [mqtt] group, the record's JSON, and the
// publisher against a real broker (/usr/sbin/mosquitto) started by the test, with a subscriber
// of the test's own on the other side: order, the state and status topics, a broker that goes
// away and comes back, a refused login, TLS, and the bound of the queue.

#include "mqtt/mqttpublisher.h"
#include "mqtt/mqttsettings.h"
#include "mqtt/recordmessage.h"
#include "tests/support/broker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

#include <mosquitto.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

// Tests the MQTT side in two layers: pure functions first (recordJson, readMqttSettings with
// writeMqttSettings, mqttSettingsProblem), checked against fixed expectations from data tables,
// then MqttPublisher end to end against a broker process and a Subscriber from the support header.
// Each publisher test builds its own Broker in a fresh temporary folder on a port from freePort.
// Where a Subscriber is used, the test waits for its subscription before it configures and starts
// the publisher. The helpers below derive every record and setting from a frame number or port, so
// expected payloads are rebuilt with the same calls rather than stored. The two Q_DECLARE_METATYPE
// lines let MeasurementRecord and MqttSettings travel in QTest data columns.
Q_DECLARE_METATYPE(MeasurementRecord)
Q_DECLARE_METATYPE(MqttSettings)

namespace {
// NaN and the two infinities are the values the JSON rows below expect as null, since JSON has no
// token for them.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// The expected topics are this prefix, the serial in eight hex digits, then status, state or
// record, as plant7/0012ABCD/record spells out further down.
const QString prefix = QStringLiteral("plant7");
// The leading zeros matter: topics and the warning text expect all eight digits, 0012ABCD, not
// 12ABCD.
constexpr uint32_t serialNumber = 0x0012ABCD;

// Half-open: range(3, 8) gives 3, 4, 5, 6, 7, and range(n, n) is empty. Compared with
// Subscriber::frames(), it states which frames arrived and in which order.
QVector<uint32_t> range(uint32_t first, uint32_t end)
{
    QVector<uint32_t> numbers;
    for (uint32_t n = first; n < end; ++n)
        numbers << n;
    return numbers;
}

// Every field follows from the frame, so a test can rebuild the exact payload it expects. The time
// steps by 500 ms per frame, so frame 4 is 2 s after frame 0. systemState is 0x0011 for frames 3,
// 7, 11 and so on. nuUc is NaN, written as null, for even frames and 11.5 for odd ones.
MeasurementRecord makeRecord(uint32_t frame)
{
    MeasurementRecord record;
    // Widening to qint64 before multiplying keeps frame * 500 from wrapping in 32-bit unsigned
    // arithmetic, which would happen from frame 8589935 on.
    record.timestamp = QDateTime(QDate(2026, 12, 13), QTime(11, 2, 32, 123)).addMSecs(qint64(frame) * 500);
    record.frameNr = frame;
    record.systemState = frame % 4 == 3 ? 0x0011 : 0;
    record.T = 21.5;
    record.rho = 874.6;
    record.nu = 12.35;
    record.eta = 10.8;
    record.nuUc = frame % 2 == 0 ? notANumber : 11.5;
    return record;
}

// Anonymous plain TCP to the loopback address at the given port. Tests copy this and then set the
// user, password, TLS or host they need.
MqttSettings brokerSettings(int port)
{
    MqttSettings settings;
    settings.enabled = true;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.topicPrefix = prefix;
    return settings;
}

} // namespace

// QtTest runs these slots in declaration order, initTestCase once before the rest. A slot with a
// _data twin runs once per row added there.
class TestMqttPublisher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void recordJson_data();
    void recordJson();
    void readSettings_data();
    void readSettings();
    void settingsWrittenReadBack();
    void settingsProblem_data();
    void settingsProblem();

    void publishesInOrderWithStateAndStatus();
    void brokerRestartLosesAndRepeatsNothing();
    void boundDropsOldestAndKeepsOrder();
    void anotherSensorsTopicsTakeNoOldRecords();
    void refusedLogin_data();
    void refusedLogin();
    void tls_data();
    void tls();

private:
    // Shared by all rows of the settings tests. Each row writes its own file named after its data
    // tag, so rows never read one another's files.
    QTemporaryDir dir;
};

void TestMqttPublisher::initTestCase()
{
    // The record times below are local times in Berlin, where winter and summer differ.
    QCOMPARE(qgetenv("TZ"), QByteArray("Europe/Berlin"));
    // A QTemporaryDir that could not be made is invalid, and every file written under it below
    // would fail.
    QVERIFY(dir.isValid());
    // brokerProgram comes from the support header. Checking it here stops the run once, instead of
    // every broker test failing on its own start.
    QVERIFY2(QFileInfo(brokerProgram).isExecutable(), "mosquitto is missing (Debian package mosquitto)");
    // Must run before any libmosquitto client is created in this process.
    mosquitto_lib_init();
}

void TestMqttPublisher::recordJson_data()
{
    QTest::addColumn<MeasurementRecord>("record");
    QTest::addColumn<QByteArray>("json");

    // The number texts are Python's repr() of the same doubles, which is the shortest text that
    // reads back as the same value.
    MeasurementRecord winter = makeRecord(1234);
    // Set again because makeRecord(1234) has already moved the time by 1234 × 500 ms = 617 s.
    winter.timestamp = QDateTime(QDate(2026, 12, 13), QTime(11, 2, 32, 123));
    // 1234 is even, so makeRecord already gave NaN. Setting it keeps the row from depending on
    // that rule.
    winter.nuUc = notANumber;
    QTest::newRow("winter in Berlin, NaN as null")
        << winter
        << QByteArray(R"({"time":"2026-12-13T11:02:32.123+01:00","frame":1234,"state":0,"T":21.5,)"
                      R"("rho":874.6,"nu":12.35,"eta":10.8,"nuMapped":null})");

    // Built field by field: the largest 32-bit frame, the largest 16-bit state, and doubles at the
    // edges of what shortest-round-trip printing has to handle.
    MeasurementRecord summer;
    summer.timestamp = QDateTime(QDate(2026, 7, 1), QTime(0, 0, 0, 7));
    summer.frameNr = 4294967295u;
    summer.systemState = 65535;
    // -0.1 - 0.2 is not exactly -0.3 in binary. Printing with fewer significant digits would give
    // -0.3 and read back as a different double.
    summer.T = -0.1 - 0.2;
    summer.rho = 1e-7;
    // The largest finite double. It must come out in exponent form and not as null or as an
    // overflow.
    summer.nu = 1.7976931348623157e308;
    summer.eta = infinity;
    summer.nuUc = -infinity;
    QTest::newRow("summer, extreme numbers, infinities as null")
        << summer
        << QByteArray(R"({"time":"2026-07-01T00:00:00.007+02:00","frame":4294967295,"state":65535,)"
                      R"("T":-0.30000000000000004,"rho":1e-07,"nu":1.7976931348623157e+308,"eta":null,)"
                      R"("nuMapped":null})");

    // West of UTC by a time that is not whole hours.
    MeasurementRecord newfoundland;
    // The offset is in seconds: 3 × 3600 + 1800 = 12600 west of UTC. The JSON must keep it as
    // -03:30 rather than convert to local time.
    newfoundland.timestamp = QDateTime(QDate(2026, 1, 2), QTime(23, 59, 59, 999), Qt::OffsetFromUTC, -(3 * 3600 + 1800));
    // frameNr and systemState are left as constructed, and the row expects 0 for both. Whole
    // values print without a decimal point ("0", "100"), while 1e21 takes the exponent form
    // "1e+21".
    newfoundland.T = 0;
    newfoundland.rho = 100;
    newfoundland.nu = 1e21;
    newfoundland.eta = -2.5;
    newfoundland.nuUc = 0.001;
    QTest::newRow("offset -03:30, whole numbers")
        << newfoundland
        << QByteArray(R"({"time":"2026-01-02T23:59:59.999-03:30","frame":0,"state":0,"T":0,"rho":100,)"
                      R"("nu":1e+21,"eta":-2.5,"nuMapped":0.001})");
}

void TestMqttPublisher::recordJson()
{
    QFETCH(MeasurementRecord, record);
    QFETCH(QByteArray, json);

    // Qualified with :: because inside this class the unqualified name would find the test slot of
    // the same name.
    const QByteArray written = ::recordJson(record);
    QCOMPARE(written, json);
    // The parse is a second check: comparing bytes alone would not notice an expected text that is
    // itself not valid JSON.
    QJsonParseError error;
    QJsonDocument::fromJson(written, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

// One row is the body of an [mqtt] group, one field to look at, its value after reading, and a
// problem fragment. Each row with a problem expects the default back, not a clamped value:
// port=65536 gives 1883, not 65535.
void TestMqttPublisher::readSettings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("problem"); // a fragment of the one problem expected; empty for none

    QTest::newRow("no group: defaults") << QByteArray() << "port" << QVariant(1883) << "";
    QTest::newRow("port given") << QByteArray("port=8883") << "port" << QVariant(8883) << "";
    // The full wording is given here, so this row also pins the shape of the message: key=value,
    // then the reason.
    QTest::newRow("port 0") << QByteArray("port=0") << "port" << QVariant(1883) << "port=0: the port 0 is not in 1..65535";
    QTest::newRow("port 65536") << QByteArray("port=65536") << "port" << QVariant(1883) << "not in 1..65535";
    QTest::newRow("port not a number") << QByteArray("port=eighty") << "port" << QVariant(1883) << "not a whole number";
    QTest::newRow("qos 0") << QByteArray("qos=0") << "qos" << QVariant(0) << "";
    // 2 falls back to 1, which is therefore the default, while a given 0 is kept without a
    // problem.
    QTest::newRow("qos 2") << QByteArray("qos=2") << "qos" << QVariant(1) << "the QoS 2 is neither 0 nor 1";
    QTest::newRow("enabled yes") << QByteArray("enabled=yes") << "enabled" << QVariant(true) << "";
    QTest::newRow("enabled maybe") << QByteArray("enabled=maybe") << "enabled" << QVariant(false) << "neither true nor false";
    // The toolkit would take any text but "false" for true.
    QTest::newRow("tls no") << QByteArray("tls=no") << "tls" << QVariant(false) << "";
    QTest::newRow("empty host") << QByteArray("host=") << "host" << QVariant(QStringLiteral("localhost")) << "no host is given";
    QTest::newRow("prefix with #") << QByteArray("topicPrefix=a/#") << "topicPrefix" << QVariant(QStringLiteral("tavo")) << "wildcard";
    QTest::newRow("prefix with +") << QByteArray("topicPrefix=a/+/b") << "topicPrefix" << QVariant(QStringLiteral("tavo")) << "wildcard";
    // The C++ text \\0 writes a backslash and a zero into the file, not a raw NUL byte.
    QTest::newRow("prefix with NUL") << QByteArray("topicPrefix=a\\0b") << "topicPrefix" << QVariant(QStringLiteral("tavo")) << "NUL";
    QTest::newRow("empty prefix") << QByteArray("topicPrefix=") << "topicPrefix" << QVariant(QStringLiteral("tavo")) << "empty";
    QTest::newRow("prefix with levels") << QByteArray("topicPrefix=site/hall 2") << "topicPrefix" << QVariant(QStringLiteral("site/hall 2")) << "";
    // An unquoted comma makes the INI reader hand back a string list rather than a string. The row
    // expects the text whole, comma included.
    QTest::newRow("password with a comma")
        << QByteArray("password=a,b") << "password" << QVariant(QStringLiteral("a,b")) << "";
}

void TestMqttPublisher::readSettings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, problem);

    // A file per row: the toolkit caches a settings file whose time and size did not change.
    const QString fileName = dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".ini"));
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[mqtt]\n" + ini + "\n");
    file.close();
    // Opened after close(), so the reader sees the flushed file.
    QSettings settings(fileName, QSettings::IniFormat);
    QStringList problems;
    const MqttSettings mqtt = readMqttSettings(settings, &problems);

    // Maps each column key to the field read, so one table covers every field. A key missing here
    // fails at the QVERIFY instead of comparing against an invalid QVariant.
    const QHash<QString, QVariant> fields = {
        {QStringLiteral("enabled"), mqtt.enabled},   {QStringLiteral("host"), mqtt.host},
        {QStringLiteral("port"), mqtt.port},         {QStringLiteral("tls"), mqtt.tls},
        {QStringLiteral("password"), mqtt.password}, {QStringLiteral("topicPrefix"), mqtt.topicPrefix},
        {QStringLiteral("qos"), mqtt.qos},
    };
    QVERIFY(fields.contains(key));
    QCOMPARE(fields.value(key), value);
    if (problem.isEmpty()) {
        QCOMPARE(problems, QStringList());
    } else {
        // Exactly one problem: a reader that reported the same bad value twice, or also complained
        // about a valid one, fails here.
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(problem), qPrintable(problems.first()));
    }
}

void TestMqttPublisher::settingsWrittenReadBack()
{
    // Every field differs from its default (port 1883, QoS 1, TLS off), so a field dropped by the
    // writer or reader shows as a mismatch. The texts carry spaces, a slash, a comma, an equals
    // sign and a semicolon.
    MqttSettings written;
    written.enabled = true;
    written.host = QStringLiteral("broker.plant.example");
    written.port = 8883;
    written.tls = true;
    written.caFile = QStringLiteral("/etc/ssl/plant ca.pem");
    written.user = QStringLiteral("line 3");
    written.password = QStringLiteral("s3cret, with = and ;");
    written.topicPrefix = QStringLiteral("site/hall 2");
    written.clientId = QStringLiteral("viscosity-line-3");
    written.qos = 0;
    written.retain = true;
    const QString fileName = dir.filePath(QStringLiteral("written.ini"));
    {
        QSettings settings(fileName, QSettings::IniFormat);
        writeMqttSettings(settings, written);
    }
    QSettings settings(fileName, QSettings::IniFormat);
    QStringList problems;
    const MqttSettings read = readMqttSettings(settings, &problems);
    QCOMPARE(problems, QStringList());
    QCOMPARE(read.enabled, written.enabled);
    QCOMPARE(read.host, written.host);
    QCOMPARE(read.port, written.port);
    QCOMPARE(read.tls, written.tls);
    QCOMPARE(read.caFile, written.caFile);
    QCOMPARE(read.user, written.user);
    QCOMPARE(read.password, written.password);
    QCOMPARE(read.topicPrefix, written.topicPrefix);
    QCOMPARE(read.clientId, written.clientId);
    QCOMPARE(read.qos, written.qos);
    QCOMPARE(read.retain, written.retain);
}

// Unlike the reader's checks, these rows are combinations of fields and file access on the disk.
void TestMqttPublisher::settingsProblem_data()
{
    QTest::addColumn<MqttSettings>("settings");
    QTest::addColumn<QString>("problem"); // a fragment of it; empty for none

    // An empty file, and its row expects no problem. So the check these rows reach asks only
    // whether the file can be read, not what it holds.
    const QString readableCa = dir.filePath(QStringLiteral("ca-for-problem.pem"));
    QFile ca(readableCa);
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.close();

    MqttSettings fine;
    fine.enabled = true;
    QTest::newRow("defaults, enabled") << fine << "";
    // Each group starts from fine, enabled with all else default, and changes one thing, so the
    // problem named comes from that change. The TLS rows build on one another.
    MqttSettings s = fine;
    s.host.clear();
    QTest::newRow("enabled without host") << s << "no broker host";
    s = fine;
    s.tls = true;
    QTest::newRow("TLS without CA file") << s << "no CA file";
    s.caFile = dir.filePath(QStringLiteral("missing.pem"));
    QTest::newRow("TLS with a missing CA file") << s << "missing.pem cannot be read";
    // A folder exists but is not a readable file, so mere existence must not satisfy the check.
    s.caFile = dir.path();
    QTest::newRow("TLS with a folder as CA file") << s << "cannot be read";
    s.caFile = readableCa;
    QTest::newRow("TLS with a readable CA file") << s << "";
    s = fine;
    s.password = QStringLiteral("x");
    QTest::newRow("password without user") << s << "without a user name";
    s = fine;
    s.qos = 2;
    QTest::newRow("QoS 2") << s << "QoS 2";
    s = fine;
    // Values that never went through the reader are caught here too.
    s.port = -1;
    QTest::newRow("port -1") << s << "port -1";
}

void TestMqttPublisher::settingsProblem()
{
    QFETCH(MqttSettings, settings);
    QFETCH(QString, problem);

    // An empty QString means no problem. Otherwise the text must contain the row's fragment.
    const QString found = mqttSettingsProblem(settings);
    if (problem.isEmpty())
        QCOMPARE(found, QString());
    else
        QVERIFY2(found.contains(problem), qPrintable(found));
}

void TestMqttPublisher::publishesInOrderWithStateAndStatus()
{
    QTemporaryDir brokerDir;
    // The subscriber subscribes before the publisher starts. Anything published earlier would not
    // reach a subscriber without a kept session.
    const int port = freePort();
    Broker broker(brokerDir.path());
    broker.addListener(port, {QStringLiteral("allow_anonymous true")});
    QVERIFY(broker.start());
    Subscriber subscriber(prefix, QByteArray(), false);
    QVERIFY(subscriber.start(port));
    QTRY_COMPARE(subscriber.subscribed(), 1);

    MqttPublisher publisher;
    // Spying from before configure() catches the first status change.
    QSignalSpy statusSpy(&publisher, &MqttPublisher::statusChanged);
    publisher.configure(brokerSettings(port), serialNumber);
    QVERIFY(publisher.start());
    QTRY_VERIFY(publisher.isConnected());
    QCOMPARE(publisher.statusText(), QStringLiteral("MQTT: connected to 127.0.0.1:%1").arg(port));
    QCOMPARE(statusSpy.last().at(0).toString(), publisher.statusText());

    // The fourth state changes the text and the fifth changes it back. It also checks non-ASCII
    // text, compared as UTF-8 below.
    const QStringList states = {QStringLiteral("measuring"), QStringLiteral("measuring"),
                                QStringLiteral("measuring"), QStringLiteral("Fehler: Temperatur über 150 °C"),
                                QStringLiteral("measuring")};
    for (int i = 0; i < states.size(); ++i)
        publisher.publishRecord(makeRecord(uint32_t(i)), states.at(i));
    // Stop only after every record counts as published, so the subscriber's count does not depend
    // on how stop() treats records still queued.
    QTRY_COMPARE(publisher.published(), uint64_t(states.size()));
    QCOMPARE(publisher.waiting(), 0);
    publisher.stop();
    QCOMPARE(publisher.statusText(), QStringLiteral("MQTT: off"));

    const QByteArray base = "plant7/0012ABCD/";
    // A state message appears only when the text differs from the one before. Here that means
    // before records 0, 3 and 4, so 1 + 1 + 5 + 2 + 1 = 10 messages in all.
    std::vector<Message> expected = {{base + "status", "online"}, {base + "state", "measuring"}};
    for (int i = 0; i < states.size(); ++i) {
        if (i > 0 && states.at(i) != states.at(i - 1))
            expected.push_back({base + "state", states.at(i).toUtf8()});
        expected.push_back({base + "record", ::recordJson(makeRecord(uint32_t(i)))});
    }
    expected.push_back({base + "status", "offline"});
    // Waits for the count, then compares by index, so order is checked as well as content.
    QTRY_COMPARE(subscriber.received().size(), expected.size());
    const std::vector<Message> received = subscriber.received();
    for (size_t i = 0; i < expected.size(); ++i) {
        QCOMPARE(received[i].topic, expected[i].topic);
        QCOMPARE(received[i].payload, expected[i].payload);
    }
    // The first record's JSON in full, as a reader outside sees it.
    QCOMPARE(received[2].payload,
             QByteArray(R"({"time":"2026-12-13T11:02:32.123+01:00","frame":0,"state":0,"T":21.5,)"
                        R"("rho":874.6,"nu":12.35,"eta":10.8,"nuMapped":null})"));
}

// The broker goes away while records are in flight, stays away for 20 s while two records a
// tenth of a second keep coming, and comes back on the same port. The subscriber's session is
// persistent and the broker keeps it across the restart, so everything published reaches it.
// Records handed to the library but never read by the broker are sent again by the library
// once reconnected; a publisher that also queued them again would publish them twice, and one
// that did neither would lose them.
void TestMqttPublisher::brokerRestartLosesAndRepeatsNothing()
{
    QTemporaryDir brokerDir;
    const int port = freePort();
    Broker broker(brokerDir.path());
    broker.addListener(port, {QStringLiteral("allow_anonymous true")});
    broker.keepSessions();
    // More than the outage brings, for the subscriber's session while it is not yet back.
    broker.addLine(QStringLiteral("max_queued_messages 100000"));
    QVERIFY(broker.start());
    Subscriber subscriber(prefix, "tst-mqtt-restart", true);
    QVERIFY(subscriber.start(port));
    QTRY_COMPARE(subscriber.subscribed(), 1);

    MqttPublisher publisher;
    publisher.configure(brokerSettings(port), serialNumber);
    QVERIFY(publisher.start());
    QTRY_VERIFY(publisher.isConnected());

    uint32_t next = 0;
    QTimer feeder;
    feeder.setInterval(50);
    connect(&feeder, &QTimer::timeout, this, [&] {
        publisher.publishRecord(makeRecord(next), QStringLiteral("measuring"));
        ++next;
    });
    feeder.start();
    // About one second of feeding at 20 records per second.
    QTRY_VERIFY(next >= 20);
    feeder.stop();
    // Before the outage every frame has arrived, in order and without gaps.
    QTRY_COMPARE(subscriber.frames(), range(0, next));
    QTRY_COMPARE(publisher.waiting(), 0);
    // The subscriber's acknowledgement of the last record reaches the broker a moment after the
    // record reached the subscriber; nothing shows when.
    QTest::qWait(300);

    // Frozen, the broker reads nothing more: these records are written to its socket and stay
    // unacknowledged. It then ends without reading them, as SIGTERM interrupts its wait.
    broker.signal(SIGSTOP);
    // The first of the ten frames sent while the broker is frozen.
    const uint32_t inFlightFrom = next;
    for (int i = 0; i < 10; ++i)
        publisher.publishRecord(makeRecord(next++), QStringLiteral("measuring"));
    // A frozen broker can acknowledge none of them, so all ten still count as waiting.
    QCOMPARE(publisher.waiting(), 10);
    // SIGTERM before SIGCONT means the signal is already pending at the moment the broker resumes.
    broker.signal(SIGTERM);
    broker.signal(SIGCONT);
    QVERIFY(broker.waitForFinished());
    // Nearly always the broker ends without reading them. When its wait had just ended as it
    // was frozen, it reads some first and acknowledges them into a socket about to close: the
    // library then rightly sends those again, which QoS 1 allows.
    int recordsRead = 0;
    // Counts, over the whole log, the record PUBLISH lines from the publisher's client, the
    // inFlightFrom records before the freeze included.
    for (const QByteArray &line : broker.log().split('\n')) {
        if (line.contains("Received PUBLISH from tavo-rarivazi-0012ABCD") && line.contains("/record'"))
            ++recordsRead;
    }
    // Records read beyond those sent before the freeze may arrive twice. If inFlightFrom is 22 and
    // the log shows 25 record lines, three repeats are allowed. std::max gives 0 when the log
    // shows no more than 22.
    const int allowedRepeats = std::max(0, recordsRead - int(inFlightFrom));

    // Feeding resumes during the outage, so records pile up in the publisher's queue.
    feeder.start();
    QTRY_VERIFY_WITH_TIMEOUT(publisher.statusText().startsWith(QStringLiteral("MQTT: broker unreachable")), 10000);
    QTest::qWait(20000);
    // While the broker is down, the status carries the count of waiting records.
    QVERIFY2(publisher.statusText().contains(QStringLiteral("records waiting")), qPrintable(publisher.statusText()));
    QVERIFY(broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), 15000);
    // Keeps feeding a second after reconnecting, so live records follow the backlog.
    QTest::qWait(1000);
    feeder.stop();

    // records() counts every arrival, repeats included, hence the allowance on top of next.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.records(), int(next) + allowedRepeats, 20000);
    // A frame is kept only when it is higher than every one before it, which removes later
    // repeats. For example, 21 22 23 22 23 24 gives 21 22 23 24.
    QVector<uint32_t> firstArrivals;
    for (const uint32_t frame : subscriber.frames()) {
        if (firstArrivals.isEmpty() || frame > firstArrivals.last())
            firstArrivals << frame;
    }
    QCOMPARE(firstArrivals, range(0, next));
    QTRY_COMPARE(publisher.waiting(), 0);
    // Counted once per record, although the library sent some of them twice.
    QCOMPARE(publisher.published(), uint64_t(next));
    // 20 s at 20 records per second, plus the ten in flight, must all fit in the queue: nothing
    // may be dropped.
    QCOMPARE(publisher.overflowed(), uint64_t(0));
    // The records in flight were sent again, marked as duplicates, by the library.
    QVERIFY(broker.log().contains("Received PUBLISH from tavo-rarivazi-0012ABCD (d1, q1"));
}

// Nothing listens while eight records come to a queue bound to five: the oldest three are
// dropped and said so; the five kept reach the broker in order once it is there, after their
// state.
void TestMqttPublisher::boundDropsOldestAndKeepsOrder()
{
    QTemporaryDir brokerDir;
    const int port = freePort();
    Broker broker(brokerDir.path());
    broker.addListener(port, {QStringLiteral("allow_anonymous true")});
    broker.keepSessions();
    // The subscriber's session is made first, so that it gets what arrives before it is back.
    QVERIFY(broker.start());
    {
        Subscriber subscriber(prefix, "tst-mqtt-bound", true);
        QVERIFY(subscriber.start(port));
        QTRY_COMPARE(subscriber.subscribed(), 1);
    }
    QVERIFY(broker.terminate());

    MqttPublisher publisher;
    publisher.configure(brokerSettings(port), serialNumber);
    // Set before start, so the bound applies from the first record.
    publisher.setBound(5);
    QVERIFY(publisher.start());
    // Waits for the failed connection, so every record below is queued, none sent.
    QTRY_VERIFY(publisher.statusText().startsWith(QStringLiteral("MQTT: broker unreachable")));
    // Eight records into five places: frames 0, 1 and 2 are dropped and 3 to 7 kept, so
    // overflowed() is 3.
    for (uint32_t frame = 0; frame < 8; ++frame)
        publisher.publishRecord(makeRecord(frame), QStringLiteral("measuring"));
    QCOMPARE(publisher.waiting(), 5);
    QCOMPARE(publisher.overflowed(), uint64_t(3));
    QTRY_VERIFY2(publisher.statusText().endsWith(
                     QStringLiteral("; 5 records waiting; 3 records over the bound of 5 were dropped")),
                 qPrintable(publisher.statusText()));

    QVERIFY(broker.start());
    // Same client name as the first subscriber, so it resumes the kept session.
    Subscriber subscriber(prefix, "tst-mqtt-bound", true);
    QVERIFY(subscriber.start(port));
    QTRY_VERIFY_WITH_TIMEOUT(publisher.isConnected(), 15000);
    QTRY_COMPARE(publisher.published(), uint64_t(5));
    QTRY_COMPARE(subscriber.frames(), range(3, 8));
    std::vector<Message> received = subscriber.received();
    // The state "measuring" first came with frame 0, which was dropped. The state message must
    // still come, and come before the first kept record.
    const auto state = std::find_if(received.begin(), received.end(),
                                    [](const Message &m) { return m.topic.endsWith("/state"); });
    const auto record = std::find_if(received.begin(), received.end(),
                                     [](const Message &m) { return m.topic.endsWith("/record"); });
    QVERIFY(state != received.end());
    QVERIFY(state < record);
    QCOMPARE(state->payload, QByteArray("measuring"));
    QCOMPARE(publisher.waiting(), 0);
    // The drop count stays in the status after the queue has emptied.
    QVERIFY2(publisher.statusText().endsWith(QStringLiteral("; 3 records over the bound of 5 were dropped")),
             qPrintable(publisher.statusText()));
}

void TestMqttPublisher::anotherSensorsTopicsTakeNoOldRecords()
{
    // Nothing listens: the records wait, recorded from the first sensor.
    MqttPublisher publisher;
    // Nothing listens on this port, so all four records stay queued.
    publisher.configure(brokerSettings(freePort()), serialNumber);
    QVERIFY(publisher.start());
    for (uint32_t frame = 0; frame < 4; ++frame)
        publisher.publishRecord(makeRecord(frame), QStringLiteral("measuring"));
    // stop() leaves the queue as it is: all four are still waiting afterwards.
    publisher.stop();
    QCOMPARE(publisher.waiting(), 4);

    // Set before the call that logs. QtTest also fails the test if this warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^MQTT: 4 records of sensor 0012ABCD not published: the topics now belong to sensor 00ABCDEF$")));
    // A new serial moves the topics. The four old records are counted as overflowed rather than
    // published under the new sensor.
    publisher.configure(brokerSettings(freePort()), 0x00ABCDEF);
    QCOMPARE(publisher.waiting(), 0);
    QCOMPARE(publisher.overflowed(), uint64_t(4));
}

void TestMqttPublisher::refusedLogin_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("status");

    // All three refused cases must map to one status text, whatever the broker's reason.
    const QString refused = QStringLiteral("MQTT: not authorised (user name or password refused)");
    QTest::newRow("wrong password") << "line3" << "wrong" << refused;
    QTest::newRow("unknown user") << "line4" << "s3cret" << refused;
    QTest::newRow("no user while the broker wants one") << "" << "" << refused;
    QTest::newRow("right password") << "line3" << "s3cret" << "MQTT: connected to";
}

void TestMqttPublisher::refusedLogin()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, status);

    QTemporaryDir brokerDir;
    const int port = freePort();
    Broker broker(brokerDir.path());
    const QString passwordFile = broker.path(QStringLiteral("passwords"));
    // -c creates the file and -b takes the password from the command line, so nothing prompts.
    QVERIFY(runTool(QStringLiteral("mosquitto_passwd"),
                {QStringLiteral("-b"), QStringLiteral("-c"), passwordFile, QStringLiteral("line3"), QStringLiteral("s3cret")}));
    broker.addListener(port, {QStringLiteral("allow_anonymous false"), QStringLiteral("password_file ") + passwordFile});
    QVERIFY(broker.start());

    MqttSettings settings = brokerSettings(port);
    settings.user = user;
    settings.password = password;
    MqttPublisher publisher;
    publisher.configure(settings, serialNumber);
    QVERIFY(publisher.start());
    // Published before the outcome is known, so the record is queued either way.
    publisher.publishRecord(makeRecord(1), QStringLiteral("measuring"));
    QTRY_VERIFY2(publisher.statusText().startsWith(status), qPrintable(publisher.statusText()));
    // A refused login must keep the record waiting, not drop it.
    if (publisher.isConnected())
        QTRY_COMPARE(publisher.published(), uint64_t(1));
    else
        QCOMPARE(publisher.waiting(), 1);
}

void TestMqttPublisher::tls_data()
{
    QTest::addColumn<bool>("rightCa");
    QTest::addColumn<QString>("status");

    QTest::newRow("broker signed by the CA given") << true << "MQTT: connected to localhost:";
    QTest::newRow("broker signed by another CA") << false << "MQTT: TLS failed: certificate verify failed";
}

// A CA and a server certificate for "localhost" made here with the openssl tool, and a second CA
// that signed nothing of the broker's.
void TestMqttPublisher::tls()
{
    QFETCH(bool, rightCa);
    QFETCH(QString, status);

    QTemporaryDir brokerDir;
    Broker broker(brokerDir.path());
    const auto file = [&](const char *name) { return broker.path(QString::fromLatin1(name)); };
    const QString openssl = QStringLiteral("openssl");
    // -nodes leaves the keys unencrypted, so the broker reads them without a passphrase.
    const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // Two self-signed CAs, each valid for two days. Only "ca" signs the server below.
    for (const char *ca : {"ca", "other-ca"}) {
        QVERIFY(runTool(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                                 + QStringList{QStringLiteral("-keyout"), file(ca) + QStringLiteral(".key"),
                                               QStringLiteral("-out"), file(ca) + QStringLiteral(".crt"),
                                               QStringLiteral("-days"), QStringLiteral("2"),
                                               QStringLiteral("-subj"), QStringLiteral("/CN=Test CA ") + QLatin1String(ca)}));
    }
    QVERIFY(runTool(openssl, QStringList{QStringLiteral("req")} + ecKey
                             + QStringList{QStringLiteral("-keyout"), file("server.key"), QStringLiteral("-out"),
                                           file("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")}));
    QFile extensions(file("server.ext"));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    // The subjectAltName names both localhost and the loopback address. Certificate checks match
    // these names, not only the common name.
    extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    extensions.close();
    QVERIFY(runTool(openssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), file("server.csr"),
                          QStringLiteral("-CA"), file("ca.crt"), QStringLiteral("-CAkey"), file("ca.key"),
                          QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), file("server.crt"),
                          QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), file("server.ext")}));

    // The subscriber listens on a plain port of the same broker.
    const int plainPort = freePort();
    // Neither port is bound until the broker starts, so two calls can give the same number. The
    // loop draws again until they differ.
    int tlsPort = freePort();
    while (tlsPort == plainPort)
        tlsPort = freePort();
    broker.addListener(plainPort);
    broker.addListener(tlsPort, {QStringLiteral("cafile ") + file("ca.crt"), QStringLiteral("certfile ") + file("server.crt"),
                                 QStringLiteral("keyfile ") + file("server.key")});
    // A line for the whole broker, so both the plain and the TLS listener accept clients without a
    // user.
    broker.addLine(QStringLiteral("allow_anonymous true"));
    QVERIFY(broker.start());
    Subscriber subscriber(prefix, QByteArray(), false);
    QVERIFY(subscriber.start(plainPort));
    QTRY_COMPARE(subscriber.subscribed(), 1);

    MqttSettings settings = brokerSettings(tlsPort);
    // The status row expects this name, and the certificate's subjectAltName lists it.
    settings.host = QStringLiteral("localhost");
    settings.tls = true;
    settings.caFile = rightCa ? file("ca.crt") : file("other-ca.crt");
    MqttPublisher publisher;
    publisher.configure(settings, serialNumber);
    QVERIFY(publisher.start());
    for (uint32_t frame = 0; frame < 3; ++frame)
        publisher.publishRecord(makeRecord(frame), QStringLiteral("measuring"));
    QTRY_VERIFY2(publisher.statusText().startsWith(status), qPrintable(publisher.statusText()));
    if (rightCa) {
        QTRY_COMPARE(subscriber.frames(), range(0, 3));
    } else {
        // A failed handshake keeps all three records queued, and none reaches the subscriber.
        QCOMPARE(publisher.waiting(), 3);
        QCOMPARE(subscriber.records(), 0);
    }
}

// A QCoreApplication without a GUI, enough for the event loop that QTRY_*, qWait and QTimer rely
// on.
QTEST_GUILESS_MAIN(TestMqttPublisher)
#include "tst_mqttpublisher.moc"
