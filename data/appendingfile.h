#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// AppendingFile::Timing; outside the class so that a default argument can take its defaults.
struct AppendingFileTiming
{
    int syncIntervalMs = 2000;   // a power cut loses at most the last two seconds
    int retryIntervalMs = 5000;  // a write that failed (full disk, ...) is tried again this often
    // What finish() waits at most for the rest to reach the disk: time for a slow USB stick to
    // take a few megabytes, well inside a service manager's stop timeout (90 s by default).
    int finishTimeoutMs = 10000;
};

// Appends whole lines to a file on a thread of its own, so that no caller ever waits for the disk:
// a write() to a USB stick or a busy disk, and above all fdatasync(), can take seconds.
//
// A write that fails or is short (a full disk, a file size limit, an I/O error) is undone: the
// file is cut back to the end of the last chunk written whole, so that no part of a line stays
// in it, and the chunk is tried again every retryIntervalMs, with everything after it waiting
// behind it in order. failed() says once that the file cannot take records, resumed() when it
// takes them again. What waits is held in memory up to a limit; beyond it, arriving records are
// dropped and counted, so that a file that never comes back cannot take all the memory.
class AppendingFile : public QObject
{
    Q_OBJECT

public:
    using Timing = AppendingFileTiming;
    // Records wait in memory while the file cannot take them, up to this many bytes: about a day
    // at two records a second (172,800 lines of about 65 bytes are 11.2 MB).
    static constexpr qint64 defaultPendingLimitBytes = 12 * 1024 * 1024;

    explicit AppendingFile(const Timing &timing = {}, QObject *parent = nullptr);
    ~AppendingFile() override; // finish()

    void setPendingLimit(qint64 bytes);

    // Starts writing at the end of fd, an open regular file whose content ends with a whole line
    // (or is empty). The writer takes fd over and closes it when it ends; fileName is for the
    // messages. Lines appended before start() wait for it. False when fd is no file or the writer
    // was started before.
    bool start(const QString &fileName, int fd);
    // Queues whole lines holding `records` records (0 for a header). Never blocks on the disk.
    void append(const QByteArray &lines, int records);
    // Ends the file without waiting for it: the thread writes what waits (retrying as ever),
    // flushes it to the disk, closes the file and ends; closed() follows. Records appended after
    // it are dropped and counted.
    void close();
    // Writes what waits and flushes it to the disk, waiting up to timeoutMs (finishTimeoutMs
    // without it); the thread ends and the file is closed. False when records remain unwritten
    // (they are counted in recordsPending()) or the last flush failed.
    bool finish();
    bool finish(int timeoutMs);

    QString fileName() const { return name; }
    qint64 recordsWritten() const;   // in the file now (write() succeeded for their bytes)
    qint64 recordsPending() const;
    qint64 bytesPending() const;
    qint64 recordsDropped() const;

signals: // delivered on the owner's thread (queued)
    // Once per outage: "cannot write /x/y.csv: No space left on device", with the system's text.
    void failed(QString reason);
    // The file takes records again; those that waited were written in order.
    void resumed(qint64 recordsWaited);
    // The thread has ended after close() or finish().
    void closed();

private:
    using Clock = std::chrono::steady_clock;
    struct Chunk
    {
        QByteArray lines;
        int records;
    };

    void run();
    // Writes bytes at offset whole; on failure cuts the file back to offset and returns errno.
    int writeWhole(const QByteArray &bytes, qint64 offset);
    // fdatasync() of the file, and of its folder the first time. errno, or 0.
    int sync();
    // Called on the thread with the mutex held, after a write or a flush failed or succeeded.
    void noteFailure(bool *failing, const QString &reason);
    void noteSuccess(bool *failing, qint64 recordsWaited);

    const Timing timing;
    QString name;
    QByteArray folderPath;
    int fd = -1;
    // The thread only.
    qint64 fileEnd = 0;         // where the next chunk goes: the end of the last one written whole
    bool folderUnsynced = true; // a new file's name must reach the disk too

    // Shared with the thread, under the mutex.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Chunk> chunks;    // in file order; the front one is being written when frontTaken
    bool frontTaken = false;
    qint64 pendingLimit = defaultPendingLimitBytes;
    qint64 pendingBytes = 0;
    qint64 pendingRecords = 0;
    qint64 written = 0;
    qint64 dropped = 0;
    qint64 unsyncedRecords = 0;
    bool unsynced = false;
    Clock::time_point syncDue;
    bool writeFailing = false;
    bool syncFailing = false;
    Clock::time_point writeRetryAt;
    Clock::time_point syncRetryAt;
    bool closing = false;
    bool abandoned = false; // finish() gave up: the thread stops at once
    bool threadEnded = false;
    bool lastSyncFailed = false;

    // The owner's thread only (read and written under the mutex all the same).
    bool dropping = false;
    qint64 droppedSinceLog = 0;
    std::thread thread;
};
