/*
 * Runs the Live Data tab: a poll timer asks for the sensor's measurement registers, and each reply
 * goes through the tab's MeasurementIntake into the store; once useSession is called, records come
 * from the session's intake instead. Each stored record updates the journal, the time plot and the
 * current-values panel, and a one-second timer also refreshes the panel so the newest record's age
 * keeps growing. The buttons clear the store, import a CSV file into it after a confirmation, and
 * export all of it or the plot's selection to CSV or xlsx, with message boxes for failures. The
 * plot's interval and visible curves are read from the settings file when the tab is built and
 * written back when it is destroyed.
 */
#include "data/currentdatatab.h"
#include "ui_currentdatatab.h"

#include "base/exportprogressdialog.h"
#include "base/globals.h"
#include "data/csvformat.h"
#include "data/csvreader.h"
#include "data/csvwriter.h"
#include "data/currentvalues.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"
#include "data/workbookwriter.h"
#include "modbus/registermap.h"
#include "session/sensorsession.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>

namespace {
const QString settingsGroup = QStringLiteral("currentData");
const QString intervalTimeIndexKey = QStringLiteral("intervalTimeIndex");
// The key string must match what earlier runs saved: any other text makes every saved mask fall
// back to defaultVisibleGraphs.
const QString visibleGraphsKey = QStringLiteral("visableGraphs");
constexpr int defaultIntervalTimeIndex = 1; // "1 min"
constexpr uint32_t defaultVisibleGraphs = 15; // all but the mapped viscosity

const QString exportFailedText = QStringLiteral("Export failed, error writing file.");
} // namespace

CurrentDataTab::CurrentDataTab(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::CurrentDataTab)
    , store(measurementData)
{
    // activeIntake is set here, so setRecordClock works from construction on; sessionDriven is
    // still false, so the tab's own intake becomes the active one.
    createIntake();
    ui->setupUi(this);
    // The exports this tab starts show their progress in a dialog the user can cancel.
    useExportProgressDialogs();
    // The mapped viscosity's current value is shown while its curve is.
    connect(ui->timePlot, &TimePlotForm::visibleGraphsChanged, this, [this](uint32_t mask) {
        const bool mapped = mask & TimePlotForm::mappedViscosityBit;
        ui->label_currentNuMappedCaption->setVisible(mapped);
        ui->label_currentNuMapped->setVisible(mapped);
    });
    ui->timePlot->setMeasurementData(store);

    // A missing key yields the default, so a first run shows the "1 min" interval and the default
    // curves; the destructor writes both values back to the same group.
    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.beginGroup(settingsGroup);
    ui->timePlot->setVisibleTimeIndex(
        settings.value(intervalTimeIndexKey, defaultIntervalTimeIndex).toInt());
    ui->timePlot->setVisibleGraphs(settings.value(visibleGraphsKey, defaultVisibleGraphs).toUInt());

    pollTimer.setInterval(pollIntervalMs);
    // pollData is a no-op once the tab is session-driven, and useSession also stops this timer.
    connect(&pollTimer, &QTimer::timeout, this, &CurrentDataTab::pollData);
    pollTimer.start();

    // Forwards the plot's selection as the tab's own signal; the next connection to the same
    // signal keeps the range for the selection export.
    connect(ui->timePlot, &TimePlotForm::selectionChanged, this, &CurrentDataTab::selectionChanged);
    connect(ui->pushButton_savePicture, &QPushButton::clicked, ui->timePlot, &TimePlotForm::savePictureAs);
    connect(ui->timePlot, &TimePlotForm::selectionChanged, this,
            [this](const QDateTime &left, const QDateTime &right) {
                selectionFrom = left;
                selectionTo = right;
                // The button stays disabled until the first selection, which is also when
                // selectionFrom first becomes valid.
                ui->pushButton_exportSelection->setEnabled(true);
                ui->pushButton_exportSelection->setToolTip(
                    QStringLiteral("Export the records from %1 to %2")
                        .arg(left.toString(csvTimestampFormat), right.toString(csvTimestampFormat)));
            });

    // The age of the newest record goes on growing while none comes.
    ageTimer.setInterval(1000);
    connect(&ageTimer, &QTimer::timeout, this, &CurrentDataTab::updateCurrentValues);
    ageTimer.start();
    // Called once at once, so the panel shows values or "No records" before the first tick.
    updateCurrentValues();
}

