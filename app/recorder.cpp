/*
 * Runs the sensor recorder without a window. runRecorder parses the command line into
 * Recorder::Options, routes SIGTERM and SIGINT into the event loop through a socket pair, then
 * starts a Recorder. The Recorder reads the settings file, opens either a CSV file or a journal
 * folder, and starts a SensorSession on its own Modbus link. Each record the session stores is
 * appended to the file and then, unless the file already held it, handed to the MQTT publisher.
 * The order is start, the event loop, then finish, which flushes the file and gives the broker a
 * short time to acknowledge.
 */
#include "app/recorder.h"

#include "base/globals.h"
#include "data/csvformat.h"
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

// How long the end waits for the broker to acknowledge what is still in flight.
constexpr int publishGraceMs = 3000;

// These are the only rates --baud accepts. A value that parses as a number but is not listed, such
// as 14400, is refused.
const uint32_t baudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Each line: the time in the files' format, then the message.
void logToStandardError(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Debug and info lines get no prefix, so only warnings and errors stand out in the log.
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
    // The line is built whole before it is written, so each message goes out in a single fwrite
    // call.
    const QByteArray line = QDateTime::currentDateTime().toString(csvTimestampFormat).toLatin1() + ' '
                            + level + message.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    // A fatal message ends the process right after its line is written.
    if (type == QtFatalMsg)
        std::abort();
}

// SIGTERM and SIGINT reach the event loop through this pair: a signal handler may only write.
int stopPipe[2] = {-1, -1};

// The byte's value carries no meaning: any byte that arrives wakes the notifier in runRecorder,
// which quits the event loop.
void requestStop(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

} // namespace

// Returns nullopt in two cases: with help set for --help, or with error set for any bad argument.
// Both pointers must be valid, because they are written without a check.
std::optional<Recorder::Options> Recorder::parse(const QStringList &arguments, QString *error,
                                                 QString *help)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Records the sensor without a window: polls it twice a second, keeps every record in a "
        "CSV file or a journal folder and publishes them to an MQTT broker when the settings "
        "file's [mqtt] group says so. SIGTERM or SIGINT end it with everything on the disk."));
    // --record is declared so that the same argument list that chose this mode parses without an
    // unknown-option error.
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
    // Declared as a plain option, so parse hands the help text back to the caller, which prints it
    // and exits with 0.
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this text."));
    parser.addOptions({record, port, baud, parity, stopBits, address, csvFile, journalFolder,
                       settingsFile, helpOption});

    const auto fail = [error](const QString &text) {
        *error = text;
        return std::nullopt;
    };
    // parse, unlike process, does not end the program. An unknown option or a missing value comes
    // back as errorText for the caller to print.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // Help is checked before the required --port, so "--record --help" works without a port.
    if (parser.isSet(helpOption)) {
        *help = parser.helpText();
        return std::nullopt;
    }
    // Any positional argument is refused, but only the first one is named in the error.
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));

    Options options;
    options.line.port = parser.value(port);
    if (options.line.port.isEmpty())
        return fail(QStringLiteral("--port is required"));

    bool ok = false;
    // toUInt fails on an empty or partly numeric value: "9600baud" is refused, while "19200"
    // passes.
    const uint rate = parser.value(baud).toUInt(&ok);
    if (!ok || std::find(std::begin(baudRates), std::end(baudRates), rate) == std::end(baudRates))
        return fail(QStringLiteral("--baud: '%1' is not one of 1200, 2400, 4800, 9600, 19200, 38400, "
                                   "57600, 115200").arg(parser.value(baud)));
    options.line.baudrate = rate;

    const QStringList parities{QStringLiteral("none"), QStringLiteral("even"), QStringLiteral("odd")};
    // The match is exact, so "None" gives -1 and is refused.
    const int parityIndex = int(parities.indexOf(parser.value(parity)));
    if (parityIndex < 0)
        return fail(QStringLiteral("--parity: '%1' is not none, even or odd").arg(parser.value(parity)));
    const QString bits = parser.value(stopBits);
    if (bits != QLatin1String("1") && bits != QLatin1String("2"))
        return fail(QStringLiteral("--stop-bits: '%1' is not 1 or 2").arg(bits));
    // The mode register's order: none/1, none/2, even/1, even/2, odd/1, odd/2.
    options.line.mode = uint8_t(parityIndex * 2 + (bits == QLatin1String("2") ? 1 : 0));

    // toUInt rejects "-1" outright, and the range check refuses 0 and anything from 248 up.
    const uint n = parser.value(address).toUInt(&ok);
    if (!ok || n < 1 || n > 247)
        return fail(QStringLiteral("--address: '%1' is not a number from 1 to 247").arg(parser.value(address)));
    options.line.address = uint8_t(n);

    // With neither option given, csvFile stays empty and the journal goes to the default folder.
    if (parser.isSet(csvFile) && parser.isSet(journalFolder))
        return fail(QStringLiteral("--csv and --journal: give one of them"));
    options.csvFile = parser.value(csvFile);
    // journalFolder is always filled in, even with --csv; start uses it only when csvFile is
    // empty.
    options.journalFolder = parser.isSet(journalFolder) ? parser.value(journalFolder)
                                                        : RecordingJournal::defaultFolder();
    options.settingsFile = parser.isSet(settingsFile) ? parser.value(settingsFile) : settingsFileName;
    return options;
}

