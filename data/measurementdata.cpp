#include "data/measurementdata.h"

#include "app/globals.h"
#include "data/besideeventloop.h"
#include "data/csvformat.h"
#include "data/xlsxexport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QProgressDialog>

#include <algorithm>
#include <limits>
#include <vector>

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

// An export updates its progress dialog, which runs the event loop, every 50 ms: often enough for
// the poll timer, the link's replies and the Cancel button, rarely enough not to cost anything.
// (Once per record, the event loop would take minutes over a million records.)
constexpr qint64 progressIntervalMs = 50;
// Records written under one lock of the mutex: at most a few milliseconds for the workbook.
constexpr int exportBatchSize = 256;

// Records the import reads before it takes the mutex to store them.
constexpr int importBatchSize = 256;

// The CSV export hands the file blocks of 256 KiB, written straight through.
constexpr size_t csvBlockSize = 256 * 1024;

void setUpProgress(QProgressDialog &progress)
{
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(1000); // shown only for an export that lasts longer
}
} // namespace

MeasurementData::MeasurementData(QObject *parent)
    : QObject(parent)
{
}

bool MeasurementData::append(const QDateTime &timestamp, uint32_t frameNr, uint16_t systemState,
                             double T, double rho, double nu, double eta, double nuUc)
{
    QMutexLocker locker(&mutex);
    return appendLocked(timestamp, frameNr, systemState, T, rho, nu, eta, nuUc);
}

