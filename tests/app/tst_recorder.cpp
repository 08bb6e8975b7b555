// The recorder without a screen, as a plant PC's service runs it: the real executable with
// "--record" against the simulated sensor, a real MQTT broker with a subscriber, SIGTERM at the
// end; its CSV file read back as the window imports it.

#include "data/csvformat.h"
#include "data/csvreader.h"
#include "data/measurementdata.h"
#include "tests/support/broker.h"
#include "tests/support/simulator.h"

#include <QtTest>

#include <memory>

namespace {

const QString prefix = QStringLiteral("plant");

QByteArray readAll(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &fileName, const QByteArray &bytes)
{
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Record lines of a CSV file: those that are neither comments nor the column line.
int recordLines(const QByteArray &csv)
{
    int lines = 0;
    for (const QByteArray &line : csv.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#') && !line.startsWith("date/time"))
            ++lines;
    }
    return lines;
}

// "TAVO-Rarivazi --record" in a folder, with stderr kept for the checks.
class RecorderProcess
{
public:
    RecorderProcess(const QString &folder, const QStringList &arguments)
    {
        process.setWorkingDirectory(folder);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(TAVO_EXECUTABLE), QStringList{QStringLiteral("--record")} + arguments);
    }
    ~RecorderProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // SIGTERM, as systemd stops the service; the exit code, or -1 when it did not end in time.
    int terminate()
    {
        process.terminate();
        return finish();
    }
    int finish()
    {
        if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }
    QString log()
    {
        logText += QString::fromLocal8Bit(process.readAllStandardError());
        return logText;
    }

private:
    QProcess process;
    QString logText;
};

// The frame numbers of a CSV file's records, in file order; empty when it does not read whole.
QVector<uint32_t> fileFrames(const QString &fileName, QString *problem)
{
    MeasurementData store;
    CsvReader::ImportReport report;
    if (!CsvReader(store).read(fileName, CsvReader::UnendedLastLine::Read, &report)) {
        *problem = report.failure;
        return {};
    }
    if (report.droppedLines != 0)
        *problem = QStringLiteral("%1 lines dropped").arg(report.droppedLines);
    return QVector<uint32_t>(store.frameNr.begin(), store.frameNr.end());
}

// The measurements the simulated sensor's reply log says went out intact, each once, in order:
// its lines are the first register and the values, and a measurement block starts at 16 with the
// frame number's two words.
QVector<uint32_t> servedFrames(const QString &replyLog)
{
    QVector<uint32_t> frames;
    for (const QByteArray &line : readAll(replyLog).split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 3 || words.at(0) != "16")
            continue;
        const uint32_t frame = words.at(1).toUInt() << 16 | words.at(2).toUInt();
        if (frames.isEmpty() || frames.constLast() != frame)
            frames << frame;
    }
    return frames;
}

} // namespace

class tst_Recorder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordsPublishesAndResumesAfterUnplug();
    void refusesWhatItCannotUse_data();
    void refusesWhatItCannotUse();
    void appendsToItsFile_data();
    void appendsToItsFile();
    void keepsAJournal();
    void neverGivesUp_data();
    void neverGivesUp();
    void fullDiskLosesNothing();
    void killedAndRestartedRepeatsNothing();
    void brokerOutageSaidOnce();

private:
    QTemporaryDir dir;
};

void tst_Recorder::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY2(QFileInfo(brokerProgram).isExecutable(), "mosquitto is missing (Debian package mosquitto)");
    mosquitto_lib_init();
}

