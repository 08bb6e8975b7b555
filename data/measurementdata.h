#pragma once

#include <QDateTime>
#include <QObject>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "data/blocksummary.h"
#include "data/exportprogress.h"
#include "data/measurementrecord.h"

class CsvRecordFormatter;

// Every measurement record since start-up or the last clear, in time order, as eight parallel
// sequences: record i is element i of each. The time plot keeps pointers to the sequences and
// indexes them in place; other readers copy index ranges out. Everything runs on the thread
// that owns the store, so nothing takes a lock.
//
// The sequences are QVectors: contiguous, indexable in place, and the container the rest of
// the application passes around. Each record takes 54 bytes: a local-time QDateTime is held
// inline in 8 bytes (only date-times with a time zone or UTC offset of their own go to the
// heap), then 4 + 2 + 5 x 8. Capacity beyond the records held is reserved but never written,
// so it is not resident. Beside the sequences, summaries of their blocks give the extremes of
// each value sequence and the state bits over any index range without a visit of every record,
// so that the time plot costs the same over ten million records as over ten thousand; they add
// about 5.5 bytes per record.
class MeasurementData : public QObject
{
    Q_OBJECT

public:
    explicit MeasurementData(QObject *parent = nullptr);

    // Adds one record at the end. Refuses, with a warning, a record older than the last one,
    // so that timestamps stays sorted, one without a valid timestamp or dated outside the years
    // the files hold (isRecordableTime), and any record once the store holds as many as a
    // QVector can (about 268 million).
    bool append(const QDateTime &timestamp, uint32_t frameNr, uint16_t systemState, double T,
                double rho, double nu, double eta, double nuUc);
    bool append(const MeasurementRecord &record);
    // Removes every record and gives their memory back.
    void clear();

    // The records timed from..to, both included; an invalid end leaves that side open.
    struct TimeRange
    {
        QDateTime from;
        QDateTime to;
    };
    // How many records lie in range.
    int countIn(const TimeRange &range) const;

    // What the file formats beside the store (CsvWriter, WorkbookWriter, CsvReader) build on.

    // What shows the progress of every export of every store from now on; the window sets a
    // dialog. Without one, an export only runs the event loop and cannot be stopped.
    static void setExportProgressFactory(ExportProgressFactory factory);
    // What the factory makes for kind, or, without one, progress that only runs the event loop.
    static std::unique_ptr<ExportProgress> makeExportProgress(const ExportProgressKind &kind);
    // Where an export starts: the indices [first, end) of the records in range, and the clear
    // count then, so that the export notices a store emptied and filled again under it.
    struct ExportSpan
    {
        int first;
        int end; // one past the last record to write
        uint64_t clears;
    };
    ExportSpan exportSpan(const TimeRange &range);
    enum class ExportEnd { Complete, Canceled, Failed };
    // Hands the records of span to writeRecords(first, last), indices [first, last), a batch at
    // a time, and lets the event loop run through progress between batches.
    // Records appended meanwhile are not written; a store that was cleared, even if filled again
    // since, ends the export with what was written so far, which counts as complete. Failed when
    // writeRecords returns false, Canceled when progress asks to stop.
    ExportEnd exportRecords(ExportProgress &progress, const ExportSpan &span,
                            const std::function<bool(int first, int last)> &writeRecords);
    // Appends records read from a file, in the file's order. Runs in
    // time order go in together, without append()'s checks; a record older than the one before
    // it is taken as the second time through the hour that repeats when daylight saving time
    // ends, and is otherwise refused with append()'s warning, refused(index) told of it.
    // records[index].timestamp may be changed.
    void appendFileRecords(MeasurementRecord *records, int count,
                           const std::function<void(int index)> &refused);

    // How often the store was cleared (an import clears it first); read on the GUI thread.
    uint64_t clearCount() const { return clears; }

    // Record i, copied out of the sequences.
    MeasurementRecord record(int i) const;

    // Record i as one line of the CSV file, "\n" included, into out, which must have room for
    // maxCsvRecordLineLength characters. Returns the length.
    int formatCsvLine(CsvRecordFormatter &formatter, char *out, int i) const;

    // Invalid date-times, and a span of 0, while the store is empty.
    QDateTime firstTime() const;
    QDateTime lastTime() const;
    int64_t timeSpanMs() const;

    QVector<QDateTime> timestamps; // local time, millisecond resolution, non-decreasing
    QVector<uint32_t> frameNr;
    QVector<uint16_t> systemState; // flags, see systemStateText
    QVector<double> T;             // °C
    QVector<double> rho;           // kg/m³
    QVector<double> nu;            // cSt
    QVector<double> eta;           // mPa·s
    QVector<double> nuUc;          // cSt, after the sensor's viscosity mapping

    // The summary of one of the value sequences above; null for any other sequence. Kept up to
    // date by every change to the store, read like the sequences.
    const ValueSummary *summaryOf(const QVector<double> *sequence) const;
    const StateSummary &stateSummary() const { return summaries.systemState; }

private:
    // append()'s last step, storing a record known to be in order.
    bool storeInOrder(const MeasurementRecord &record);
    // Stores records of a file known to be in time order after the last one.
    void storeRun(const MeasurementRecord *records, int count);
    void reserveMore();
    // Brings the summaries up to the records stored.
    void updateSummaries();

    // The indices [first, end) of the records in range; on the store's thread.
    std::pair<int, int> indicesIn(const TimeRange &range) const;

    // Counts clear() calls, so that an export notices a store emptied and filled again under it.
    uint64_t clears = 0;

    struct Summaries
    {
        ValueSummary T, rho, nu, eta, nuUc;
        StateSummary systemState;
    } summaries;
};
