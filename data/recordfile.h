#pragma once

#include "data/appendingfile.h"
#include "data/csvformat.h"
#include "data/measurementrecord.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// The file a recorder without a window appends its records to, one at a time as they come: a
// CSV file it is given, or a new journal file in a folder. Keeps no record beyond the last one
// and those that wait in its AppendingFile, so that its memory stays flat over months.
//
// Before a record is written it is compared with the last one in the file: the same measurement
// again (a restart within the sensor's second) is left out, and an older one (the clock went back
// between runs) starts a new file beside it, so that every file reads back in time order.
class RecordFile : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString applicationName;   // the header's texts, as csvHeader takes them
        QString companyName;
        AppendingFile::Timing timing;
        qint64 pendingLimitBytes = AppendingFile::defaultPendingLimitBytes;
    };

    explicit RecordFile(const Options &options, QObject *parent = nullptr);
    ~RecordFile() override; // finish()

    // --csv FILE: appends to the file (created with its header when missing or empty). Refuses
    // (false, *error says why) a path that is not a regular file, or a file that is not one of
    // ours (no column line near its start). Removes a cut last line (logged). Reads the file's
    // last record line (time, frame number) so append() can tell a repeat.
    bool openCsv(const QString &fileName, QString *error);
    // --journal FOLDER: a new file in the folder, named, locked and pruned as RecordingJournal
    // does, so that the window never offers to restore or removes a file a running recorder
    // writes.
    bool openJournal(const QString &folder, QString *error);

    enum class Appended { Queued, Repeat, NewFile };
    // Repeat: the record's frame number equals the last record's in the file (a restart within
    // the same sensor second): not written. NewFile: the record is older than the file's last
    // record (the clock stepped back between runs): a new file beside it, "name-2.csv" (first free
    // suffix; in journal mode simply a new journal file), started with its header, with a warning
    // in the log naming both files; the record goes there.
    Appended append(const MeasurementRecord &record);

    QString fileName() const;          // the file written now
    qint64 recordsInFile() const;      // records this run put into its file(s)
    qint64 recordsWaiting() const;
    qint64 recordsDropped() const;
    // Everything written and flushed to the disk, waiting at most the timing's finishTimeoutMs;
    // false (logged) if not.
    bool finish();

signals:
    // The file cannot take records now ("cannot write /x/y.csv: No space left on device"), once
    // per outage; they wait in memory and are tried again every retryIntervalMs. Not logged here.
    void failed(QString reason);
    // The file takes records again; those that waited were written in order. Not logged here.
    void resumed(qint64 recordsWaited);

private:
    // A count of the file written now and of those before it this run.
    qint64 total(qint64 (AppendingFile::*count)() const) const;
    // Starts writing the file open as fd, beginning with first (its header, or nothing); the
    // writer then owns fd. False, fd still open, when fd is no regular file.
    bool startWriter(const QString &name, int fd, const QByteArray &first);
    // Opens the file for records older than the last: the next free "name-N.csv", or a new
    // journal file. -1 with the reason in *error when it cannot.
    int createNextFile(QString *name, QString *error);
    // Takes the last record line among the whole lines of the file's end as the last record.
    void readLastRecord(const QByteArray &tail, bool startsInsideALine);

    enum class Mode { Closed, Csv, Journal };

    Options options;
    Mode mode = Mode::Closed;
    QString givenName;   // the CSV file or journal folder named on the command line
    std::unique_ptr<AppendingFile> writer;
    // Files of this run that records older than theirs made the recorder leave; written to the
    // end in the background.
    std::vector<std::unique_ptr<AppendingFile>> earlierFiles;
    bool haveLast = false;
    QDateTime lastTime;
    uint32_t lastFrameNr = 0;
    CsvRecordFormatter formatter;
    bool finished = false;
    bool finishedWhole = false;
};
