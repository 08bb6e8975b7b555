#pragma once

#include "data/appendingfile.h"
#include "data/csvformat.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

class MeasurementData;
class QSettings;

// A copy on disk of every record the store holds, so that a crash, a power cut or a hasty Clear
// loses at most the last seconds of a recording. The journal file is a CSV file exactly as the
// export writes it, so restoring it is a CSV import and any tool can read it.
//
// The journal follows the store: update() hands the records added since the last call to the
// file's writer, and a store that was cleared since (an import clears it first) makes it start a
// new file holding the store's records. Earlier files are kept, up to keptFiles, so that the
// journal before a Clear or a wrong import can still be imported.
//
// An AppendingFile writes and flushes the file on a thread of its own: each record goes to the
// operating system as it arrives (a killed process loses nothing that was written), and the disk
// gets it within syncIntervalMs; nothing here waits for the disk. When the file cannot take
// records (a full disk), failed() is emitted once, the write is tried again, and resumed() follows
// once it works: the file then holds every record of the store, in order. The records wait in
// the store meanwhile, and reach the writer a bounded slice at a time, so that an outage of days
// does not hold the store twice in memory. A file that cannot even be created is tried again
// as well.
class RecordingJournal : public QObject
{
    Q_OBJECT

public:
    // A power cut loses at most the records of the last two seconds (four polls).
    static constexpr int syncIntervalMs = AppendingFile::Timing{}.syncIntervalMs;
    // Ten files: enough to go back past a few hasty Clears or wrong imports, few enough that a
    // week-long recording (about 80 MB of CSV) is not kept many times over.
    static constexpr int keptFiles = 10;
    // The folder, inside the process's current directory: beside the settings file, which a
    // plant PC keeps per sensor, and not where the file dialogs last went.
    static const QString defaultFolderName;

    // defaultFolderName in the current directory.
    static QString defaultFolder();
    // False when settings hold "journal=false" at their top level.
    static bool enabledIn(const QSettings &settings);

    // The journal files of a folder, oldest first, as full paths. Only names this class gives
    // count ("journal-20241203T141502.125Z.csv", the UTC time the file was started), so other
    // files there are never removed.
    static QStringList journalFiles(const QString &folder);
    // Whether a file's name is one this class gives, wherever the file is now.
    static bool isJournalFileName(const QString &fileName);
    // Whether a running journal, of this or another process, writes the file now.
    static bool isInUse(const QString &fileName);
    // Whether a file holds at least one complete record line.
    static bool holdsRecords(const QString &fileName);

    // Creates a new journal file in folder (and the folder when it is missing), named after the
    // time as journalFiles() expects and sorting after every file there, and locked as a running
    // journal's file for as long as the descriptor returned stays open. -1, with the reason in
    // *error, when it cannot. Anything else that keeps a journal (the recorder) takes its files
    // from here, so that no instance removes or offers to restore a file another one writes.
    static int createFile(const QString &folder, QString *fileName, QString *error);
    // Removes the oldest journal files of folder beyond keptFiles, earlier files without a record
    // first; never current, nor a file that a running journal writes.
    static void removeOldFiles(const QString &folder, const QString &current);

    // What the owner decides for the journal; the journal reads no process-wide value itself.
    struct Options
    {
        // Off: start() and update() do nothing and no file is written.
        bool enabled = true;
        // The texts of the file's first line, as the export writes them.
        QString applicationName;
        QString companyName;
    };

    RecordingJournal(MeasurementData *store, const QString &folder, const Options &options,
                     QObject *parent = nullptr);
    // Writes what is left, flushes it to the disk and closes the file, waiting at most the
    // timing's finishTimeoutMs; a file that got no record is removed.
    ~RecordingJournal() override;

    // How the file is flushed and a failed write retried; before start().
    void setTiming(const AppendingFile::Timing &timing) { this->timing = timing; }

    // Starts the first file, with the records the store holds already, and removes the oldest
    // files beyond keptFiles. False when the file cannot be created (failed() is emitted then,
    // and it is tried again every retryIntervalMs).
    bool start();
    // Call after every change of the store.
    void update();

    // The file written now; empty before start() and while no file could be created.
    QString fileName() const;
    bool isWriting() const { return writer != nullptr; }

signals:
    // Emitted once when the journal cannot be written, with the reason and file name; the write
    // is tried again until resumed().
    void failed(const QString &reason);
    // The file takes records again after a failure, or a file could be created.
    void resumed();

private:
    bool openNewFile();
    // Hands the store's records from `handed` on to the writer, formatted in blocks: a slice at
    // most, and only while few enough wait in the writer; unbounded, all of them at once.
    void handOver(bool unbounded = false);
    void catchUp();
    // The store was cleared (an import clears it first) since the file was started.
    bool storeReplaced() const;
    void fail(const QString &reason);
    // Lets the writer of the last file finish on its own.
    void retireWriter();

    MeasurementData *store;
    QString folder;
    Options options;
    AppendingFile::Timing timing;
    std::unique_ptr<AppendingFile> writer;
    // Writers of earlier files, finishing their last lines; each goes once it has closed its file.
    std::vector<std::unique_ptr<AppendingFile>> retiring;
    int handed = 0;            // records of the store handed to the writer
    uint64_t clearsSeen = 0;   // the store's clear count when the file was started
    bool started = false;
    bool reported = false;     // failed() emitted and not resumed since
    CsvRecordFormatter formatter;
    std::vector<char> block;
    // Hands the store's records to a new file's writer a slice at a time, so that a store of
    // millions of records does not freeze the window, and waits while the writer cannot take more.
    QTimer catchUpTimer;
    // Tries again to create a file after that failed.
    QTimer reopenTimer;
};
