#include "data/recordingjournal.h"

#include "data/measurementdata.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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
// Formatted lines go to the file in blocks of this size.
constexpr size_t writeBlockSize = 64 * 1024;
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
} // namespace

// Flushes files to the disk away from the GUI thread. Takes a duplicate of the file's
// descriptor, so the journal may close or replace its file while a flush runs.
class FileSyncThread
{
public:
    FileSyncThread() : thread([this] { run(); }) {}

    ~FileSyncThread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_one();
        thread.join();
    }

    // Takes ownership of both descriptors (directoryFd may be -1). False, and both closed,
    // while the last flush still runs: the next tick asks again.
    bool request(int fd, int directoryFd)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (busy || pendingFd >= 0) {
            lock.unlock();
            ::close(fd);
            if (directoryFd >= 0)
                ::close(directoryFd);
            return false;
        }
        pendingFd = fd;
        pendingDirectoryFd = directoryFd;
        lock.unlock();
        wake.notify_one();
        return true;
    }

    void waitIdle()
    {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait(lock, [this] { return !busy && pendingFd < 0; });
    }

    // The errno of a flush that failed since the last call; 0 when none did.
    int takeError()
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int error = lastError;
        lastError = 0;
        return error;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return quit || pendingFd >= 0; });
            if (pendingFd < 0)
                return;
            const int fd = pendingFd;
            const int directoryFd = pendingDirectoryFd;
            pendingFd = pendingDirectoryFd = -1;
            busy = true;
            lock.unlock();
            int error = 0;
            if (::fdatasync(fd) != 0)
                error = errno;
            ::close(fd);
            // The new file's name must reach the disk too, or after a power cut the file is gone.
            if (directoryFd >= 0) {
                if (::fsync(directoryFd) != 0 && error == 0 && errno != EINVAL)
                    error = errno;
                ::close(directoryFd);
            }
            lock.lock();
            busy = false;
            if (error != 0)
                lastError = error;
            idle.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    int pendingFd = -1;
    int pendingDirectoryFd = -1;
    bool busy = false;
    bool quit = false;
    int lastError = 0;
    std::thread thread; // last: starts once the members above are ready
};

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

RecordingJournal::RecordingJournal(MeasurementData *store, const QString &folder,
                                   const Options &options, QObject *parent)
    : QObject(parent)
    , store(store)
    , folder(QDir(folder).absolutePath())
    , options(options)
    , block(writeBlockSize + size_t(maxCsvRecordLineLength))
    , syncThread(std::make_unique<FileSyncThread>())
{
    catchUpTimer.setInterval(0);
    catchUpTimer.setSingleShot(true);
    connect(&catchUpTimer, &QTimer::timeout, this, &RecordingJournal::catchUp);
    syncTimer.setInterval(syncIntervalMs);
    connect(&syncTimer, &QTimer::timeout, this, &RecordingJournal::syncNow);
}

RecordingJournal::~RecordingJournal()
{
    if (file.isOpen()) {
        // A clean shutdown finishes a catch-up that still runs: the file must hold the store.
        catchUpTimer.stop();
        if (writeRecords(store->timestamps.size())) {
            const bool empty = written == 0;
            closeFile();
            if (empty)
                QFile::remove(lastFileName);
        }
    }
    syncThread->waitIdle();
    if (const int error = syncThread->takeError())
        qWarning().noquote() << "RecordingJournal: cannot flush" << lastFileName << "to disk:"
                             << systemErrorText(error);
}

QString RecordingJournal::fileName() const
{
    return file.isOpen() ? file.fileName() : QString();
}

bool RecordingJournal::start()
{
    // Switched off, the journal stays silent: no file, and nothing that failed.
    if (!options.enabled)
        return true;
    started = true;
    syncTimer.start();
    const bool opened = openNewFile();
    removeOldFiles();
    return opened;
}

void RecordingJournal::update()
{
    if (!started)
        return;
    const int size = store->timestamps.size();
    if (storeReplaced()) {
        if (file.isOpen() && written == 0) {
            // Nothing of the records before is in this file: it serves the new ones as well,
            // and repeated clears of an empty store do not push older journals out.
            clearsSeen = store->clearCount();
            if (size > 0)
                catchUpTimer.start();
            return;
        }
        if (openNewFile())
            removeOldFiles();
        return;
    }
    if (!file.isOpen() || catchUpTimer.isActive() || size == written)
        return;
    writeRecords(size);
}