void CurrentDataTab::createIntake()
{
    // Assigning to the unique_ptr destroys the previous intake, and the connections made to it go
    // with it.
    intake = std::make_unique<MeasurementIntake>(store, QStringLiteral("CurrentDataTab"));
    // When the tab is session-driven, the session's intake stays active; the new intake is only
    // kept for replyReceived, which ignores replies in that state.
    if (!sessionDriven)
        takeFrom(intake.get());
}

void CurrentDataTab::takeFrom(MeasurementIntake *source)
{
    activeIntake = source;
    // Forwarded signal to signal, so the window hears the active intake's complaints from the tab.
    connect(source, &MeasurementIntake::clockBehindChanged, this, &CurrentDataTab::clockBehindChanged);
    connect(source, &MeasurementIntake::recordsRefusedChanged, this, &CurrentDataTab::recordsRefusedChanged);
}

void CurrentDataTab::setStore(MeasurementData *newStore, const FileOptions &options)
{
    // The options are taken even when the store is unchanged, so the next export header and
    // journal use the new names.
    fileOptions = options;
    if (newStore == store)
        return;
    store = newStore;
    createIntake();
    ui->timePlot->setMeasurementData(store);
    updateCurrentValues();
}

void CurrentDataTab::updateCurrentValues()
{
    // The current time is passed in so the age is measured against the wall clock, not against the
    // newest record.
    const CurrentValueTexts texts = currentValueTexts(*store, QDateTime::currentDateTime());
    ui->label_currentNu->setText(texts.nu);
    ui->label_currentEta->setText(texts.eta);
    ui->label_currentRho->setText(texts.rho);
    ui->label_currentT->setText(texts.T);
    ui->label_currentNuMapped->setText(texts.nuMapped);
    ui->label_currentAge->setText(texts.age);
}

CurrentDataTab::~CurrentDataTab()
{
    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.beginGroup(settingsGroup);
    // Saved before ui is deleted, because timePlot belongs to ui.
    settings.setValue(intervalTimeIndexKey, ui->timePlot->visibleTimeIndex());
    settings.setValue(visibleGraphsKey, ui->timePlot->visibleGraphs());
    delete ui;
}

QString CurrentDataTab::withSuffix(const QString &fileName, const QString &suffix)
{
    // Compared case-sensitively: "run" gives "run.csv" and "run.csv" is returned as it is.
    if (QFileInfo(fileName).suffix() == suffix)
        return fileName;
    return fileName + QLatin1Char('.') + suffix;
}

RecordingJournal *CurrentDataTab::createJournal(const QString &folder)
{
    // Only one journal exists at a time; deleting the previous one first keeps two from writing
    // the same records.
    delete journal;
    const RecordingJournal::Options options{true, fileOptions.applicationName, fileOptions.companyName};
    journal = new RecordingJournal(store, folder, options, this);
    return journal;
}

bool CurrentDataTab::restoreJournal(const QString &fileName)
{
    // true makes the reader leave out an unended last line, as a journal may end in one.
    return importFile(fileName, true);
}

void CurrentDataTab::updateJournal()
{
    // Before createJournal there is no journal, and every record, clear and import goes
    // unrecorded.
    if (journal)
        journal->update();
}

void CurrentDataTab::useSession(SensorSession *session)
{
    // Stopping the timer and setting sessionDriven makes pollData and replyReceived no-ops, so
    // records reach recordTaken only through the session's signal.
    pollTimer.stop();
    sessionDriven = true;
    takeFrom(&session->intake());
    connect(session, &SensorSession::recordTaken, this, &CurrentDataTab::recordTaken);
}

void CurrentDataTab::pollData()
{
    if (!sessionDriven)
        emit readRegisters(measurementFirstReg, measurementLastReg);
}

void CurrentDataTab::replyReceived(QVector<uint16_t> data)
{
    if (sessionDriven)
        return;
    // The window's view of its sensor: the Settings tab sets it from the connection's probe.
    intake->setFirmwareDate(firmwareDate);
    // Only a reply that yields a new frame goes on; stored tells whether that record went into the
    // store or was refused.
    const MeasurementIntake::Result taken = intake->take(data);
    if (taken.newFrame)
        recordTaken(taken.record, taken.stored);
}

void CurrentDataTab::recordTaken(const MeasurementRecord &record, bool stored)
{
    // The journal, plot, panel and recordStored follow only a kept record, while the system state
    // below is shown for every new frame.
    if (stored) {
        updateJournal();
        ui->timePlot->updateTimeRange();
        updateCurrentValues();
        emit recordStored(record);
    }
    emit showSystemState(record.systemState);
}

