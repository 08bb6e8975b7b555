#include "app/recorder.h"

#include "base/globals.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"
#include "modbus/registermap.h"
#include "settings/devicesettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSettings>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// As the journal: a power cut loses at most the last two seconds.
constexpr int syncIntervalMs = 2000;
// How long the end waits for the broker to acknowledge what is still in flight.
constexpr int publishGraceMs = 3000;

const uint32_t baudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Each line: the time in the files' format, then the message.
void logToStandardError(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const char *level = "";
    switch (type) {
    case QtWarningMsg:
        level = "warning: ";
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        level = "error: ";
        break;
    case QtDebugMsg:
    case QtInfoMsg:
        break;
    }
    const QByteArray line = QDateTime::currentDateTime().toString(csvTimestampFormat).toLatin1() + ' '
                            + level + message.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    if (type == QtFatalMsg)
        std::abort();
}

// SIGTERM and SIGINT reach the event loop through this pair: a signal handler may only write.
int stopPipe[2] = {-1, -1};

void requestStop(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

} // namespace

std::optional<Recorder::Options> Recorder::parse(const QStringList &arguments, QString *error,
                                                 QString *help)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Records the sensor without a window: polls it twice a second, keeps every record in a "
        "CSV file or a journal folder and publishes them to an MQTT broker when the settings "
        "file's [mqtt] group says so. SIGTERM or SIGINT end it with everything on the disk."));
    const QCommandLineOption record(QStringLiteral("record"), QStringLiteral("Record without a window."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("The serial port, such as /dev/ttyUSB0 (required)."),
                                  QStringLiteral("device"));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("The baud rate, 1200 to 115200 (default 19200)."),
                                  QStringLiteral("rate"), QStringLiteral("19200"));
    const QCommandLineOption parity(QStringLiteral("parity"),
                                    QStringLiteral("none, even or odd (default none)."),
                                    QStringLiteral("parity"), QStringLiteral("none"));
    const QCommandLineOption stopBits(QStringLiteral("stop-bits"), QStringLiteral("1 or 2 (default 1)."),
                                      QStringLiteral("bits"), QStringLiteral("1"));
    const QCommandLineOption address(QStringLiteral("address"),
                                     QStringLiteral("The sensor's address, 1 to 247 (default 1)."),
                                     QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption csvFile(QStringLiteral("csv"),
                                     QStringLiteral("Append the records to this CSV file (created "
                                                    "with its header when missing)."),
                                     QStringLiteral("file"));
    const QCommandLineOption journalFolder(QStringLiteral("journal"),
                                           QStringLiteral("Keep the records in a journal in this "
                                                          "folder (default: ./journal)."),
                                           QStringLiteral("folder"));
    const QCommandLineOption settingsFile(QStringLiteral("settings"),
                                          QStringLiteral("The settings file, for [mqtt] and the "
                                                         "files' header (default: ./gui_settings.ini)."),
                                          QStringLiteral("file"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this text."));
    parser.addOptions({record, port, baud, parity, stopBits, address, csvFile, journalFolder,
                       settingsFile, helpOption});

    const auto fail = [error](const QString &text) {
        *error = text;
        return std::nullopt;
    };
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (parser.isSet(helpOption)) {
        *help = parser.helpText();
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));

    Options options;
    options.port = parser.value(port);
    if (options.port.isEmpty())
        return fail(QStringLiteral("--port is required"));

    bool ok = false;
    const uint rate = parser.value(baud).toUInt(&ok);
    if (!ok || std::find(std::begin(baudRates), std::end(baudRates), rate) == std::end(baudRates))
        return fail(QStringLiteral("--baud: '%1' is not one of 1200, 2400, 4800, 9600, 19200, 38400, "
                                   "57600, 115200").arg(parser.value(baud)));
    options.baudrate = rate;

    const QStringList parities{QStringLiteral("none"), QStringLiteral("even"), QStringLiteral("odd")};
    const int parityIndex = int(parities.indexOf(parser.value(parity)));
    if (parityIndex < 0)
        return fail(QStringLiteral("--parity: '%1' is not none, even or odd").arg(parser.value(parity)));
    const QString bits = parser.value(stopBits);
    if (bits != QLatin1String("1") && bits != QLatin1String("2"))
        return fail(QStringLiteral("--stop-bits: '%1' is not 1 or 2").arg(bits));
    // The mode register's order: none/1, none/2, even/1, even/2, odd/1, odd/2.
    options.mode = uint8_t(parityIndex * 2 + (bits == QLatin1String("2") ? 1 : 0));

    const uint n = parser.value(address).toUInt(&ok);
    if (!ok || n < 1 || n > 247)
        return fail(QStringLiteral("--address: '%1' is not a number from 1 to 247").arg(parser.value(address)));
    options.address = uint8_t(n);

    if (parser.isSet(csvFile) && parser.isSet(journalFolder))
        return fail(QStringLiteral("--csv and --journal: give one of them"));
    options.csvFile = parser.value(csvFile);
    options.journalFolder = parser.isSet(journalFolder) ? parser.value(journalFolder)
                                                        : RecordingJournal::defaultFolder();
    options.settingsFile = parser.isSet(settingsFile) ? parser.value(settingsFile) : settingsFileName;
    return options;
}

Recorder::Recorder(const Options &options, QObject *parent)
    : QObject(parent)
    , options(options)
    , intake(measurementData, QStringLiteral("Recorder"))
{
    pollTimer.setInterval(MeasurementIntake::pollIntervalMs);
    connect(&pollTimer, &QTimer::timeout, this, &Recorder::poll);
    syncTimer.setInterval(syncIntervalMs);
    connect(&syncTimer, &QTimer::timeout, this, &Recorder::syncCsv);

    connect(&link, &Modbus::deviceConnected, this, [this] {
        connected = true;
        awaitingProbe = true;
    });
    connect(&link, &Modbus::deviceDisconnected, this, [this] {
        connected = false;
        awaitingProbe = false;
    });
    connect(&link, &Modbus::replyReceived, this, &Recorder::replyReceived);
    // The link clears its last error with an empty text, for the window's status bar.
    connect(&link, &Modbus::showModbusError, this, [](const QString &text) {
        if (!text.isEmpty())
            qWarning().noquote() << text;
    });
    connect(&link, &Modbus::connectionLost, this, [](const QDateTime &, const QString &reason) {
        qWarning().noquote() << QStringLiteral("Recorder: line lost (%1); looking for the sensor").arg(reason);
    });
    connect(&link, &Modbus::connectionRestored, this, [](const QDateTime &lostAt, const QDateTime &backAt) {
        qInfo().noquote() << QStringLiteral("Recorder: the sensor is back after a gap of %1 s")
                                 .arg(lostAt.msecsTo(backAt) / 1000.0, 0, 'f', 1);
    });
}

Recorder::~Recorder() = default;

bool Recorder::start()
{
    {
        // Leaves its group open: a settings object of its own.
        QSettings customization(options.settingsFile, QSettings::IniFormat);
        readCustomization(customization);
    }
    QSettings settings(options.settingsFile, QSettings::IniFormat);
    QStringList problems;
    mqttSettings = readMqttSettings(settings, &problems);
    for (const QString &problem : qAsConst(problems))
        qWarning().noquote() << "Recorder: settings" << options.settingsFile + QStringLiteral(": [mqtt]")
                             << problem;
    if (!mqttSettings.enabled)
        qInfo().noquote() << "Recorder: publishing to an MQTT broker is off in" << options.settingsFile;

    if (!options.csvFile.isEmpty()) {
        if (!openCsvFile())
            return false;
        syncTimer.start();
    } else {
        const RecordingJournal::Options journalOptions{true, applicationName, companyName};
        journal = std::make_unique<RecordingJournal>(measurementData, options.journalFolder, journalOptions);
        connect(journal.get(), &RecordingJournal::failed, this, [](const QString &reason) {
            qCritical().noquote() << "Recorder: the journal cannot be written:" << reason;
        });
        if (!journal->start())
            return false;
        qInfo().noquote() << "Recorder: records go to" << journal->fileName();
    }

    qInfo().noquote() << QStringLiteral("Recorder: connecting to %1, %2 baud, mode %3, address %4")
                             .arg(options.port)
                             .arg(options.baudrate)
                             .arg(options.mode)
                             .arg(options.address);
    link.connectDevice(options.port, options.baudrate, options.mode, options.address);
    pollTimer.start();
    return true;
}

void Recorder::poll()
{
    if (connected && !awaitingProbe)
        link.readRegisters(measurementFirstReg, measurementLastReg);
}

void Recorder::replyReceived(const QVector<uint16_t> &data)
{
    if (awaitingProbe) {
        if (data.size() != settingsBlockSize)
            return;
        awaitingProbe = false;
        const DeviceSettings identity = decodeSettingsBlock(data);
        deviceSerialNumber = identity.serialNumber;
        firmwareDate = identity.firmwareDate;
        qInfo().noquote() << "Recorder: connected to the sensor" << formatSerialNumber(identity.serialNumber)
                          << "with firmware of" << formatDeviceDate(identity.firmwareDate);
        startPublishing(identity.serialNumber);
        return;
    }
    const MeasurementIntake::Result taken = intake.take(data);
    if (!taken.stored)
        return;
    ++kept;
    if (journal)
        journal->update();
    else
        writeCsv(taken.record);
    if (publisher)
        publisher->publishRecord(taken.record, systemStateText(taken.record.systemState, false));
}

bool Recorder::openCsvFile()
{
    csv.setFileName(options.csvFile);
    const QString shown = QDir::toNativeSeparators(options.csvFile);
    if (QFileInfo::exists(options.csvFile) && !QFileInfo(options.csvFile).isFile()) {
        qCritical().noquote() << "Recorder:" << shown << "is not a regular file";
        return false;
    }
    if (!csv.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        qCritical().noquote() << "Recorder: cannot open" << shown + QStringLiteral(":") << csv.errorString();
        return false;
    }
    const qint64 size = csv.size();
    if (size == 0) {
        const QByteArray header = csvHeader(applicationName, companyName);
        if (csv.write(header) != header.size()) {
            qCritical().noquote() << "Recorder: cannot write" << shown + QStringLiteral(":") << csv.errorString();
            return false;
        }
        csvUnsynced = true;
    } else {
        // Appending, as after a restart of the service: only to a file of ours, and after its
        // last whole line. A line cut by a power failure would otherwise run into the next one.
        // A file without the column line near its start is not one to append records to.
        if (!csv.peek(1024).contains(csvColumnLine)) {
            qCritical().noquote() << "Recorder:" << shown
                                  << "is not a CSV file of this application; records are not appended to it";
            return false;
        }
        const qint64 tailSize = std::min<qint64>(size, 4096);
        csv.seek(size - tailSize);
        const QByteArray tail = csv.read(tailSize);
        if (!tail.endsWith('\n')) {
            const int lastEnd = tail.lastIndexOf('\n');
            const qint64 whole = size - tailSize + lastEnd + 1;
            if (lastEnd < 0 || !csv.resize(whole)) {
                qCritical().noquote() << "Recorder: cannot remove the cut last line of" << shown;
                return false;
            }
            qWarning().noquote() << "Recorder: the cut last line of" << shown << "was removed";
        }
        csv.seek(csv.size());
    }
    qInfo().noquote() << "Recorder: records go to" << shown;
    return true;
}

bool Recorder::writeCsv(const MeasurementRecord &record)
{
    if (csvFailed)
        return false;
    char line[maxCsvRecordLineLength];
    const int length = formatter.format(line, record);
    // One write() per line, straight to the system: a killed process loses nothing written.
    if (csv.write(line, length) != length) {
        csvFailed = true;
        qCritical().noquote() << "Recorder: cannot write" << QDir::toNativeSeparators(options.csvFile)
                                     + QStringLiteral(":")
                              << csv.errorString() << "; records are no longer kept in the file";
        return false;
    }
    csvUnsynced = true;
    return true;
}

void Recorder::syncCsv()
{
    if (!csvUnsynced || !csv.isOpen())
        return;
    csvUnsynced = false;
    if (::fdatasync(csv.handle()) != 0)
        qWarning().noquote() << "Recorder: cannot flush" << QDir::toNativeSeparators(options.csvFile)
                             << "to the disk:" << QString::fromLocal8Bit(std::strerror(errno));
}

void Recorder::startPublishing(uint32_t serialNumber)
{
    if (!mqttSettings.enabled || (publisher && publishingFor == serialNumber))
        return;
    publisher = std::make_unique<MqttPublisher>();
    publishingFor = serialNumber;
    connect(publisher.get(), &MqttPublisher::statusChanged, this,
            [](const QString &text) { qInfo().noquote() << text; });
    publisher->configure(mqttSettings, serialNumber);
    publisher->start();
}

void Recorder::finish()
{
    pollTimer.stop();
    if (journal) {
        // Writes what is left and flushes it to the disk.
        journal.reset();
    } else if (csv.isOpen()) {
        syncTimer.stop();
        syncCsv();
        csv.close();
    }
    if (publisher) {
        // What the broker has not acknowledged yet gets a moment to arrive.
        QElapsedTimer waited;
        waited.start();
        while (publisher->isConnected() && publisher->waiting() > 0 && waited.elapsed() < publishGraceMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (publisher->waiting() > 0)
            qWarning().noquote() << "Recorder:" << publisher->waiting()
                                 << "records were not acknowledged by the broker";
        publisher->stop();
    }
    link.disconnectDevice(true);
    qInfo().noquote() << "Recorder: stopped after" << kept << "records";
}

bool isRecordCommand(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--record") == 0)
            return true;
    }
    return false;
}

int runRecorder(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    qInstallMessageHandler(logToStandardError);
    useCLocaleEverywhere();

    QString error;
    QString help;
    const std::optional<Recorder::Options> options =
        Recorder::parse(QCoreApplication::arguments(), &error, &help);
    if (!options) {
        if (!help.isEmpty()) {
            std::fputs(qPrintable(help), stdout);
            return 0;
        }
        std::fprintf(stderr, "TAVO-Rarivazi --record: %s\nTry 'TAVO-Rarivazi --record --help'.\n",
                     qPrintable(error));
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopPipe) != 0) {
        qCritical().noquote() << "Recorder: cannot set up the stop signals";
        return 1;
    }
    QSocketNotifier stopNotifier(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, [&] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(stopPipe[0], &byte, 1);
        qInfo().noquote() << "Recorder: stop requested";
        application.quit();
    });
    struct sigaction stopAction {};
    stopAction.sa_handler = requestStop;
    sigemptyset(&stopAction.sa_mask);
    stopAction.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &stopAction, nullptr);
    sigaction(SIGINT, &stopAction, nullptr);

    Recorder recorder(*options);
    if (!recorder.start())
        return 1;
    application.exec();
    recorder.finish();
    return 0;
}
