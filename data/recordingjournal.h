#pragma once

#include "data/csvformat.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

class MeasurementData;
class QSettings;
class FileSyncThread;

// A copy on disk of every record the store holds, so that a crash, a power cut or a hasty Clear
// loses at most the last seconds of a recording. The journal file is a CSV file exactly as the
// export writes it, so restoring it is a CSV import and any tool can read it.
//
// The journal follows the store: update() writes the records added since the last call, and a
// store that was cleared since (an import clears it first) makes it start a new file holding the
// store's records. Earlier files are kept, up to keptFiles, so that the journal before a Clear or
// a wrong import can still be imported.
//
// Each record goes to the operating system as it arrives, a few dozen bytes in one write() call:
// a killed process then loses nothing that was accepted. Flushing to the disk itself waits up to
// syncIntervalMs, on a thread of its own, because fdatasync() on a USB stick or a busy disk can
// take long enough to stall the poll. When the file cannot be written, failed() is emitted once,
// writing stops and the records stay in memory only; the next Clear or import tries a new file.
class RecordingJournal : public QObject
{
    Q_OBJECT

public:
    // A power cut loses at most the records of the last two seconds (four polls).
    static constexpr int syncIntervalMs = 2000;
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
    // Writes what is left, flushes it to the disk and closes the file; a file that got no record
    // is removed.
    ~RecordingJournal() override;

    // Starts the first file, with the records the store holds already, and removes the oldest
    // files beyond keptFiles. False when the file cannot be written (failed() is emitted then).
    bool start();
    // Call after every change of the store.
    void update();

    // The file written now; empty before start() and after a failure.
    QString fileName() const;
    bool isWriting() const { return file.isOpen(); }

signals:
    // Emitted once when the journal cannot be written, with the reason and file name.
    void failed(const QString &reason);
    // A new file could be written after a failure.
    void resumed();

private:
    bool openNewFile();
    // Writes records of the store up to index last, formatted in blocks.
    bool writeRecords(int last);
    void catchUp();
    void syncNow();
    // Hands the file (and the folder, when a file was created in it) to the flush thread; false
    // when the thread is still busy with the last one.
    bool requestSync();
    // The store was cleared (an import clears it first) since the file was started.
    bool storeReplaced() const;
    void fail(const QString &reason);
    void closeFile();
    void removeOldFiles();
    QString newFileName() const;

    MeasurementData *store;
    QString folder;
    Options options;
    QFile file;
    int written = 0;           // records of the store in the file
    uint64_t clearsSeen = 0;   // the store's clear count when the file was started
    bool started = false;
    bool reported = false;     // failed() emitted and no file written since
    bool unsynced = false;     // written since the last flush to disk
    bool directoryUnsynced = false; // a file was created in the folder since
    QString lastFileName;
    CsvRecordFormatter formatter;
    std::vector<char> block;
    // Writes the store's records into a new file a slice at a time, so that a store of millions
    // of records does not freeze the window.
    QTimer catchUpTimer;
    QTimer syncTimer;
    std::unique_ptr<FileSyncThread> syncThread;
};
