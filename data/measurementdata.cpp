#include "data/measurementdata.h"

#include "base/globals.h"
#include "data/besideeventloop.h"
#include "data/csvformat.h"
#include "data/exporttarget.h"
#include "data/xlsxexport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>

#include <algorithm>
#include <limits>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The one store of the process, there before main and every window, never deleted.
MeasurementData *measurementData = new MeasurementData;

namespace {

template <typename Element>
void releaseAll(QVector<Element> &sequence)
{
    QVector<Element>().swap(sequence);
}

// The sequences grow by reserving four times the records held rather than by QVector's own
// doubling. QVector grows by allocating a new block and copying into it, faulting every copied
// page in again, with the GUI thread stalled meanwhile (half a gigabyte at ten million records).
// With doubling the copies add up to one to two times the records held; growing fourfold, to a
// third to four thirds, in half as many stalls. The extra capacity costs address space only:
// blocks this size are mapped by the allocator, and a page nobody has written to is not resident.
constexpr int initialCapacity = 4096; // records, about 34 minutes of polling at 2 Hz
constexpr int64_t growthFactor = 4;

// QVector keeps its size in an int and allocates at most INT_MAX bytes per block, header
// included; the double sequences reach that first, at about 268 million records.
constexpr int maxRecords = (std::numeric_limits<int>::max() - 64) / int(sizeof(double));

// An export updates its progress, which runs the event loop, every 50 ms: often enough for
// the poll timer, the link's replies and the Cancel button, rarely enough not to cost anything.
// (Once per record, the event loop would take minutes over a million records.)
constexpr qint64 progressIntervalMs = 50;
// Records written under one lock of the mutex: at most a few milliseconds for the workbook.
constexpr int exportBatchSize = 256;

// Records the import reads before it takes the mutex to store them.
constexpr int importBatchSize = 256;

// The CSV export hands the file blocks of 256 KiB, written straight through.
constexpr size_t csvBlockSize = 256 * 1024;

ExportProgressFactory &exportProgressFactory()
{
    static ExportProgressFactory factory;
    return factory;
}

std::unique_ptr<ExportProgress> makeExportProgress(const ExportProgressKind &kind)
{
    const ExportProgressFactory &factory = exportProgressFactory();
    if (factory) {
        if (std::unique_ptr<ExportProgress> progress = factory(kind))
            return progress;
    }
    return std::make_unique<EventLoopProgress>();
}
} // namespace

bool EventLoopProgress::update(int)
{
    QCoreApplication::processEvents();
    return true;
}

void MeasurementData::setExportProgressFactory(ExportProgressFactory factory)
{
    exportProgressFactory() = std::move(factory);
}

MeasurementData::MeasurementData(QObject *parent)
    : QObject(parent)
{
}

bool MeasurementData::append(const QDateTime &timestamp, uint32_t frameNr, uint16_t systemState,
                             double T, double rho, double nu, double eta, double nuUc)
{
    return append({timestamp, frameNr, systemState, T, rho, nu, eta, nuUc});
}

bool MeasurementData::append(const MeasurementRecord &record)
{
    QMutexLocker locker(&mutex);
    return appendLocked(record);
}

bool MeasurementData::appendLocked(const MeasurementRecord &record)
{
    const QDateTime &timestamp = record.timestamp;
    // An invalid date-time has no place in the time order, and as the first record it would make
    // firstTime() report an empty store.
    if (!timestamp.isValid()) {
        qWarning() << "MeasurementData: invalid timestamp, record not stored";
        return false;
    }
    // A year the files cannot hold would be exported and journaled, and then not read back.
    if (!isRecordableTime(timestamp)) {
        qWarning().noquote() << QStringLiteral("MeasurementData: timestamp %1 outside the years "
                                                "%2 to %3, record not stored")
                                     .arg(timestamp.toString(csvTimestampFormat))
                                     .arg(firstRecordYear)
                                     .arg(lastRecordYear);
        return false;
    }
    // QDateTime compares the instants, so the hour that repeats when daylight saving time ends
    // is not mistaken for going back in time. Between two local times with the same daylight
    // saving state it compares the stored milliseconds directly, which keeps this at about 10 ns
    // where converting to milliseconds since the epoch costs a mktime() call (0.3 to 1.5 us).
    if (!timestamps.isEmpty() && timestamp < timestamps.constLast()) {
        qWarning().noquote() << "MeasurementData: new timestamp" << timestamp.toString(csvTimestampFormat)
                             << "is older than last data time"
                             << timestamps.constLast().toString(csvTimestampFormat);
        return false;
    }
    return storeLocked(record);
}