QString RecordingJournal::newFileName() const
{
    QDateTime startTime = QDateTime::currentDateTimeUtc();
    // Names must sort in the order files were started, also after the clock went back and when
    // two files start within the same millisecond.
    const QStringList existing = journalFiles(folder);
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

bool RecordingJournal::openNewFile()
{
    catchUpTimer.stop();
    closeFile();
    // Also when no file can be opened: a failure is retried at the next clear, not at every record.
    clearsSeen = store->clearCount();
    written = 0;

    if (!QDir().mkpath(folder)) {
        fail(QStringLiteral("cannot create the folder ") + QDir::toNativeSeparators(folder));
        return false;
    }
    // Another instance in the same folder may remove a file it finds empty and unlocked; the
    // second try gets a new name, and a third loss is not to be expected.
    for (int attempt = 0;; ++attempt) {
        file.setFileName(newFileName());
        // NewOnly: never write into a file that is there already, whatever its origin.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            fail(QStringLiteral("cannot create ") + QDir::toNativeSeparators(file.fileName()) +
                 QStringLiteral(": ") + file.errorString());
            return false;
        }
        if (lockNewFile(file.handle()))
            break;
        file.close();
        if (attempt == 2) {
            fail(QStringLiteral("cannot lock a new file in ") + QDir::toNativeSeparators(folder));
            return false;
        }
    }
    lastFileName = file.fileName();
    directoryUnsynced = true;
    formatter = CsvRecordFormatter();

    const QByteArray header = csvHeader(options.applicationName, options.companyName);
    if (file.write(header) != header.size()) {
        fail(QStringLiteral("cannot write ") + QDir::toNativeSeparators(file.fileName()) +
             QStringLiteral(": ") + file.errorString());
        return false;
    }
    unsynced = true;
    qDebug().noquote() << "RecordingJournal: writing" << file.fileName();
    if (reported) {
        reported = false;
        emit resumed();
    }
    if (!store->timestamps.isEmpty())
        catchUpTimer.start();
    return true;
}

bool RecordingJournal::writeRecords(int last)
{
    size_t filled = 0;
    int formatted = written;
    while (formatted < last) {
        const int i = formatted++;
        filled += size_t(store->formatCsvLine(formatter, block.data() + filled, i));
        if (filled < writeBlockSize && formatted < last)
            continue;
        if (file.write(block.data(), qint64(filled)) != qint64(filled)) {
            fail(QStringLiteral("cannot write ") + QDir::toNativeSeparators(file.fileName()) +
                 QStringLiteral(": ") + file.errorString());
            return false;
        }
        filled = 0;
        // Counted once the lines have reached the file, so that records after a failed write
        // are never taken for written.
        written = formatted;
        unsynced = true;
    }
    return true;
}

bool RecordingJournal::storeReplaced() const
{
    // The store only ever shrinks by a clear, which counts.
    return store->clearCount() != clearsSeen;
}

void RecordingJournal::catchUp()
{
    if (!file.isOpen())
        return;
    if (storeReplaced()) {
        update();
        return;
    }
    const int size = store->timestamps.size();
    if (!writeRecords(std::min(size, written + catchUpSliceRecords)))
        return;
    if (written < store->timestamps.size())
        catchUpTimer.start();
}

void RecordingJournal::syncNow()
{
    if (const int error = syncThread->takeError()) {
        fail(QStringLiteral("cannot flush ") + QDir::toNativeSeparators(lastFileName) +
             QStringLiteral(" to disk: ") + systemErrorText(error));
        return;
    }
    if (!file.isOpen() || (!unsynced && !directoryUnsynced))
        return;
    if (requestSync()) {
        unsynced = false;
        directoryUnsynced = false;
    }
}

bool RecordingJournal::requestSync()
{
    // The thread flushes its own descriptors, so that closing the file here never waits for the
    // disk; close-on-exec, so that a program started meanwhile does not inherit them.
    const int fd = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int directoryFd = directoryUnsynced ? ::open(QFile::encodeName(folder).constData(),
                                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                              : -1;
    return syncThread->request(fd, directoryFd);
}

void RecordingJournal::closeFile()
{
    if (!file.isOpen())
        return;
    // The file's last flush goes to the thread as well: a Clear or an import does not wait for
    // the disk. The thread is idle once the one before is done, so it takes this one.
    syncThread->waitIdle();
    requestSync();
    file.close();
    unsynced = false;
    directoryUnsynced = false;
}

void RecordingJournal::fail(const QString &reason)
{
    catchUpTimer.stop();
    if (file.isOpen())
        file.close();
    unsynced = false;
    directoryUnsynced = false;
    qWarning().noquote() << "RecordingJournal:" << reason;
    if (reported)
        return;
    reported = true;
    emit failed(reason);
}

void RecordingJournal::removeOldFiles()
{
    QStringList files = journalFiles(folder);
    const QString current = file.isOpen() ? file.fileName() : QString();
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
