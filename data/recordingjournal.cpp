#include "data/recordingjournal.h"

#include "data/measurementdata.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const QString RecordingJournal::defaultFolderName = QStringLiteral("journal");

namespace {
// Top-level key of the settings file.
const QString journalKey = QStringLiteral("journal");
constexpr bool defaultJournal = true;

const QString namePrefix = QStringLiteral("journal-");
const QString nameTimeFormat = QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'");
const QString nameSuffix = QStringLiteral(".csv");
// UTC, so that names sort in the order the files were started also across the hour that
// repeats when daylight saving time ends.
const QRegularExpression journalName(QStringLiteral("^journal-\\d{8}T\\d{6}\\.\\d{3}Z\\.csv$"));

// A slice of the catch-up formats this many records, a few milliseconds' work, before the event
// loop runs again.
constexpr int catchUpSliceRecords = 20000;
// Formatted lines go to the writer in blocks of this size.
constexpr size_t writeBlockSize = 64 * 1024;
// The writer holds at most about this much of the store's records (60,000 lines of about 65
// bytes) while the file cannot take them; the rest wait in the store, which holds them anyway.
constexpr qint64 waitingLimitBytes = 4 * 1024 * 1024;
// How often a writer that holds that much is asked whether it takes more.
constexpr int waitingPollMs = 250;
// holdsRecords() reads the start of a file in blocks this small: it stops at the first record.
constexpr int probeBlockSize = 16 * 1024;

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether a file, from its start, holds at least one complete record line.
bool readsRecord(QIODevice *device)
{
    CsvLineReader reader(device, probeBlockSize);
    CsvLineParser parser;
    MeasurementRecord record;
    std::string_view line;
    while (reader.readLine(&line)) {
        // A line without its line end is one the writer did not finish.
        if (!reader.lineEnded())
            return false;
        const CsvLine result = parser.parse(line, &record);
        if (result == CsvLine::Record)
            return true;
        if (result != CsvLine::Skipped)
            return false;
    }
    return false;
}

// A journal holds an exclusive flock() on the file it writes for as long as it writes it, so that
// another instance of the application started in the same folder (a second click on the menu
// entry) neither removes that file nor offers to restore it. True when a running journal holds
// the lock of the file open as fd; otherwise this process now holds it, in the mode asked
// (LOCK_SH or LOCK_EX), until fd is closed. A file system without locks (some network and
// user-space ones) refuses with another error: there no one counts as holding one.
bool lockedByAJournal(int fd, int mode)
{
    return ::flock(fd, mode | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

int openForReading(const QString &fileName)
{
    return ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC);
}

enum class Removal { Removed, Kept, Failed };

// Removes a journal file unless a running journal writes it (or, with onlyWithoutRecords, unless
// it holds a record). The lock is held across the check and the removal: a journal that has just
// created the file waits for it, then finds its file gone and starts another.
Removal removeUnlessInUse(const QString &fileName, bool onlyWithoutRecords)
{
    const int fd = openForReading(fileName);
    if (fd < 0)
        return Removal::Failed;
    Removal result = Removal::Kept;
    if (!lockedByAJournal(fd, LOCK_EX)) {
        QFile file;
        const bool keep = onlyWithoutRecords
                          && (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)
                              || readsRecord(&file));
        if (!keep)
            result = ::unlink(QFile::encodeName(fileName).constData()) == 0 ? Removal::Removed
                                                                            : Removal::Failed;
    }
    ::close(fd);
    return result;
}

// Takes the lock of a file just created. False when another instance removed the file between
// its creation and the lock, as an empty journal of no running instance. On a file system
// without locks the file is written unlocked: the journal matters more than the protection.
bool lockNewFile(int fd)
{
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat status;
    return ::fstat(fd, &status) != 0 || status.st_nlink > 0;
}

QString newFileName(const QString &folder)
{
    QDateTime startTime = QDateTime::currentDateTimeUtc();
    // Names must sort in the order files were started, also after the clock went back and when
    // two files start within the same millisecond.
    const QStringList existing = RecordingJournal::journalFiles(folder);
    if (!existing.isEmpty()) {
        // "yyyyMMdd" at 8, "HHmmss.zzz" at 17, read as UTC: as local time, a name from the hour
        // skipped when daylight saving time starts would not read.
        const QString newest = QFileInfo(existing.constLast()).fileName();
        const QDateTime newestTime(
            QDate::fromString(newest.mid(namePrefix.size(), 8), QStringLiteral("yyyyMMdd")),
            QTime::fromString(newest.mid(namePrefix.size() + 9, 10), QStringLiteral("HHmmss.zzz")),
            Qt::UTC);
        if (newestTime.isValid() && startTime <= newestTime)
            startTime = newestTime.addMSecs(1);
    }
    return QDir(folder).filePath(namePrefix + startTime.toString(nameTimeFormat) + nameSuffix);
}

// Why a folder cannot be made: mkpath() says only that it failed, and its last step, tried once
// more, tells the reason ("File exists" where a file has the folder's name).
QString folderFailure(const QString &folder)
{
    const int error = ::mkdir(QFile::encodeName(folder).constData(), 0777) == 0 ? 0 : errno;
    return QStringLiteral("cannot create the folder ") + QDir::toNativeSeparators(folder)
           + (error != 0 ? QStringLiteral(": ") + systemErrorText(error) : QString());
}
} // namespace