// The session gets nullptr where the window's session gets its measurement store; records reach
// this class only through recordTaken.
Recorder::Recorder(const Options &options, QObject *parent)
    : QObject(parent)
    , options(options)
    , session(&link, nullptr, QStringLiteral("Recorder"))
{
    // A service may start before its USB adapter is there, or before the sensor has powered up:
    // the port is looked for as after a loss, for as long as the recorder runs.
    link.setSearchFromStart(true);
    // identified comes when the session knows the sensor, and recordTaken comes for every record
    // it takes.
    connect(&session, &SensorSession::identified, this, &Recorder::identified);
    connect(&session, &SensorSession::recordTaken, this, &Recorder::recordTaken);
    connect(&link, &Modbus::showModbusError, this, &Recorder::linkError);
    // The link says in its log what it looks for, another sensor that answers meanwhile, and
    // again every few minutes while nothing does.
    connect(&link, &Modbus::searching, this, [this] { searching = true; });
    // searching is true from a loss or a search until a sensor answers. linkError reads it, so the
    // errors of each failed attempt during a search stay out of the log.
    connect(&link, &Modbus::deviceConnected, this, [this] { searching = false; });
    connect(&link, &Modbus::connectionLost, this, [this](const QDateTime &, const QString &reason) {
        searching = true;
        qWarning().noquote() << QStringLiteral("Recorder: line lost (%1); looking for the sensor").arg(reason);
    });
    // The gap is logged in seconds with one decimal: lost at 10:00:00.000 and back at 10:00:12.345
    // gives 12345 ms, logged as "12.3".
    connect(&link, &Modbus::connectionRestored, this, [](const QDateTime &lostAt, const QDateTime &backAt) {
        qInfo().noquote() << QStringLiteral("Recorder: the sensor is back after a gap of %1 s")
                                 .arg(lostAt.msecsTo(backAt) / 1000.0, 0, 'f', 1);
    });
}

Recorder::~Recorder() = default;

// Returns false only when the record file cannot be opened. Problems in the settings file are
// logged as warnings and do not stop the start.
bool Recorder::start()
{
    {
        // Leaves its group open: a settings object of its own.
        QSettings customization(options.settingsFile, QSettings::IniFormat);
        readCustomization(customization);
    }
    QSettings settings(options.settingsFile, QSettings::IniFormat);
    QStringList problems;
    // Problems are collected instead of failing, so a broken [mqtt] group still leaves the
    // recording running.
    mqttSettings = readMqttSettings(settings, &problems);
    // Each problem names its group already.
    for (const QString &problem : qAsConst(problems))
        qWarning().noquote() << "Recorder: settings" << options.settingsFile + QLatin1Char(':') << problem;
    if (!mqttSettings.enabled)
        qInfo().noquote() << "Recorder: publishing to an MQTT broker is off in" << options.settingsFile;

    RecordFile::Options fileOptions;
    fileOptions.applicationName = applicationName;
    fileOptions.companyName = companyName;
    file = std::make_unique<RecordFile>(fileOptions);
    // failed and resumed give one log line each, at the start and at the end of a write problem.
    connect(file.get(), &RecordFile::failed, this, [this](const QString &reason) {
        qCritical().noquote() << QStringLiteral("Recorder: %1; records wait in memory and the write is tried again")
                                     .arg(reason);
    });
    connect(file.get(), &RecordFile::resumed, this, [this](qint64 waited) {
        qInfo().noquote() << QStringLiteral("Recorder: %1 takes records again; %2 records that waited were written")
                                 .arg(QDir::toNativeSeparators(file->fileName()))
                                 .arg(waited);
    });
    QString error;
    // An empty csvFile is what selects the journal.
    const bool opened = options.csvFile.isEmpty() ? file->openJournal(options.journalFolder, &error)
                                                  : file->openCsv(options.csvFile, &error);
    if (!opened) {
        qCritical().noquote() << "Recorder:" << error;
        return false;
    }
    qInfo().noquote() << "Recorder: records go to" << QDir::toNativeSeparators(file->fileName());

    // The mode is printed as the register's number, for example even parity with 2 stop bits is 3.
    qInfo().noquote() << QStringLiteral("Recorder: connecting to %1, %2 baud, mode %3, address %4")
                             .arg(options.line.port)
                             .arg(options.line.baudrate)
                             .arg(options.line.mode)
                             .arg(options.line.address);
    // From here on, records arrive through recordTaken, and the sensor's identity through
    // identified.
    session.start(options.line);
    return true;
}

void Recorder::identified(const DeviceSettings &identity, bool changed)
{
    // changed is false when the same sensor is identified again, so nothing is logged and
    // publishing goes on as it was.
    if (!changed)
        return;
    qInfo().noquote() << "Recorder: connected to the sensor" << formatSerialNumber(identity.serialNumber)
                      << "with firmware of" << formatDeviceDate(identity.firmwareDate);
    startPublishing(identity.serialNumber);
}