void tst_Recorder::recordsPublishesAndResumesAfterUnplug()
{
    const QString folder = dir.filePath(QStringLiteral("session"));
    QVERIFY(QDir().mkpath(folder));
    const QString sensor = folder + QStringLiteral("/sensor");
    const QString csv = folder + QStringLiteral("/records.csv");

    const int port = freePort();
    Broker broker(folder);
    broker.addListener(port, {QStringLiteral("allow_anonymous true")});
    QVERIFY(broker.start());
    Subscriber subscriber(prefix, QByteArray(), false);
    QVERIFY(subscriber.start(port));
    QTRY_COMPARE(subscriber.subscribed(), 1);
    QVERIFY(writeFile(folder + QStringLiteral("/gui_settings.ini"),
                      QStringLiteral("[mqtt]\nenabled=true\nhost=127.0.0.1\nport=%1\ntopicPrefix=%2\nqos=1\n")
                          .arg(port)
                          .arg(prefix)
                          .toUtf8()));

    QElapsedTimer session;
    session.start();
    auto simulator = std::make_unique<Simulator>(QStringList{QStringLiteral("--link"), sensor});
    QVERIFY2(!simulator->portName().isEmpty(), qPrintable(simulator->errorText()));
    RecorderProcess recorder(folder, {QStringLiteral("--port"), sensor, QStringLiteral("--csv"), csv});
    QTRY_VERIFY_WITH_TIMEOUT(recordLines(readAll(csv)) >= 8, 15000);

    // Unplugged for three seconds, then back: the recorder finds the sensor again by itself.
    QCOMPARE(simulator->stop(), 0);
    const int beforeUnplug = recordLines(readAll(csv));
    QTest::qWait(3000);
    simulator = std::make_unique<Simulator>(QStringList{QStringLiteral("--link"), sensor});
    QVERIFY2(!simulator->portName().isEmpty(), qPrintable(simulator->errorText()));
    QTRY_VERIFY_WITH_TIMEOUT(recordLines(readAll(csv)) >= beforeUnplug + 4, 15000);
    QTest::qWait(int(std::max<qint64>(0, 30000 - session.elapsed())));

    QCOMPARE(recorder.terminate(), 0);
    const QString log = recorder.log();
    QVERIFY2(log.contains(QLatin1String("line lost")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("the sensor is back after a gap of")), qPrintable(log));

    // The file reads back whole, every line a record, its last line ended.
    const QByteArray bytes = readAll(csv);
    QVERIFY(bytes.endsWith('\n'));
    MeasurementData store;
    CsvReader::ImportReport report;
    QVERIFY2(CsvReader(store).read(csv, CsvReader::UnendedLastLine::Read, &report), qPrintable(report.failure));
    QCOMPARE(report.droppedLines, int64_t(0));
    QCOMPARE(store.timestamps.size(), recordLines(bytes));
    QVERIFY2(log.contains(QStringLiteral("stopped after %1 records").arg(store.timestamps.size())), qPrintable(log));
    // A gap where the sensor was away, and records on both sides of it.
    int gaps = 0;
    for (int i = 1; i < store.timestamps.size(); ++i) {
        if (store.timestamps.at(i - 1).msecsTo(store.timestamps.at(i)) > 2500)
            ++gaps;
    }
    QCOMPARE(gaps, 1);

    // The broker got every record, in order, as the file holds them, and the status at both ends.
    QTRY_COMPARE_WITH_TIMEOUT(subscriber.records(), store.timestamps.size(), 10000);
    QVector<uint32_t> fileFrames;
    for (const uint32_t frame : qAsConst(store.frameNr))
        fileFrames << frame;
    QCOMPARE(subscriber.frames(), fileFrames);
    QStringList statuses;
    QString firstTime;
    for (const Message &message : subscriber.received()) {
        // A repeated status (the recorder's own "offline", then its will) says nothing new.
        if (message.topic.endsWith("/status")
            && (statuses.isEmpty() || statuses.constLast() != QString::fromUtf8(message.payload)))
            statuses << QString::fromUtf8(message.payload);
        if (message.topic.endsWith("/record") && firstTime.isEmpty())
            firstTime = QJsonDocument::fromJson(message.payload).object().value(QLatin1String("time")).toString();
    }
    QCOMPARE(statuses, (QStringList{QStringLiteral("online"), QStringLiteral("offline")}));
    QCOMPARE(QDateTime::fromString(firstTime, Qt::ISODateWithMs), store.timestamps.constFirst());
    QVERIFY2(firstTime.startsWith(store.timestamps.constFirst().toString(csvTimestampFormat)), qPrintable(firstTime));
}