QString RecordingJournal::defaultFolder()
{
    return QDir::current().filePath(defaultFolderName);
}

bool RecordingJournal::enabledIn(const QSettings &settings)
{
    return settings.value(journalKey, defaultJournal).toBool();
}

QStringList RecordingJournal::journalFiles(const QString &folder)
{
    const QDir dir(folder);
    QStringList files;
    const QStringList names = dir.entryList({namePrefix + QLatin1Char('*') + nameSuffix},
                                            QDir::Files, QDir::Name);
    for (const QString &name : names) {
        if (journalName.match(name).hasMatch())
            files << dir.filePath(name);
    }
    return files;
}

bool RecordingJournal::isJournalFileName(const QString &fileName)
{
    return journalName.match(QFileInfo(fileName).fileName()).hasMatch();
}

bool RecordingJournal::isInUse(const QString &fileName)
{
    const int fd = openForReading(fileName);
    if (fd < 0)
        return false;
    const bool inUse = lockedByAJournal(fd, LOCK_SH);
    ::close(fd);
    return inUse;
}

bool RecordingJournal::holdsRecords(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) && readsRecord(&file);
}

int RecordingJournal::createFile(const QString &folder, QString *fileName, QString *error)
{
    if (!QDir().mkpath(folder)) {
        *error = folderFailure(folder);
        return -1;
    }
    // Another instance in the same folder may remove a file it finds empty and unlocked; the
    // second try gets a new name, and a third loss is not to be expected.
    for (int attempt = 0;; ++attempt) {
        const QString name = newFileName(folder);
        // O_EXCL: never write into a file that is there already, whatever its origin.
        const int fd = ::open(QFile::encodeName(name).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            *error = QStringLiteral("cannot create ") + QDir::toNativeSeparators(name)
                     + QStringLiteral(": ") + systemErrorText(errno);
            return -1;
        }
        if (lockNewFile(fd)) {
            *fileName = name;
            return fd;
        }
        ::close(fd);
        if (attempt == 2) {
            *error = QStringLiteral("cannot lock a new file in ") + QDir::toNativeSeparators(folder);
            return -1;
        }
    }
}

void RecordingJournal::removeOldFiles(const QString &folder, const QString &current)
{
    QStringList files = journalFiles(folder);
    // Earlier files without a record hold nothing to go back to: they go first. Files that
    // another running instance writes stay, and count among the kept ones.
    for (auto it = files.begin(); it != files.end();) {
        if (*it != current && removeUnlessInUse(*it, true) == Removal::Removed)
            it = files.erase(it);
        else
            ++it;
    }
    for (int i = 0; files.size() - i > keptFiles; ++i) {
        if (files.at(i) != current && removeUnlessInUse(files.at(i), false) == Removal::Failed)
            qWarning().noquote() << "RecordingJournal: cannot remove" << files.at(i);
    }
}

RecordingJournal::RecordingJournal(MeasurementData *store, const QString &folder,
                                   const Options &options, QObject *parent)
    : QObject(parent)
    , store(store)
    , folder(QDir(folder).absolutePath())
    , options(options)
    , block(writeBlockSize + size_t(maxCsvRecordLineLength))
{
    catchUpTimer.setSingleShot(true);
    connect(&catchUpTimer, &QTimer::timeout, this, &RecordingJournal::catchUp);
    reopenTimer.setSingleShot(true);
    connect(&reopenTimer, &QTimer::timeout, this, [this] {
        if (openNewFile())
            removeOldFiles(this->folder, fileName());
    });
}

RecordingJournal::~RecordingJournal()
{
    catchUpTimer.stop();
    reopenTimer.stop();
    const QDeadlineTimer deadline(timing.finishTimeoutMs);
    const auto finish = [&deadline](AppendingFile &file) {
        if (!file.finish(int(deadline.remainingTime())))
            qWarning().noquote() << "RecordingJournal:" << file.recordsPending()
                                 << "records could not be written to" << file.fileName();
    };
    if (writer) {
        // A clean shutdown hands over what is left: the file must hold the store.
        if (!storeReplaced())
            handOver(true);
        const bool empty = handed == 0;
        finish(*writer);
        if (empty && writer->recordsPending() == 0)
            QFile::remove(writer->fileName());
        writer.reset();
    }
    for (const auto &earlier : retiring)
        finish(*earlier);
}