void CurrentDataTab::plotNow()
{
    ui->timePlot->updateTimeRange();
}

void CurrentDataTab::clear()
{
    // The journal is updated after the store is emptied, so it follows the clear.
    store->clear();
    updateJournal();
    // A view scrolled back has nothing left to look at: the new records are shown as they come.
    ui->timePlot->follow();
    updateCurrentValues();
}

QString CurrentDataTab::recordsAtStake(const QString &verb) const
{
    // Example: three records with no journal file give "3 records in memory (first to last) will
    // be removed." and the line advising an export; a journal that has no file name yet counts as
    // none.
    const int count = store->timestamps.size();
    if (count == 0)
        return QStringLiteral("The store holds no records.");
    const QString span = QStringLiteral(" (%1 to %2)")
                             .arg(store->firstTime().toString(Qt::ISODate),
                                  store->lastTime().toString(Qt::ISODate));
    QString text = QStringLiteral("%1 %2 in memory%3 will be %4.")
                       .arg(count)
                       .arg(count == 1 ? QStringLiteral("record") : QStringLiteral("records"))
                       .arg(span, verb);
    const QString journalFile = journal ? journal->fileName() : QString();
    if (!journalFile.isEmpty())
        text += QStringLiteral("\nThe journal file %1 keeps them.").arg(QDir::toNativeSeparators(journalFile));
    else
        text += QStringLiteral("\nNo journal keeps them: export them first if they are needed.");
    return text;
}

void CurrentDataTab::on_pushButton_clear_clicked()
{
    QMessageBox question(QMessageBox::Question, QStringLiteral("Clear data"),
                         QStringLiteral("Are you sure?"), QMessageBox::Yes | QMessageBox::No, this);
    question.setInformativeText(recordsAtStake(QStringLiteral("removed")));
    if (question.exec() == QMessageBox::Yes)
        clear();
}

bool CurrentDataTab::confirmReplacingRecords()
{
    // An empty store loses nothing, so no question is asked.
    if (store->timestamps.isEmpty())
        return true;
    QMessageBox question(QMessageBox::Question, QStringLiteral("Import"),
                         QStringLiteral("Replace the records in memory with those of the file?"),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setInformativeText(recordsAtStake(QStringLiteral("replaced")));
    // No is the default, so pressing Enter keeps the records.
    question.setDefaultButton(QMessageBox::No);
    return question.exec() == QMessageBox::Yes;
}

QString CurrentDataTab::askSaveFile(const QString &caption, const QString &filter,
                                    QString *chosenFilter)
{
    // The folder is remembered only when the user picks a file, not on cancel.
    const QString chosen = QFileDialog::getSaveFileName(this, caption, workingDir(), filter, chosenFilter);
    if (!chosen.isEmpty())
        rememberWorkingDir(chosen);
    return chosen;
}

QString CurrentDataTab::chooseSaveFile(const QString &caption, const QString &filter,
                                       const QString &suffix)
{
    const QString chosen = askSaveFile(caption, filter);
    return chosen.isEmpty() ? QString() : withSuffix(chosen, suffix);
}

void CurrentDataTab::on_pushButton_export_clicked()
{
    const QString fileName = chooseSaveFile(QStringLiteral("Export .csv"),
                                            QStringLiteral("CSV files (*.csv)"), QStringLiteral("csv"));
    if (fileName.isEmpty())
        return;
    // No range is passed, so every record in the store is exported.
    if (!CsvWriter(*store, fileOptions).write(fileName))
        QMessageBox::warning(this, QStringLiteral("Export"), exportFailedText);
}

void CurrentDataTab::on_pushButton_import_clicked()
{
    const QString fileName = QFileDialog::getOpenFileName(
        this, QStringLiteral("Import .csv"), workingDir(), QStringLiteral("CSV files (*.csv)"));
    if (fileName.isEmpty())
        return;
    // The folder is remembered before the confirmation, so it is kept even when the user declines
    // to replace the records.
    rememberWorkingDir(fileName);
    if (!confirmReplacingRecords())
        return;
    // Going back to an earlier journal by hand: one of a run that was killed may end in a line
    // cut short.
    importFile(fileName, RecordingJournal::isJournalFileName(fileName));
}

namespace {
// The details of an import for its message box.
QString importReportText(const CsvReader::ImportReport &report)
{
    QStringList lines;
    if (report.failedLine > 0)
        lines << QStringLiteral("Line %1: %2.").arg(report.failedLine).arg(report.failure);
    else if (!report.failure.isEmpty())
        lines << report.failure.left(1).toUpper() + report.failure.mid(1) + QLatin1Char('.');
    if (report.droppedLines > 0)
        lines << QStringLiteral("%1 %2 left out; the first, line %3: %4.")
                     .arg(report.droppedLines)
                     .arg(report.droppedLines == 1 ? QStringLiteral("line was")
                                                   : QStringLiteral("lines were"))
                     .arg(report.firstDroppedLine)
                     .arg(report.firstDroppedReason);
    lines << QStringLiteral("%1 %2 in memory now.")
                 .arg(report.records)
                 .arg(report.records == 1 ? QStringLiteral("record is") : QStringLiteral("records are"));
    return lines.join(QLatin1Char('\n'));
}
} // namespace

bool CurrentDataTab::importFile(const QString &fileName, bool fromJournal)
{
    CsvReader::ImportReport report;
    // A journal file is read with its unended last line ignored, and any other file with it read.
    const bool imported = CsvReader(*store).read(
        fileName, fromJournal ? CsvReader::UnendedLastLine::Ignored : CsvReader::UnendedLastLine::Read,
        &report);
    // The log alone is not seen: the line and the reason, and how many lines were left out, go
    // into the box.
    if (!imported) {
        // On failure, the box shows the failing line and reason and how many records the store
        // holds now.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Import"),
                        QStringLiteral("Import failed, please check file format."), QMessageBox::Ok,
                        this);
        box.setInformativeText(importReportText(report));
        box.exec();
    } else if (report.droppedLines > 0) {
        // A successful import with no dropped lines shows no box at all.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Import"),
                        QStringLiteral("Imported, with lines left out."), QMessageBox::Ok, this);
        box.setInformativeText(importReportText(report));
        box.exec();
    }
    // Also after a failure: the lines read before the bad one are in the store, and the journal
    // starts a new file with them.
    updateJournal();
    // The imported records end where the live ones will go on.
    ui->timePlot->follow();
    // The panel shows the newest imported record and its age.
    updateCurrentValues();
    return imported;
}