void tst_Recorder::refusesWhatItCannotUse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString port = QStringLiteral("/dev/null");
    QTest::newRow("no port") << QStringList() << "--port is required";
    QTest::newRow("baud rate") << QStringList{QStringLiteral("--port"), port, QStringLiteral("--baud"), QStringLiteral("7")}
                               << "--baud: '7' is not one of";
    QTest::newRow("parity") << QStringList{QStringLiteral("--port"), port, QStringLiteral("--parity"), QStringLiteral("mark")}
                            << "--parity: 'mark' is not none, even or odd";
    QTest::newRow("stop bits") << QStringList{QStringLiteral("--port"), port, QStringLiteral("--stop-bits"), QStringLiteral("3")}
                               << "--stop-bits: '3' is not 1 or 2";
    QTest::newRow("address") << QStringList{QStringLiteral("--port"), port, QStringLiteral("--address"), QStringLiteral("248")}
                             << "--address: '248' is not a number from 1 to 247";
    QTest::newRow("file and journal")
        << QStringList{QStringLiteral("--port"), port, QStringLiteral("--csv"), QStringLiteral("a.csv"),
                       QStringLiteral("--journal"), QStringLiteral("j")}
        << "--csv and --journal: give one of them";
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--port"), port, QStringLiteral("--fast")}
                                    << "Unknown option 'fast'";
}

void tst_Recorder::refusesWhatItCannotUse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    RecorderProcess recorder(dir.path(), arguments);
    QCOMPARE(recorder.finish(), 2);
    QVERIFY2(recorder.log().contains(message), qPrintable(recorder.log()));
}

void tst_Recorder::appendsToItsFile_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("keptPart");

    const QByteArray header = csvHeader(QStringLiteral("TAVO-Rarivazi"), QStringLiteral("Brenquist"));
    const QByteArray line = "2026-12-13T09:00:00.000;7;11.27;9.35;829.4;79.50;0x0000;11.30\n";
    QTest::newRow("new file") << QByteArray() << 0 << QByteArray();
    QTest::newRow("after a whole line") << header + line << 0 << header + line;
    // Cut by a power failure: the part of the line goes, the whole lines stay.
    QTest::newRow("after a cut line") << header + line + "2026-12-13T09:00:00.500;8;11.2" << 0 << header + line;
    QTest::newRow("not a file of ours") << QByteArray("name,value\nx,1\n") << 1 << QByteArray("name,value\nx,1\n");
}

void tst_Recorder::appendsToItsFile()
{
    QFETCH(QByteArray, before);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, keptPart);

    const QString folder = dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(QDir().mkpath(folder));
    const QString sensor = folder + QStringLiteral("/sensor");
    const QString csv = folder + QStringLiteral("/records.csv");
    if (!before.isEmpty())
        QVERIFY(writeFile(csv, before));
    Simulator simulator({QStringLiteral("--link"), sensor});
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));

    RecorderProcess recorder(folder, {QStringLiteral("--port"), sensor, QStringLiteral("--csv"), csv});
    if (exitCode != 0) {
        QCOMPARE(recorder.finish(), exitCode);
        QVERIFY2(recorder.log().contains(QLatin1String("is not a CSV file of this application")), qPrintable(recorder.log()));
        QCOMPARE(readAll(csv), before);
        return;
    }
    const int linesBefore = recordLines(keptPart);
    QTRY_VERIFY_WITH_TIMEOUT(recordLines(readAll(csv)) >= linesBefore + 2, 15000);
    QCOMPARE(recorder.terminate(), 0);
    const QByteArray after = readAll(csv);
    if (keptPart.isEmpty())
        QVERIFY(after.startsWith(csvHeader(QStringLiteral("TAVO-Rarivazi"), QStringLiteral("Brenquist"))));
    else
        QVERIFY(after.startsWith(keptPart));
    MeasurementData store;
    CsvReader::ImportReport report;
    QVERIFY2(CsvReader(store).read(csv, CsvReader::UnendedLastLine::Read, &report), qPrintable(report.failure));
    QCOMPARE(report.droppedLines, int64_t(0));
    QCOMPARE(store.timestamps.size(), recordLines(after));
}