bool MeasurementData::storeLocked(const MeasurementRecord &record)
{
    if (timestamps.size() == timestamps.capacity()) {
        if (timestamps.size() >= maxRecords) {
            qWarning() << "MeasurementData: store is full, record not stored";
            return false;
        }
        reserveMore();
    }
    timestamps.append(record.timestamp);
    frameNr.append(record.frameNr);
    systemState.append(record.systemState);
    T.append(record.T);
    rho.append(record.rho);
    nu.append(record.nu);
    eta.append(record.eta);
    nuUc.append(record.nuUc);
    updateSummariesLocked();
    return true;
}

void MeasurementData::storeRunLocked(const MeasurementRecord *records, int count)
{
    const int size = timestamps.size();
    if (count == 0)
        return;
    if (int64_t(size) + count > maxRecords) {
        // One at a time up to the limit, which refuses the rest with its warning.
        for (int i = 0; i < count; ++i)
            storeLocked(records[i]);
        return;
    }
    // A run is at most a batch of the import, far below the least the sequences grow by.
    if (timestamps.capacity() < size + count)
        reserveMore();
    for (int i = 0; i < count; ++i)
        timestamps.append(records[i].timestamp);
    // The plain sequences are extended once and filled in place, without append()'s checks.
    const auto fill = [&](auto &sequence, auto field) {
        sequence.resize(size + count);
        auto *out = sequence.data() + size;
        for (int i = 0; i < count; ++i)
            out[i] = records[i].*field;
    };
    fill(frameNr, &MeasurementRecord::frameNr);
    fill(systemState, &MeasurementRecord::systemState);
    fill(T, &MeasurementRecord::T);
    fill(rho, &MeasurementRecord::rho);
    fill(nu, &MeasurementRecord::nu);
    fill(eta, &MeasurementRecord::eta);
    fill(nuUc, &MeasurementRecord::nuUc);
    updateSummariesLocked();
}

void MeasurementData::updateSummariesLocked()
{
    // The summaries keep in step: nothing to do for most appends, until a block is complete.
    const int count = timestamps.size();
    if (count - summaries.systemState.summarised() < StateSummary::leafBlock)
        return;
    summaries.T.update(T.constData(), count);
    summaries.rho.update(rho.constData(), count);
    summaries.nu.update(nu.constData(), count);
    summaries.eta.update(eta.constData(), count);
    summaries.nuUc.update(nuUc.constData(), count);
    summaries.systemState.update(systemState.constData(), count);
}

const ValueSummary *MeasurementData::summaryOf(const QVector<double> *sequence) const
{
    if (sequence == &T)
        return &summaries.T;
    if (sequence == &rho)
        return &summaries.rho;
    if (sequence == &nu)
        return &summaries.nu;
    if (sequence == &eta)
        return &summaries.eta;
    if (sequence == &nuUc)
        return &summaries.nuUc;
    return nullptr;
}

MeasurementRecord MeasurementData::record(int i) const
{
    return {timestamps.at(i), frameNr.at(i), systemState.at(i), T.at(i),
            rho.at(i),        nu.at(i),      eta.at(i),         nuUc.at(i)};
}

int MeasurementData::formatCsvLine(CsvRecordFormatter &formatter, char *out, int i) const
{
    return formatter.format(out, record(i));
}

void MeasurementData::clear()
{
    QMutexLocker locker(&mutex);
    ++clears;
    // Not QVector::clear(), which keeps the capacity: after ten million records that would hold
    // on to more than half a gigabyte.
    releaseAll(timestamps);
    releaseAll(frameNr);
    releaseAll(systemState);
    releaseAll(T);
    releaseAll(rho);
    releaseAll(nu);
    releaseAll(eta);
    releaseAll(nuUc);
    summaries = Summaries();
}