void CurrentDataTab::on_pushButton_exportXLSX_clicked()
{
    const QString fileName = chooseSaveFile(QStringLiteral("Export .xlsx"),
                                            QStringLiteral("Excel files (*.xlsx)"),
                                            QStringLiteral("xlsx"));
    if (fileName.isEmpty())
        return;
    // Like the CSV export, this writes the whole store, since no range is given.
    if (!WorkbookWriter(*store, fileOptions).write(fileName))
        QMessageBox::warning(this, QStringLiteral("Export"), exportFailedText);
}

void CurrentDataTab::on_pushButton_exportSelection_clicked()
{
    const MeasurementData::TimeRange selection = {selectionFrom, selectionTo};
    // selectionFrom stays invalid until the user selects on the plot, and a selection with no
    // records would give an empty file.
    if (!selection.from.isValid() || store->countIn(selection) == 0) {
        QMessageBox::information(this, QStringLiteral("Export"),
                                 QStringLiteral("The selection holds no records."));
        return;
    }
    const QString workbookFilter = QStringLiteral("Excel files (*.xlsx)");
    QString chosenFilter;
    const QString chosen = askSaveFile(QStringLiteral("Export selection"),
                                       QStringLiteral("CSV files (*.csv);;") + workbookFilter, &chosenFilter);
    if (chosen.isEmpty())
        return;
    // Either the typed suffix or the chosen filter picks the workbook: "sel.xlsx" with the CSV
    // filter is written as a workbook, and "sel" with the Excel filter becomes "sel.xlsx".
    const bool workbook = QFileInfo(chosen).suffix().compare(QLatin1String("xlsx"), Qt::CaseInsensitive) == 0
        || chosenFilter == workbookFilter;
    const QString fileName = withSuffix(chosen, workbook ? QStringLiteral("xlsx") : QStringLiteral("csv"));
    // Both writers get the same range, so either file holds only the records in the selection.
    const bool exported = workbook ? WorkbookWriter(*store, fileOptions).write(fileName, selection)
                                   : CsvWriter(*store, fileOptions).write(fileName, selection);
    if (!exported)
        QMessageBox::warning(this, QStringLiteral("Export"), exportFailedText);
}