void tst_Recorder::keepsAJournal()
{
    // Without --csv, a journal in the folder given, as the window keeps one.
    const QString folder = dir.filePath(QStringLiteral("journal-run"));
    QVERIFY(QDir().mkpath(folder));
    const QString sensor = folder + QStringLiteral("/sensor");
    const QString journal = folder + QStringLiteral("/records");
    Simulator simulator({QStringLiteral("--link"), sensor});
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));

    RecorderProcess recorder(folder, {QStringLiteral("--port"), sensor, QStringLiteral("--journal"), journal});
    const auto journalFiles = [&] { return QDir(journal).entryList({QStringLiteral("journal-*.csv")}, QDir::Files); };
    QTRY_VERIFY_WITH_TIMEOUT(journalFiles().size() == 1 && recordLines(readAll(journal + QLatin1Char('/') + journalFiles().constFirst())) >= 3, 15000);
    QCOMPARE(recorder.terminate(), 0);

    const QString file = journal + QLatin1Char('/') + journalFiles().constFirst();
    MeasurementData store;
    CsvReader::ImportReport report;
    QVERIFY2(CsvReader(store).read(file, CsvReader::UnendedLastLine::Ignored, &report), qPrintable(report.failure));
    QCOMPARE(report.droppedLines, int64_t(0));
    QVERIFY2(recorder.log().contains(QStringLiteral("stopped after %1 records").arg(store.timestamps.size())),
             qPrintable(recorder.log()));
}

void tst_Recorder::neverGivesUp_data()
{
    QTest::addColumn<bool>("portLate");
    QTest::addColumn<bool>("anotherSensor");
    // A service started before its USB adapter enumerated: the port is not there at all.
    QTest::newRow("port appears after the start") << true << false;
    // The sensor away, another one on its port meanwhile, then the first one back.
    QTest::newRow("another sensor while the first is away") << false << true;
}

void tst_Recorder::neverGivesUp()
{
    QFETCH(bool, portLate);
    QFETCH(bool, anotherSensor);
    const QString folder = dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    QVERIFY(QDir().mkpath(folder));
    const QString sensor = folder + QStringLiteral("/sensor");
    const QString csv = folder + QStringLiteral("/records.csv");
    const QStringList first{QStringLiteral("--link"), sensor};

    std::unique_ptr<Simulator> simulator;
    if (!portLate)
        simulator = std::make_unique<Simulator>(first);
    RecorderProcess recorder(folder, {QStringLiteral("--port"), sensor, QStringLiteral("--csv"), csv});
    if (portLate) {
        QTRY_VERIFY_WITH_TIMEOUT(recorder.log().contains(QLatin1String("looking for")), 15000);
        QTest::qWait(3000);
        simulator = std::make_unique<Simulator>(first);
    }
    QVERIFY2(!simulator->portName().isEmpty(), qPrintable(simulator->errorText()));
    QTRY_VERIFY_WITH_TIMEOUT(recordLines(readAll(csv)) >= 3, 20000);

    if (anotherSensor) {
        QCOMPARE(simulator->stop(), 0);
        simulator = std::make_unique<Simulator>(first + QStringList{QStringLiteral("--serial"), QStringLiteral("0x0012ABCE")});
        QVERIFY2(!simulator->portName().isEmpty(), qPrintable(simulator->errorText()));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.log().contains(QLatin1String("another sensor (00-12-AB-CE) answers on")), 30000);
        QVERIFY2(recorder.log().contains(QLatin1String("still looking for 00-12-AB-CD")), qPrintable(recorder.log()));
        const int beforeFirstBack = recordLines(readAll(csv));
        QCOMPARE(simulator->stop(), 0);
        // The other sensor's measurements went nowhere.
        QCOMPARE(recordLines(readAll(csv)), beforeFirstBack);
        simulator = std::make_unique<Simulator>(first);
        QVERIFY2(!simulator->portName().isEmpty(), qPrintable(simulator->errorText()));
        QTRY_VERIFY_WITH_TIMEOUT(recordLines(readAll(csv)) >= beforeFirstBack + 3, 20000);
        QVERIFY2(recorder.log().contains(QLatin1String("the sensor is back after a gap of")), qPrintable(recorder.log()));
    }

    QCOMPARE(recorder.terminate(), 0);
    QString problem;
    const QVector<uint32_t> frames = fileFrames(csv, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY2(recorder.log().contains(QStringLiteral("stopped after %1 records").arg(frames.size())), qPrintable(recorder.log()));
}