void MeasurementData::reserveMore()
{
    const int capacity = int(std::min<int64_t>(
        maxRecords, std::max<int64_t>(initialCapacity, timestamps.size() * growthFactor)));
    timestamps.reserve(capacity);
    frameNr.reserve(capacity);
    systemState.reserve(capacity);
    T.reserve(capacity);
    rho.reserve(capacity);
    nu.reserve(capacity);
    eta.reserve(capacity);
    nuUc.reserve(capacity);
}

QDateTime MeasurementData::firstTime() const
{
    return timestamps.isEmpty() ? QDateTime() : timestamps.constFirst();
}

QDateTime MeasurementData::lastTime() const
{
    return timestamps.isEmpty() ? QDateTime() : timestamps.constLast();
}

int64_t MeasurementData::timeSpanMs() const
{
    return timestamps.isEmpty() ? 0 : timestamps.constFirst().msecsTo(timestamps.constLast());
}

std::pair<int, int> MeasurementData::indicesIn(const TimeRange &range) const
{
    const auto begin = timestamps.cbegin();
    const auto end = timestamps.cend();
    const auto first = range.from.isValid() ? std::lower_bound(begin, end, range.from) : begin;
    const auto last = range.to.isValid() ? std::upper_bound(first, end, range.to) : end;
    return {int(first - begin), int(last - begin)};
}

int MeasurementData::countIn(const TimeRange &range) const
{
    const std::pair<int, int> indices = indicesIn(range);
    return indices.second - indices.first;
}

MeasurementData::ExportStart MeasurementData::startExport(const TimeRange &range)
{
    QMutexLocker locker(&mutex);
    const std::pair<int, int> indices = indicesIn(range);
    return {indices.first, indices.second, clears};
}

// Writes the records of start.first..start.end through writeRecords(first, last), a batch at a
// time under the mutex, and lets the event loop run between batches. Records appended meanwhile
// (index start.end and beyond) are not written; a store that was cleared, even if filled again since,
// ends the export with what was written so far, which counts as complete.
template <typename WriteRecords>
MeasurementData::ExportEnd MeasurementData::exportRecords(ExportProgress &progress,
                                                          const ExportStart &start,
                                                          WriteRecords writeRecords)
{
    progress.start(start.end - start.first);
    QElapsedTimer sinceUpdate;
    bool updateDue = true;
    for (int i = start.first; i < start.end;) {
        if (updateDue) {
            if (!progress.update(i - start.first))
                return ExportEnd::Canceled;
            sinceUpdate.start();
        }
        {
            QMutexLocker locker(&mutex);
            const int last = std::min({start.end, i + exportBatchSize, int(timestamps.size())});
            if (clears != start.clears || i >= last)
                break;
            if (!writeRecords(i, last))
                return ExportEnd::Failed;
            i = last;
        }
        updateDue = sinceUpdate.elapsed() >= progressIntervalMs;
    }
    progress.update(start.end - start.first);
    return ExportEnd::Complete;
}

bool MeasurementData::exportCSV(const QString &fileName)
{
    return exportCSV(fileName, TimeRange());
}

