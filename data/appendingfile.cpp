#include "data/appendingfile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Small appends (a record line of about 65 bytes, twice a second) join the chunk before them up
// to this size, so that a day of waiting records is a few thousand blocks rather than 170,000
// small ones, while a nearly full disk still takes them a page at a time.
constexpr int joinedChunkBytes = 4096;

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

AppendingFile::AppendingFile(const Timing &timing, QObject *parent)
    : QObject(parent)
    , timing(timing)
{
}

AppendingFile::~AppendingFile()
{
    finish();
}

void AppendingFile::setPendingLimit(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    pendingLimit = bytes;
}

bool AppendingFile::start(const QString &fileName, int fileDescriptor)
{
    struct stat status;
    if (thread.joinable() || fd >= 0 || ::fstat(fileDescriptor, &status) != 0
        || !S_ISREG(status.st_mode))
        return false;
    // The writer places every chunk itself, so that a failed one is written again at the same
    // place: with O_APPEND, Linux would put it after whatever the failed attempt left.
    const int flags = ::fcntl(fileDescriptor, F_GETFL);
    if (flags != -1 && (flags & O_APPEND) != 0)
        ::fcntl(fileDescriptor, F_SETFL, flags & ~O_APPEND);
    name = fileName;
    folderPath = QFile::encodeName(QFileInfo(fileName).absolutePath());
    fd = fileDescriptor;
    fileEnd = status.st_size;
    thread = std::thread([this] { run(); });
    return true;
}

void AppendingFile::append(const QByteArray &lines, int records)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closing) {
        dropped += records;
        return;
    }
    if (pendingBytes + lines.size() > pendingLimit) {
        dropped += records;
        droppedSinceLog += records;
        if (!dropping) {
            dropping = true;
            qWarning().noquote() << "AppendingFile:" << QDir::toNativeSeparators(name)
                                 << QStringLiteral("cannot take records now and %1 MB of them wait; "
                                                   "records are dropped until it takes them again")
                                        .arg(double(pendingBytes) / (1024 * 1024), 0, 'f', 1);
        }
        return;
    }
    if (dropping) {
        dropping = false;
        qInfo().noquote() << "AppendingFile: records are kept for" << QDir::toNativeSeparators(name)
                          << "again;" << droppedSinceLog << "were dropped";
        droppedSinceLog = 0;
    }
    pendingBytes += lines.size();
    pendingRecords += records;
    // The chunk being written stays as it is: it is cut back to its start if the write fails.
    const bool backFree = chunks.size() > 1 || (chunks.size() == 1 && !frontTaken);
    if (backFree && chunks.back().lines.size() + lines.size() <= joinedChunkBytes) {
        chunks.back().lines += lines;
        chunks.back().records += records;
    } else {
        chunks.push_back({lines, records});
    }
    wake.notify_one();
}

void AppendingFile::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    // Once more at once rather than at the next retry: the disk may have room again.
    writeRetryAt = syncRetryAt = Clock::now();
    wake.notify_one();
}

bool AppendingFile::finish()
{
    return finish(timing.finishTimeoutMs);
}

bool AppendingFile::finish(int timeoutMs)
{
    if (thread.joinable()) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            closing = true;
            writeRetryAt = syncRetryAt = Clock::now();
            wake.notify_one();
            if (!ended.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                                [this] { return threadEnded; })) {
                abandoned = true;
                wake.notify_one();
            }
        }
        thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    return pendingRecords == 0 && !lastSyncFailed;
}

qint64 AppendingFile::recordsWritten() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}

qint64 AppendingFile::recordsPending() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pendingRecords;
}

qint64 AppendingFile::bytesPending() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pendingBytes;
}

qint64 AppendingFile::recordsDropped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return dropped;
}