void tst_Recorder::fullDiskLosesNothing()
{
    // The file system the records go to is full for a while: the records wait, the reason is
    // said, and once there is room they are all written, in order, with no cut line.
    const QString folder = dir.filePath(QStringLiteral("full-disk"));
    const QString mountPoint = folder + QStringLiteral("/small");
    QVERIFY(QDir().mkpath(mountPoint));
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=256k"), QStringLiteral("tmpfs"), mountPoint});
    if (!mount.waitForFinished() || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        QSKIP("cannot mount a small file system here");
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });

    // A file of earlier records that leaves about 150 bytes of its last 4 KiB page: a tmpfs
    // gives space by the page, and once a filler has the rest, two records fill the file's page.
    const QString csv = mountPoint + QStringLiteral("/records.csv");
    const QByteArray earlier = "2024-03-05T14:07:09.125;999999;12.35;10.80;874.6;-2.50;0x0000;nan\n";
    QByteArray before = csvHeader(QStringLiteral("TAVO-Rarivazi"), QStringLiteral("Brenquist"));
    int earlierRecords = 0;
    while (before.size() % 4096 < 4096 - 150 - earlier.size()) {
        before += earlier;
        ++earlierRecords;
    }
    QVERIFY(writeFile(csv, before));
    const QString filler = mountPoint + QStringLiteral("/filler");
    {
        QFile file(filler);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (file.write(block) == block.size()) {
        }
    }

    const QString sensor = folder + QStringLiteral("/sensor");
    const QString replyLog = folder + QStringLiteral("/replies.log");
    Simulator simulator({QStringLiteral("--link"), sensor, QStringLiteral("--reply-log"), replyLog});
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));
    RecorderProcess recorder(folder, {QStringLiteral("--port"), sensor, QStringLiteral("--csv"), csv});
    QTRY_VERIFY_WITH_TIMEOUT(recorder.log().contains(QLatin1String("No space left on device")), 30000);
    QTest::qWait(4000);
    QVERIFY(QFile::remove(filler));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.log().contains(QLatin1String("takes records again")), 30000);

    // The sensor goes first, so that every measurement it sent has reached the recorder.
    QCOMPARE(simulator.stop(), 0);
    QTest::qWait(1000);
    QCOMPARE(recorder.terminate(), 0);
    const QByteArray bytes = readAll(csv);
    QVERIFY(bytes.startsWith(before));
    QVERIFY(bytes.endsWith('\n'));
    QString problem;
    const QVector<uint32_t> frames = fileFrames(csv, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The reply on its way when the sensor went may be lost with the line: the last one only.
    QVector<uint32_t> served = servedFrames(replyLog);
    if (served.size() == frames.size() - earlierRecords + 1)
        served.removeLast();
    QCOMPARE(frames.mid(earlierRecords), served);
    QVERIFY2(recorder.log().contains(QStringLiteral("stopped after %1 records").arg(frames.size() - earlierRecords)),
             qPrintable(recorder.log()));
    QVERIFY2(!recorder.log().contains(QLatin1String("Unknown error")), qPrintable(recorder.log()));
}

