#pragma once

#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QVector>

#include <cstdint>
#include <utility>

#include "data/blocksummary.h"
#include "data/exportprogress.h"
#include "data/measurementrecord.h"

class CsvRecordFormatter;

// Every measurement record since start-up or the last clear, in time order, as eight parallel
// sequences: record i is element i of each. The time plot keeps pointers to the sequences and
// indexes them in place; other readers copy index ranges out. Readers run on the GUI thread
// and take no lock; the mutex guards changes.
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

    // Write every record to a CSV file or an xlsx workbook, showing their progress through what
    // the export progress factory makes, which lets the event loop run: records appended
    // meanwhile stay in the store but not in the file. Both write beside the target and put the
    // file in its place only when it is complete, so an existing file stays as it was unless the
    // export succeeds. False when the file cannot be written, the target is write-protected or
    // not a regular file, or the user cancels.
    bool exportCSV(const QString &fileName);
    bool exportXLSX(const QString &fileName);
    // The records timed from..to, both included; an invalid end leaves that side open. The file
    // is laid out as a whole export, its first record in the first data row.
    struct TimeRange
    {
        QDateTime from;
        QDateTime to;
    };
    bool exportCSV(const QString &fileName, const TimeRange &range);
    bool exportXLSX(const QString &fileName, const TimeRange &range);
    // What shows the progress of every export of every store from now on; the window sets a
    // dialog. Without one, an export only runs the event loop and cannot be stopped.
    static void setExportProgressFactory(ExportProgressFactory factory);

    // How many records lie in range.
    int countIn(const TimeRange &range) const;
    // What a last line without a line end is: the last record of a file that another program
    // wrote, or, in a file that is written record by record, the line its writer was stopped in
    // the middle of. Cut short, "12.35" reads as 12.3 and a line of fewer fields as another
    // layout, so such a line is left out, with a warning.
    enum class UnendedLastLine { Read, Ignored };
    // What an import did, for the user's message: the log alone is not seen.
    struct ImportReport
    {
        int records = 0;           // records in the store afterwards
        int64_t droppedLines = 0;  // data lines read but not kept
        int64_t firstDroppedLine = 0;
        QString firstDroppedReason;
        int64_t failedLine = 0;    // the line the import stopped at; 0 when it did not stop at one
        QString failure;           // why the import failed; empty when it succeeded
    };
    // Replaces the records with those of a CSV file. False when the file cannot be opened or read,
    // is not a regular file (a pipe or a device would never end, or block the window), holds no
    // record, or a line cannot be read; the records of the lines before it stay in the store
    // then. A line older than the one before it is dropped and the import goes on.
    bool importCSV(const QString &fileName, UnendedLastLine unendedLastLine = UnendedLastLine::Read,
                   ImportReport *report = nullptr);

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
    // date by every change to the store, read like the sequences without the mutex.
    const ValueSummary *summaryOf(const QVector<double> *sequence) const;
    const StateSummary &stateSummary() const { return summaries.systemState; }

private:
    // append() with the mutex held, and its last step, storing a record known to be in order.
    bool appendLocked(const MeasurementRecord &record);
    bool storeLocked(const MeasurementRecord &record);
    // Stores records of a file known to be in time order after the last one, with the mutex held.
    void storeRunLocked(const MeasurementRecord *records, int count);
    void reserveMore();
    // Brings the summaries up to the records stored, with the mutex held.
    void updateSummariesLocked();

    struct ExportStart
    {
        int first;
        int end; // one past the last record to write
        uint64_t clears;
    };
    enum class ExportEnd { Complete, Canceled, Failed };
    ExportStart startExport(const TimeRange &range);
    // The indices [first, end) of the records in range; the mutex held or on the GUI thread.
    std::pair<int, int> indicesIn(const TimeRange &range) const;
    template <typename WriteRecords>
    ExportEnd exportRecords(ExportProgress &progress, const ExportStart &start,
                            WriteRecords writeRecords);

    // Never held across anything that can run the event loop, so an append reached from the
    // event loop never finds it taken.
    QMutex mutex;
    // Counts clear() calls, so that an export notices a store emptied and filled again under it.
    uint64_t clears = 0;

    struct Summaries
    {
        ValueSummary T, rho, nu, eta, nuUc;
        StateSummary systemState;
    } summaries;
};