void AppendingFile::run()
{
    const auto retryInterval = std::chrono::milliseconds(timing.retryIntervalMs);
    std::unique_lock<std::mutex> lock(mutex);
    while (!abandoned) {
        const Clock::time_point now = Clock::now();
        if (!chunks.empty() && (!writeFailing || now >= writeRetryAt)) {
            // A copy shares the bytes; the owner leaves a taken chunk alone.
            const Chunk chunk = chunks.front();
            frontTaken = true;
            lock.unlock();
            const int error = writeWhole(chunk.lines, fileEnd);
            lock.lock();
            frontTaken = false;
            if (error != 0) {
                writeRetryAt = Clock::now() + retryInterval;
                noteFailure(&writeFailing, QStringLiteral("cannot write ")
                                               + QDir::toNativeSeparators(name)
                                               + QStringLiteral(": ") + systemErrorText(error));
                continue;
            }
            const qint64 waited = pendingRecords;
            fileEnd += chunk.lines.size();
            chunks.pop_front();
            pendingBytes -= chunk.lines.size();
            pendingRecords -= chunk.records;
            written += chunk.records;
            unsyncedRecords += chunk.records;
            if (!unsynced) {
                unsynced = true;
                syncDue = Clock::now() + std::chrono::milliseconds(timing.syncIntervalMs);
            }
            noteSuccess(&writeFailing, waited);
            continue;
        }

        // At the end what was written is flushed at once, even while later chunks still fail.
        Clock::time_point syncAt = closing ? now : syncDue;
        if (syncFailing)
            syncAt = std::max(syncAt, syncRetryAt);
        if (unsynced && now >= syncAt) {
            const qint64 records = unsyncedRecords;
            unsynced = false;
            unsyncedRecords = 0;
            lock.unlock();
            const int error = sync();
            lock.lock();
            lastSyncFailed = error != 0;
            if (error != 0) {
                // The lines may be in the page cache only: flushed again until it works.
                unsynced = true;
                unsyncedRecords += records;
                syncRetryAt = Clock::now() + retryInterval;
                noteFailure(&syncFailing, QStringLiteral("cannot flush ")
                                              + QDir::toNativeSeparators(name)
                                              + QStringLiteral(" to disk: ") + systemErrorText(error));
            } else {
                noteSuccess(&syncFailing, records);
            }
            continue;
        }

        if (closing && chunks.empty() && !unsynced)
            break;
        const bool retryDue = !chunks.empty() && writeFailing;
        if (!retryDue && !unsynced) {
            wake.wait(lock);
        } else {
            Clock::time_point next = unsynced ? syncAt : Clock::time_point::max();
            if (retryDue)
                next = std::min(next, writeRetryAt);
            wake.wait_until(lock, next);
        }
    }
    lock.unlock();
    ::close(fd);
    QMetaObject::invokeMethod(this, [this] { emit closed(); }, Qt::QueuedConnection);
    lock.lock();
    threadEnded = true;
    ended.notify_all();
}

int AppendingFile::writeWhole(const QByteArray &bytes, qint64 offset)
{
    const char *data = bytes.constData();
    const qint64 size = bytes.size();
    qint64 done = 0;
    while (done < size) {
        const ssize_t count = ::pwrite(fd, data + done, size_t(size - done), off_t(offset + done));
        if (count > 0) {
            done += count;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // A regular file that takes no byte of a write has no room for it.
        const int error = count == 0 ? ENOSPC : errno;
        // Part of a line must not stay: a reader would take it for a record, and the lines
        // written after it would run into it. Should the cut itself fail, the retry writes the
        // same bytes over the same place.
        if (done > 0) {
            while (::ftruncate(fd, off_t(offset)) != 0 && errno == EINTR) {
            }
        }
        return error;
    }
    return 0;
}

int AppendingFile::sync()
{
    if (::fdatasync(fd) != 0)
        return errno;
    if (folderUnsynced) {
        // After a power cut a file whose name never reached the disk is gone, whatever it held.
        const int folder = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            // Some file systems cannot flush a folder and say so with EINVAL.
            const int error = ::fsync(folder) != 0 && errno != EINVAL ? errno : 0;
            ::close(folder);
            if (error != 0)
                return error;
        }
        folderUnsynced = false;
    }
    return 0;
}

void AppendingFile::noteFailure(bool *failing, const QString &reason)
{
    if (*failing)
        return;
    const bool inOutage = writeFailing || syncFailing;
    *failing = true;
    if (!inOutage)
        QMetaObject::invokeMethod(this, [this, reason] { emit failed(reason); }, Qt::QueuedConnection);
}

void AppendingFile::noteSuccess(bool *failing, qint64 recordsWaited)
{
    if (!*failing)
        return;
    *failing = false;
    if (!writeFailing && !syncFailing)
        QMetaObject::invokeMethod(this, [this, recordsWaited] { emit resumed(recordsWaited); },
                                  Qt::QueuedConnection);
}