void tst_Recorder::killedAndRestartedRepeatsNothing()
{
    // Killed without a word (a power cut of the process, so to speak) and started again at once,
    // several times: every measurement once, in order, and no line cut in the file.
    const QString folder = dir.filePath(QStringLiteral("killed"));
    QVERIFY(QDir().mkpath(folder));
    const QString sensor = folder + QStringLiteral("/sensor");
    const QString csv = folder + QStringLiteral("/records.csv");
    Simulator simulator({QStringLiteral("--link"), sensor});
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));
    const QStringList arguments{QStringLiteral("--port"), sensor, QStringLiteral("--csv"), csv};
    for (int run = 0; run < 3; ++run) {
        RecorderProcess recorder(folder, arguments);
        const int before = recordLines(readAll(csv));
        QTRY_VERIFY_WITH_TIMEOUT(recordLines(readAll(csv)) >= before + 2, 20000);
        // The destructor kills it.
    }
    RecorderProcess last(folder, arguments);
    const int before = recordLines(readAll(csv));
    QTRY_VERIFY_WITH_TIMEOUT(recordLines(readAll(csv)) >= before + 2, 20000);
    QCOMPARE(last.terminate(), 0);

    QString problem;
    const QVector<uint32_t> frames = fileFrames(csv, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    for (int i = 1; i < frames.size(); ++i)
        QVERIFY2(frames.at(i) > frames.at(i - 1), qPrintable(QStringLiteral("frame %1 after frame %2").arg(frames.at(i)).arg(frames.at(i - 1))));
}

void tst_Recorder::brokerOutageSaidOnce()
{
    // The broker is not there for the first seconds: the log says so once, not once per record
    // that waits, and once more when the records that waited go out.
    const QString folder = dir.filePath(QStringLiteral("broker-away"));
    QVERIFY(QDir().mkpath(folder));
    const QString sensor = folder + QStringLiteral("/sensor");
    const int port = freePort();
    QVERIFY(writeFile(folder + QStringLiteral("/gui_settings.ini"),
                      QStringLiteral("[mqtt]\nenabled=true\nhost=127.0.0.1\nport=%1\ntopicPrefix=%2\nqos=1\n")
                          .arg(port)
                          .arg(prefix)
                          .toUtf8()));
    Simulator simulator({QStringLiteral("--link"), sensor});
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));
    const QString csv = folder + QStringLiteral("/records.csv");
    RecorderProcess recorder(folder, {QStringLiteral("--port"), sensor, QStringLiteral("--csv"), csv});
    QTRY_VERIFY_WITH_TIMEOUT(recorder.log().contains(QLatin1String("MQTT: broker unreachable")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(recordLines(readAll(csv)) >= 6, 20000);

    Broker broker(folder);
    broker.addListener(port, {QStringLiteral("allow_anonymous true")});
    QVERIFY(broker.start());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.log().contains(QStringLiteral("MQTT: connected to 127.0.0.1:%1").arg(port)), 30000);
    QCOMPARE(recorder.terminate(), 0);
    const QString log = recorder.log();
    QCOMPARE(log.count(QLatin1String("MQTT: broker unreachable")), 1);
    QVERIFY2(log.count(QLatin1String("MQTT: connected to")) == 1, qPrintable(log));
}

QTEST_GUILESS_MAIN(tst_Recorder)
#include "tst_recorder.moc"
