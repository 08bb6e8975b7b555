#pragma once

#include "data/fileoptions.h"
#include "data/measurementintake.h"
#include "data/recordclock.h"

#include <QDateTime>
#include <QString>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <memory>

class MeasurementData;
class RecordingJournal;
class SensorSession;

namespace Ui {
class CurrentDataTab;
}

// The "Live Data" tab: polls the sensor's measurement block twice a second, keeps each new
// measurement in the store, shows the records in the time plot and offers clearing, CSV export
// and import, and xlsx export. It polls whether or not a sensor is connected: the link drops
// requests until one is.
class CurrentDataTab : public QWidget
{
    Q_OBJECT

public:
    // Works on the process's store, with no names in the files' headers, until setStore.
    explicit CurrentDataTab(QWidget *parent = nullptr);
    ~CurrentDataTab() override;

    // The store the tab records into, shows and exports, and the texts of its files' headers.
    // The window calls it first, before the tab takes a record or has a journal or a session.
    void setStore(MeasurementData *store, const FileOptions &options);

    static constexpr int pollIntervalMs = MeasurementIntake::pollIntervalMs;

    // The name the user chose, with ".<suffix>" added unless it already ends in exactly that
    // (case matters: "data.CSV" becomes "data.CSV.csv").
    static QString withSuffix(const QString &fileName, const QString &suffix);

    // Creates the journal of the records this tab accepts, writing into folder once started.
    // The tab owns it and keeps it up to date with every record, clear and import.
    RecordingJournal *createJournal(const QString &folder);
    // Times the records from now on by other clocks, as a test or a replay needs.
    void setRecordClock(const RecordClock &clock) { activeIntake->setRecordClock(clock); }
    // Takes the records of the window's sensor session from now on, instead of polling by
    // itself and picking the measurement blocks out of the link's replies.
    void useSession(SensorSession *session);

    // What a question before removing the records should say about them: how many, over what
    // time, and which journal file keeps them, or that none does. "verb" says what happens to
    // them ("removed", "replaced").
    QString recordsAtStake(const QString &verb) const;

    // Imports a journal file as the Import button does (which takes a journal file the same way),
    // leaving out a last line that its writer did not finish.
    bool restoreJournal(const QString &fileName);

signals:
    void showSystemState(uint16_t state);
    void readRegisters(uint8_t firstReg, uint8_t lastReg);
    void selectionChanged(QDateTime left, QDateTime right);
    // The PC clock reads earlier than the last record (new records are timed after it), or no
    // longer does.
    void clockBehindChanged(bool behind);
    // Measurements are not kept because the time after the last record is past the last year the
    // files hold (after a file dated 9999-12-31 was imported), or are kept again.
    void recordsRefusedChanged(bool refused);
    // A new measurement went into the store.
    void recordStored(const MeasurementRecord &record);

public slots:
    void replyReceived(QVector<uint16_t> data);
    void plotNow();
    void clear();
    void on_pushButton_clear_clicked();
    void on_pushButton_export_clicked();
    void on_pushButton_import_clicked();
    void on_pushButton_exportXLSX_clicked();
    // The records of the selection into a CSV file or a workbook, as the file name chosen says.
    void on_pushButton_exportSelection_clicked();
    void pollData();

private:
    // Takes records, and the clock's and the files' complaints, from source from now on.
    void takeFrom(MeasurementIntake *source);
    // A new measurement, from the tab's own intake or the session's.
    void recordTaken(const MeasurementRecord &record, bool stored);
    // Asks for a file in the remembered folder and remembers the folder of the one chosen.
    // Empty when the user cancels. chosenFilter, if given, gets the filter the user chose.
    QString askSaveFile(const QString &caption, const QString &filter, QString *chosenFilter = nullptr);
    // The same with suffix appended when the name lacks it.
    QString chooseSaveFile(const QString &caption, const QString &filter, const QString &suffix);
    // Imports fileName into the store, with a message box when that fails or leaves lines out.
    bool importFile(const QString &fileName, bool fromJournal);
    // Whether the user agrees to replace the records in the store; true when it holds none.
    bool confirmReplacingRecords();
    void updateJournal();
    // The current-values panel from the newest record.
    void updateCurrentValues();

    // The tab's own intake, into store.
    void createIntake();

    Ui::CurrentDataTab *ui;
    MeasurementData *store;
    FileOptions fileOptions;
    QTimer pollTimer;
    QTimer ageTimer;
    std::unique_ptr<MeasurementIntake> intake;
    // The intake the records come from: the tab's own, or the session's once it has one.
    MeasurementIntake *activeIntake = nullptr;
    bool sessionDriven = false;
    RecordingJournal *journal = nullptr;
    // The time range last selected on the plot; invalid until then.
    QDateTime selectionFrom;
    QDateTime selectionTo;
};
