#include "data/measurementdata.h"

#include "base/globals.h"
#include "data/csvformat.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <limits>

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
// Records written between two looks at the clear count and the progress: at most a few
// milliseconds for the workbook.
constexpr int exportBatchSize = 256;

ExportProgressFactory &exportProgressFactory()
{
    static ExportProgressFactory factory;
    return factory;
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

std::unique_ptr<ExportProgress> MeasurementData::makeExportProgress(const ExportProgressKind &kind)
{
    const ExportProgressFactory &factory = exportProgressFactory();
    if (factory) {
        if (std::unique_ptr<ExportProgress> progress = factory(kind))
            return progress;
    }
    return std::make_unique<EventLoopProgress>();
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
    return storeInOrder(record);
}

bool MeasurementData::storeInOrder(const MeasurementRecord &record)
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
    updateSummaries();
    return true;
}

void MeasurementData::storeRun(const MeasurementRecord *records, int count)
{
    const int size = timestamps.size();
    if (count == 0)
        return;
    if (int64_t(size) + count > maxRecords) {
        // One at a time up to the limit, which refuses the rest with its warning.
        for (int i = 0; i < count; ++i)
            storeInOrder(records[i]);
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
    updateSummaries();
}

void MeasurementData::updateSummaries()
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

MeasurementData::ExportSpan MeasurementData::exportSpan(const TimeRange &range)
{
    const std::pair<int, int> indices = indicesIn(range);
    return {indices.first, indices.second, clears};
}

MeasurementData::ExportEnd MeasurementData::exportRecords(
    ExportProgress &progress, const ExportSpan &span,
    const std::function<bool(int first, int last)> &writeRecords)
{
    progress.start(span.end - span.first);
    QElapsedTimer sinceUpdate;
    bool updateDue = true;
    for (int i = span.first; i < span.end;) {
        if (updateDue) {
            if (!progress.update(i - span.first))
                return ExportEnd::Canceled;
            sinceUpdate.start();
        }
        const int last = std::min({span.end, i + exportBatchSize, int(timestamps.size())});
        if (clears != span.clears || i >= last)
            break;
        if (!writeRecords(i, last))
            return ExportEnd::Failed;
        i = last;
        updateDue = sinceUpdate.elapsed() >= progressIntervalMs;
    }
    progress.update(span.end - span.first);
    return ExportEnd::Complete;
}

void MeasurementData::appendFileRecords(MeasurementRecord *records, int count,
                                        const std::function<void(int index)> &refused)
{
    // Runs of records in time order go in together; a record older than the one before it
    // ends the run and is handled on its own.
    int runStart = 0;
    for (int i = 0; i < count; ++i) {
        MeasurementRecord &record = records[i];
        const bool older = i > runStart
                               ? record.timestamp < records[i - 1].timestamp
                               : !timestamps.isEmpty() && record.timestamp < timestamps.constLast();
        if (!older)
            continue;
        storeRun(records + runStart, i - runStart);
        // The second time through the hour that repeats when daylight saving time ends, the
        // times read as the first would go back. Any other record older than the one before
        // is refused with the store's warning, and the rest of the file is still read.
        record.timestamp = laterOccurrence(record.timestamp, timestamps.constLast());
        if (!append(record))
            refused(i);
        runStart = i + 1;
    }
    storeRun(records + runStart, count - runStart);
}