bool MeasurementData::exportCSV(const QString &fileName, const TimeRange &range)
{
    const std::unique_ptr<ExportProgress> progress = makeExportProgress({QStringLiteral("CSV Export"), false});

    // Written under a temporary name beside the target and renamed over it only once every line
    // is written and on the disk: a full disk, a cancel or a crash leaves an earlier file as it
    // was, and never a file whose cut last line would read back as a record with wrong values.
    QSaveFile file(fileName);
    const QString refusal = exportTargetProblem(fileName);
    if (!refusal.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qWarning().noquote() << "MeasurementData: cannot open CSV file for writing:"
                             << (refusal.isEmpty() ? file.errorString() : refusal);
        return false;
    }

    std::vector<char> block(csvBlockSize + size_t(maxCsvRecordLineLength));
    size_t filled = 0;
    const auto writeBlock = [&]() {
        const bool written = file.write(block.data(), qint64(filled)) == qint64(filled);
        filled = 0;
        return written;
    };

    const QByteArray header = csvHeader(applicationName, companyName);
    CsvRecordFormatter formatter;
    ExportEnd end = ExportEnd::Failed;
    if (file.write(header) == header.size()) {
        end = exportRecords(*progress, startExport(range), [&](int first, int last) {
            for (int i = first; i < last; ++i) {
                filled += size_t(formatCsvLine(formatter, block.data() + filled, i));
                if (filled >= csvBlockSize && !writeBlock())
                    return false;
            }
            return true;
        });
    }

    if (end == ExportEnd::Canceled) {
        file.cancelWriting();
        qDebug() << "MeasurementData: CSV export canceled.";
        return false;
    }
    // commit() flushes, syncs the file to the disk and renames it; without it the temporary
    // file is removed.
    if (end != ExportEnd::Complete || !writeBlock() || !file.commit()) {
        qWarning().noquote() << "MeasurementData: error while writing to CSV file:"
                             << file.errorString();
        return false;
    }
    qDebug().noquote() << "MeasurementData: CSV exported:" << fileName;
    return true;
}

namespace {
// Opens fileName for reading only when it is a regular file. A FIFO's open() waits for a writer
// and /dev/zero never ends: either would hang the window. The check is made on what was opened,
// so a file swapped for something else after a look at its name is still caught.
bool openRegularFile(QFile &file, const QString &fileName, QString *failure)
{
#ifdef Q_OS_UNIX
    // Non-blocking, so that opening a FIFO returns at once; reads of a regular file never block.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *failure = qt_error_string(errno);
        return false;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *failure = QStringLiteral("not a regular file");
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *failure = file.errorString();
        return false;
    }
    return true;
#else
    if (QFileInfo::exists(fileName) && !QFileInfo(fileName).isFile()) {
        *failure = QStringLiteral("not a regular file");
        return false;
    }
    file.setFileName(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *failure = file.errorString();
        return false;
    }
    return true;
#endif
}
} // namespace