void Recorder::recordTaken(const MeasurementRecord &record, bool stored)
{
    // A record the session did not store is neither written nor published.
    if (!stored)
        return;
    const RecordFile::Appended appended = file->append(record);
    // A measurement the file holds already (a restart within the same sensor second) has been
    // published by the run that wrote it.
    if (appended == RecordFile::Appended::Repeat)
        return;
    // publisher stays empty until a sensor is identified with MQTT on, so earlier records reach
    // the file only.
    if (publisher)
        publisher->publishRecord(record, systemStateText(record.systemState, false));
}

void Recorder::linkError(const QString &text)
{
    // The link clears its last error with an empty text, for the window's status bar.
    if (text.isEmpty() || searching)
        return;
    qWarning().noquote() << text;
}

void Recorder::startPublishing(uint32_t serialNumber)
{
    // A publisher already running for this serial number is kept. A new serial number replaces it,
    // and the previous one is destroyed when the new one takes its place.
    if (!mqttSettings.enabled || (publisher && publishingFor == serialNumber))
        return;
    publisher = std::make_unique<MqttPublisher>();
    publishingFor = serialNumber;
    // A broker outage is one line when it begins and one when it ends, not one per record that
    // waits meanwhile.
    connect(publisher.get(), &MqttPublisher::linkChanged, this, [](const QString &text) { qInfo().noquote() << text; });
    publisher->configure(mqttSettings, serialNumber);
    publisher->start();
}

void Recorder::finish()
{
    // The session stops first, so no record arrives while the file is being flushed.
    session.stop();
    qint64 inFile = 0;
    if (file) {
        // Writes what waits and flushes it to the disk.
        // Says itself what it could not write.
        file->finish();
        if (file->recordsDropped() > 0)
            qCritical().noquote() << "Recorder:" << file->recordsDropped()
                                  << "records were dropped while the disk was full";
        inFile = file->recordsInFile();
    }
    if (publisher) {
        // What the broker has not acknowledged yet gets a moment to arrive.
        QElapsedTimer waited;
        waited.start();
        // Waits at most publishGraceMs, 3000 ms, pumping events for up to 50 ms at a time. It ends
        // early once the broker link drops or nothing is waiting.
        while (publisher->isConnected() && publisher->waiting() > 0 && waited.elapsed() < publishGraceMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (publisher->waiting() > 0)
            qWarning().noquote() << "Recorder:" << publisher->waiting()
                                 << "records were not acknowledged by the broker";
        publisher->stop();
    }
    qInfo().noquote() << "Recorder: stopped after" << inFile << "records";
}

// Runs on the raw argv before any application object exists, with an exact match: "--record=1"
// does not count.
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
    // A core application, so recording needs no display.
    QCoreApplication application(argc, argv);
    // Installed before parsing and setup, so every later log line goes to standard error with its
    // timestamp.
    qInstallMessageHandler(logToStandardError);
    useCLocaleEverywhere();

    QString error;
    QString help;
    const std::optional<Recorder::Options> options =
        Recorder::parse(QCoreApplication::arguments(), &error, &help);
    // Exit codes: 0 after help, 2 for a bad argument, 1 when setup or start fails, and 0 after a
    // requested stop.
    if (!options) {
        if (!help.isEmpty()) {
            std::fputs(qPrintable(help), stdout);
            return 0;
        }
        std::fprintf(stderr, "TAVO-Rarivazi --record: %s\nTry 'TAVO-Rarivazi --record --help'.\n",
                     qPrintable(error));
        return 2;
    }

    // stopPipe[1] is written by requestStop and stopPipe[0] is watched below. SOCK_CLOEXEC keeps
    // both ends out of any child process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopPipe) != 0) {
        qCritical().noquote() << "Recorder: cannot set up the stop signals";
        return 1;
    }
    QSocketNotifier stopNotifier(stopPipe[0], QSocketNotifier::Read);
    // The byte is read so the notifier does not fire again for the same signal; then the event
    // loop is told to quit.
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, [&] {
        char byte;
        [[maybe_unused]] const ssize_t got = ::read(stopPipe[0], &byte, 1);
        qInfo().noquote() << "Recorder: stop requested";
        application.quit();
    });
    struct sigaction stopAction {};
    stopAction.sa_handler = requestStop;
    sigemptyset(&stopAction.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing.
    stopAction.sa_flags = SA_RESTART;
    // The handlers are installed only after the socket pair and its notifier exist, so a signal
    // always finds a write end.
    sigaction(SIGTERM, &stopAction, nullptr);
    sigaction(SIGINT, &stopAction, nullptr);

    Recorder recorder(*options);
    // When start fails, finish is skipped, since nothing was started.
    if (!recorder.start())
        return 1;
    application.exec();
    // This runs once exec returns, after a stop signal, so the file is flushed before the exit.
    recorder.finish();
    return 0;
}