bool MeasurementData::appendLocked(const QDateTime &timestamp, uint32_t frameNr,
                                   uint16_t systemState, double T, double rho, double nu,
                                   double eta, double nuUc)
{
    // An invalid date-time has no place in the time order, and as the first record it would make
    // firstTime() report an empty store.
    if (!timestamp.isValid()) {
        qWarning() << "MeasurementData: invalid timestamp, record not stored";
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
    return storeLocked(timestamp, frameNr, systemState, T, rho, nu, eta, nuUc);
}

bool MeasurementData::storeLocked(const QDateTime &timestamp, uint32_t frameNr,
                                  uint16_t systemState, double T, double rho, double nu,
                                  double eta, double nuUc)
{
    if (timestamps.size() == timestamps.capacity()) {
        if (timestamps.size() >= maxRecords) {
            qWarning() << "MeasurementData: store is full, record not stored";
            return false;
        }
        reserveMore();
    }
    timestamps.append(timestamp);
    this->frameNr.append(frameNr);
    this->systemState.append(systemState);
    this->T.append(T);
    this->rho.append(rho);
    this->nu.append(nu);
    this->eta.append(eta);
    this->nuUc.append(nuUc);
    return true;
}

void MeasurementData::storeRunLocked(const CsvRecord *records, int count)
{
    const int size = timestamps.size();
    if (count == 0)
        return;
    if (int64_t(size) + count > maxRecords) {
        // One at a time up to the limit, which refuses the rest with its warning.
        for (int i = 0; i < count; ++i) {
            const CsvRecord &r = records[i];
            storeLocked(r.timestamp, r.frameNr, r.systemState, r.T, r.rho, r.nu, r.eta, r.nuUc);
        }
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
    fill(frameNr, &CsvRecord::frameNr);
    fill(systemState, &CsvRecord::systemState);
    fill(T, &CsvRecord::T);
    fill(rho, &CsvRecord::rho);
    fill(nu, &CsvRecord::nu);
    fill(eta, &CsvRecord::eta);
    fill(nuUc, &CsvRecord::nuUc);
}

int MeasurementData::formatCsvLine(CsvRecordFormatter &formatter, char *out, int i) const
{
    return formatter.format(out, timestamps.at(i), frameNr.at(i), systemState.at(i), T.at(i),
                            rho.at(i), nu.at(i), eta.at(i), nuUc.at(i));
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

MeasurementData::ExportStart MeasurementData::startExport()
{
    QMutexLocker locker(&mutex);
    return {timestamps.size(), clears};
}

// Writes the records that existed at start through writeRecords(first, last), a batch at a time
// under the mutex, and lets the event loop run between batches. Records appended meanwhile (index
// start.count and beyond) are not written; a store that was cleared, even if filled again since,
// ends the export with what was written so far, which counts as complete.
template <typename WriteRecords>
MeasurementData::ExportEnd MeasurementData::exportRecords(QProgressDialog &progress,
                                                          const ExportStart &start,
                                                          WriteRecords writeRecords)
{
    progress.setMaximum(start.count);
    QElapsedTimer sinceUpdate;
    bool updateDue = true;
    for (int i = 0; i < start.count;) {
        if (updateDue) {
            if (progress.wasCanceled())
                return ExportEnd::Canceled;
            progress.setValue(i);
            // Until the dialog shows, setting its value does not run the event loop.
            if (!progress.isVisible())
                QCoreApplication::processEvents();
            if (progress.wasCanceled())
                return ExportEnd::Canceled;
            sinceUpdate.start();
        }
        {
            QMutexLocker locker(&mutex);
            const int last = std::min({start.count, i + exportBatchSize, timestamps.size()});
            if (clears != start.clears || i >= last)
                break;
            if (!writeRecords(i, last))
                return ExportEnd::Failed;
            i = last;
        }
        updateDue = sinceUpdate.elapsed() >= progressIntervalMs;
    }
    progress.setValue(start.count);
    return ExportEnd::Complete;
}

bool MeasurementData::exportCSV(const QString &fileName)
{
    QProgressDialog progress(QStringLiteral("CSV Export"), QStringLiteral("Cancel"), 0, 100);
    setUpProgress(progress);

    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        qWarning() << "MeasurementData: cannot open CSV file for writing";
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
        end = exportRecords(progress, startExport(), [&](int first, int last) {
            for (int i = first; i < last; ++i) {
                filled += size_t(formatCsvLine(formatter, block.data() + filled, i));
                if (filled >= csvBlockSize && !writeBlock())
                    return false;
            }
            return true;
        });
    }

    // What was formatted goes to the file in every case: after a cancel the file ends with the
    // last whole line written.
    const bool written = end != ExportEnd::Failed && writeBlock() && file.flush();
    file.close();
    if (end == ExportEnd::Canceled && written) {
        qDebug() << "MeasurementData: CSV export canceled.";
        return false;
    }
    if (!written) {
        qWarning() << "MeasurementData: error while writing to CSV file";
        return false;
    }
    qDebug().noquote() << "MeasurementData: CSV exported:" << fileName;
    return true;
}

bool MeasurementData::importCSV(const QString &fileName, UnendedLastLine unendedLastLine)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning() << "MeasurementData: cannot open CSV file for reading";
        return false;
    }
    clear();

    CsvLineReader reader(&file);
    CsvLineParser parser;
    // Records go into the store a batch at a time under one lock of the mutex, each as append()
    // takes it. Nothing here runs the event loop.
    std::vector<CsvRecord> batch(importBatchSize);
    int batched = 0;
    const auto appendBatch = [&]() {
        QMutexLocker locker(&mutex);
        // Runs of records in time order go in together; a record older than the one before it
        // ends the run and is handled on its own.
        int runStart = 0;
        for (int i = 0; i < batched; ++i) {
            CsvRecord &record = batch[size_t(i)];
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
            appendLocked(record.timestamp, record.frameNr, record.systemState, record.T,
                         record.rho, record.nu, record.eta, record.nuUc);
            runStart = i + 1;
        }
        storeRunLocked(batch.data() + runStart, batched - runStart);
        batched = 0;
    };

    std::string_view line;
    qint64 lineNumber = 0;
    while (reader.readLine(&line)) {
        ++lineNumber;
        if (unendedLastLine == UnendedLastLine::Ignored && !reader.lineEnded()) {
            qWarning().noquote() << "MeasurementData: CSV import line:" << lineNumber
                                 << "incomplete, left out";
            break;
        }
        const CsvLine result = parser.parse(line, &batch[size_t(batched)]);
        if (result == CsvLine::Skipped)
            continue;
        if (result != CsvLine::Record) {
            appendBatch();
            qWarning().noquote() << "MeasurementData: CSV import line:" << lineNumber
                                 << csvFailureText(result);
            return false;
        }
        if (++batched == importBatchSize)
            appendBatch();
    }
    appendBatch();
    if (reader.failed()) {
        qWarning().noquote() << "MeasurementData: error while reading CSV file:"
                             << file.errorString();
        return false;
    }
    return true;
}

bool MeasurementData::exportXLSX(const QString &fileName)
{
    QProgressDialog progress(QStringLiteral("XLSX Export"), QStringLiteral("Cancel"), 0, 100);
    setUpProgress(progress);
    // The dialog stays up after the last record, for the compression below.
    progress.setAutoReset(false);
    progress.setAutoClose(false);

    const ExportStart start = startExport();
    if (start.count > XlsxExport::maxRecords) {
        // Rows beyond the sheet's last would be lost while the workbook looked complete.
        qWarning().noquote() << "MeasurementData: XLSX export holds at most"
                             << XlsxExport::maxRecords << "records, the store holds"
                             << start.count;
        return false;
    }
    XlsxExport workbook(fileName);
    if (!workbook.begin(applicationName, companyName)) {
        qWarning().noquote() << "MeasurementData: cannot create XLSX file:"
                             << workbook.errorString();
        return false;
    }

    const ExportEnd end = exportRecords(progress, start, [&](int first, int last) {
        for (int i = first; i < last; ++i) {
            if (!workbook.writeRecord(i, timestamps.at(i), frameNr.at(i), systemState.at(i),
                                      T.at(i), rho.at(i), nu.at(i), eta.at(i), nuUc.at(i)))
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
        progress.setCancelButton(nullptr);
        progress.setRange(0, 0);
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