bool MeasurementData::importCSV(const QString &fileName, UnendedLastLine unendedLastLine,
                                ImportReport *report)
{
    ImportReport ignored;
    ImportReport &result = report ? *report : ignored;
    result = ImportReport();

    QFile file;
    QString openFailure;
    if (!openRegularFile(file, fileName, &openFailure)) {
        qWarning().noquote() << "MeasurementData: cannot open CSV file for reading:" << openFailure;
        result.records = timestamps.size();
        result.failure = openFailure;
        return false;
    }
    clear();

    CsvLineReader reader(&file);
    CsvLineParser parser;
    // Records go into the store a batch at a time under one lock of the mutex, each as append()
    // takes it. Nothing here runs the event loop.
    std::vector<MeasurementRecord> batch(importBatchSize);
    std::vector<qint64> batchLines(importBatchSize);
    int batched = 0;
    const auto noteDropped = [&result](qint64 lineNumber, const QString &reason) {
        if (result.droppedLines++ == 0) {
            result.firstDroppedLine = lineNumber;
            result.firstDroppedReason = reason;
        }
    };
    const auto appendBatch = [&]() {
        QMutexLocker locker(&mutex);
        // Runs of records in time order go in together; a record older than the one before it
        // ends the run and is handled on its own.
        int runStart = 0;
        for (int i = 0; i < batched; ++i) {
            MeasurementRecord &record = batch[size_t(i)];
            const bool older = i > runStart
                                   ? record.timestamp < batch[size_t(i - 1)].timestamp
                                   : !timestamps.isEmpty() && record.timestamp < timestamps.constLast();
            if (!older)
                continue;
            storeRunLocked(batch.data() + runStart, i - runStart);
            // The second time through the hour that repeats when daylight saving time ends, the
            // times read as the first would go back. Any other record older than the one before
            // is refused with the store's warning, and the rest of the file is still read.
            record.timestamp = laterOccurrence(record.timestamp, timestamps.constLast());
            if (!appendLocked(record))
                noteDropped(batchLines[size_t(i)], QStringLiteral("earlier than the line before it"));
            runStart = i + 1;
        }
        storeRunLocked(batch.data() + runStart, batched - runStart);
        batched = 0;
    };
    const auto fail = [&](qint64 lineNumber, const QString &failure) {
        appendBatch();
        result.records = timestamps.size();
        result.failedLine = lineNumber;
        result.failure = failure;
        return false;
    };

    std::string_view line;
    qint64 lineNumber = 0;
    while (reader.readLine(&line)) {
        ++lineNumber;
        // Not counted as a line left out: a journal's writer stopped in the middle of it, and
        // the record was never complete.
        if (unendedLastLine == UnendedLastLine::Ignored && !reader.lineEnded()) {
            qWarning().noquote() << "MeasurementData: CSV import line:" << lineNumber
                                 << "incomplete, left out";
            break;
        }
        const CsvLine parsed = parser.parse(line, &batch[size_t(batched)]);
        if (parsed == CsvLine::Skipped)
            continue;
        if (parsed != CsvLine::Record) {
            qWarning().noquote() << "MeasurementData: CSV import line:" << lineNumber
                                 << csvFailureText(parsed);
            return fail(lineNumber, csvFailureText(parsed));
        }
        batchLines[size_t(batched)] = lineNumber;
        if (++batched == importBatchSize)
            appendBatch();
    }
    appendBatch();
    result.records = timestamps.size();
    if (reader.failed()) {
        qWarning().noquote() << "MeasurementData: error while reading CSV file:"
                             << file.errorString();
        return fail(0, file.errorString());
    }
    if (timestamps.isEmpty()) {
        // An empty file, one of comments only, or one whose lines end in a carriage return alone
        // (read as one long comment line): nothing was imported, which is no success.
        const QString failure = reader.sawLoneCarriageReturn()
                                    ? QStringLiteral("no record in the file; its lines end in a "
                                                     "carriage return alone")
                                    : QStringLiteral("no record in the file");
        qWarning().noquote() << "MeasurementData: CSV import:" << failure;
        return fail(0, failure);
    }
    if (result.droppedLines > 0)
        qWarning().noquote() << QStringLiteral("MeasurementData: CSV import: %1 lines left out, "
                                               "the first line %2: %3")
                                    .arg(result.droppedLines)
                                    .arg(result.firstDroppedLine)
                                    .arg(result.firstDroppedReason);
    return true;
}

bool MeasurementData::exportXLSX(const QString &fileName)
{
    return exportXLSX(fileName, TimeRange());
}

bool MeasurementData::exportXLSX(const QString &fileName, const TimeRange &range)
{
    // The progress stays up after the last record, for the compression below.
    const std::unique_ptr<ExportProgress> progress = makeExportProgress({QStringLiteral("XLSX Export"), true});

    const ExportStart start = startExport(range);
    XlsxExport workbook(fileName);
    if (!workbook.begin(applicationName, companyName)) {
        qWarning().noquote() << "MeasurementData: cannot create XLSX file:"
                             << workbook.errorString();
        return false;
    }

    const ExportEnd end = exportRecords(*progress, start, [&](int first, int last) {
        for (int i = first; i < last; ++i) {
            if (!workbook.writeRecord(i - start.first, record(i)))
                return false;
        }
        return true;
    });
    if (end == ExportEnd::Canceled) {
        workbook.discard();
        qDebug() << "MeasurementData: XLSX export canceled.";
        return false;
    }
    bool saved = end == ExportEnd::Complete;
    if (saved) {
        // Compressing the workbook is most of the export's time, some 8 s for a million
        // records, and the library cannot stop half-way. It runs on a thread of its own so that
        // the live poll goes on recording meanwhile; the dialog, modal as before, shows only
        // that work goes on. The records are all in the library's files by now: nothing there
        // touches the store.
        progress->finishing();
        saved = runBesideEventLoop([&workbook] { return workbook.save(); });
    }
    if (!saved) {
        workbook.discard();
        qWarning().noquote() << "MeasurementData: cannot save XLSX file:" << workbook.errorString();
        return false;
    }
    qDebug().noquote() << "MeasurementData: XLSX exported:" << fileName;
    return true;
}