QString RecordingJournal::fileName() const
{
    return writer ? writer->fileName() : QString();
}

bool RecordingJournal::start()
{
    // Switched off, the journal stays silent: no file, and nothing that failed.
    if (!options.enabled)
        return true;
    started = true;
    const bool opened = openNewFile();
    removeOldFiles(folder, fileName());
    return opened;
}

void RecordingJournal::update()
{
    if (!started)
        return;
    const int size = store->timestamps.size();
    if (storeReplaced()) {
        if (writer && handed == 0) {
            // Nothing of the records before is in this file: it serves the new ones as well,
            // and repeated clears of an empty store do not push older journals out.
            clearsSeen = store->clearCount();
            if (size > 0)
                catchUpTimer.start(0);
            return;
        }
        if (openNewFile())
            removeOldFiles(folder, fileName());
        return;
    }
    if (!writer || catchUpTimer.isActive() || size == handed)
        return;
    handOver();
}

bool RecordingJournal::openNewFile()
{
    catchUpTimer.stop();
    reopenTimer.stop();
    retireWriter();
    // Also when no file can be created: the store's records then are those the next file takes.
    clearsSeen = store->clearCount();
    handed = 0;

    QString name;
    QString error;
    const int fd = createFile(folder, &name, &error);
    if (fd < 0) {
        fail(error);
        reopenTimer.start(timing.retryIntervalMs);
        return false;
    }
    writer = std::make_unique<AppendingFile>(timing);
    // handOver() bounds what waits in memory: a record the store holds is never dropped.
    writer->setPendingLimit(std::numeric_limits<qint64>::max());
    connect(writer.get(), &AppendingFile::failed, this, &RecordingJournal::fail);
    connect(writer.get(), &AppendingFile::resumed, this, [this] {
        qInfo().noquote() << "RecordingJournal: writing" << fileName() << "again";
        if (reported) {
            reported = false;
            emit resumed();
        }
    });
    writer->append(csvHeader(options.applicationName, options.companyName), 0);
    if (!writer->start(name, fd)) {
        ::close(fd);
        writer.reset();
        fail(QStringLiteral("cannot write ") + QDir::toNativeSeparators(name));
        reopenTimer.start(timing.retryIntervalMs);
        return false;
    }
    formatter = CsvRecordFormatter();
    qDebug().noquote() << "RecordingJournal: writing" << name;
    if (reported) {
        reported = false;
        emit resumed();
    }
    if (!store->timestamps.isEmpty())
        catchUpTimer.start(0);
    return true;
}

void RecordingJournal::handOver(bool unbounded)
{
    const int size = store->timestamps.size();
    const int sliceEnd = unbounded ? size : std::min(size, handed + catchUpSliceRecords);
    while (handed < sliceEnd && (unbounded || writer->bytesPending() < waitingLimitBytes)) {
        size_t filled = 0;
        int count = 0;
        while (handed + count < sliceEnd && filled < writeBlockSize)
            filled += size_t(store->formatCsvLine(formatter, block.data() + filled, handed + count++));
        writer->append(QByteArray(block.data(), int(filled)), count);
        handed += count;
    }
    if (handed < size) {
        // The next slice follows at once; a writer that holds enough is asked again later.
        catchUpTimer.start(writer->bytesPending() < waitingLimitBytes ? 0 : waitingPollMs);
    }
}

bool RecordingJournal::storeReplaced() const
{
    // The store only ever shrinks by a clear, which counts.
    return store->clearCount() != clearsSeen;
}

void RecordingJournal::catchUp()
{
    if (!writer)
        return;
    if (storeReplaced()) {
        update();
        return;
    }
    handOver();
}

void RecordingJournal::retireWriter()
{
    if (!writer)
        return;
    AppendingFile *earlier = writer.get();
    // What it says from now on is about a file the journal no longer keeps.
    disconnect(earlier, nullptr, this, nullptr);
    connect(earlier, &AppendingFile::closed, this, [this, earlier] {
        const auto it = std::find_if(retiring.begin(), retiring.end(),
                                     [earlier](const auto &file) { return file.get() == earlier; });
        if (it != retiring.end()) {
            // Not here: the signal comes from the writer's own event.
            it->release()->deleteLater();
            retiring.erase(it);
        }
    });
    // The file's last lines and flush go on without the window waiting for the disk.
    earlier->close();
    retiring.push_back(std::move(writer));
}

void RecordingJournal::fail(const QString &reason)
{
    qWarning().noquote() << "RecordingJournal:" << reason;
    if (reported)
        return;
    reported = true;
    emit failed(reason);
}
