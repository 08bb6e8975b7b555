#include "data/currentdatatab.h"
#include "ui_currentdatatab.h"

#include "app/globals.h"
#include "data/csvformat.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"
#include "modbus/modbus.h"
#include "modbus/registermap.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace {
const QString settingsGroup = QStringLiteral("currentData");
const QString intervalTimeIndexKey = QStringLiteral("intervalTimeIndex");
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
    ui->setupUi(this);
    ui->timePlot->setMeasurementData(store);

    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.beginGroup(settingsGroup);
    ui->timePlot->setVisibleTimeIndex(
        settings.value(intervalTimeIndexKey, defaultIntervalTimeIndex).toInt());
    ui->timePlot->setVisibleGraphs(settings.value(visibleGraphsKey, defaultVisibleGraphs).toUInt());

    pollTimer.setInterval(pollIntervalMs);
    connect(&pollTimer, &QTimer::timeout, this, &CurrentDataTab::pollData);
    pollTimer.start();

    connect(ui->timePlot, &TimePlotForm::selectionChanged, this, &CurrentDataTab::selectionChanged);
}

CurrentDataTab::~CurrentDataTab()
{
    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.beginGroup(settingsGroup);
    settings.setValue(intervalTimeIndexKey, ui->timePlot->visibleTimeIndex());
    settings.setValue(visibleGraphsKey, ui->timePlot->visibleGraphs());
    delete ui;
}

QString CurrentDataTab::withSuffix(const QString &fileName, const QString &suffix)
{
    if (QFileInfo(fileName).suffix() == suffix)
        return fileName;
    return fileName + QLatin1Char('.') + suffix;
}

RecordingJournal *CurrentDataTab::createJournal(const QString &folder)
{
    delete journal;
    journal = new RecordingJournal(store, folder, this);
    return journal;
}

bool CurrentDataTab::restoreJournal(const QString &fileName)
{
    return importFile(fileName, true);
}

void CurrentDataTab::updateJournal()
{
    if (journal)
        journal->update();
}

void CurrentDataTab::pollData()
{
    emit readRegisters(measurementFirstReg, measurementLastReg);
}

void CurrentDataTab::replyReceived(QVector<uint16_t> data)
{
    if (data.size() != measurementBlockSize)
        return;

    // A poll that finds no new measurement repeats the last frame: dropped before anything else.
    const uint32_t frameNr = Modbus::toUInt32({data.at(0), data.at(1)});
    if (frameNr == lastFrameNr)
        return;
    lastFrameNr = frameNr;
    const QDateTime now = recordTime();

    const MeasurementBlock block = decodeMeasurementBlock(data, firmwareDate);
    store->append(now, block.frameNr, block.state, block.T, block.rho, block.nu, block.eta,
                  block.nuUc);
    updateJournal();
    ui->timePlot->updateTimeRange();
    emit showSystemState(block.state);
}

QDateTime CurrentDataTab::recordTime()
{
    // The store keeps its records in time order and refuses one timed before the last. When the
    // PC clock steps back (a time server's correction, a clock set by hand, a file imported
    // from a PC whose clock was ahead), the sensor's measurements are still kept: timed after
    // the last record by the time that really passed, until the clock has caught up.
    const QDateTime clock = QDateTime::currentDateTime();
    QDateTime time = clock;
    const QDateTime last = store->timestamps.isEmpty() ? QDateTime() : store->timestamps.constLast();
    if (last.isValid() && clock < last) {
        // A last record this tab did not time (an imported one) counts as just taken.
        const qint64 passedMs = last == lastRecordTime && sinceLastRecord.isValid()
                                    ? sinceLastRecord.elapsed()
                                    : 0;
        time = last.addMSecs(passedMs);
        if (!clockBehind) {
            clockBehind = true;
            qWarning().noquote() << "CurrentDataTab: the PC clock"
                                 << clock.toString(csvTimestampFormat) << "is behind the last record"
                                 << last.toString(csvTimestampFormat)
                                 << "; records are timed after it until the clock catches up";
            emit clockBehindChanged(true);
        }
    } else if (clockBehind) {
        clockBehind = false;
        qWarning().noquote() << "CurrentDataTab: records are timed by the PC clock again";
        emit clockBehindChanged(false);
    }
    sinceLastRecord.start();
    lastRecordTime = time;
    return time;
}

void CurrentDataTab::plotNow()
{
    ui->timePlot->updateTimeRange();
}

void CurrentDataTab::clear()
{
    store->clear();
    updateJournal();
    ui->timePlot->update();
}

void CurrentDataTab::on_pushButton_clear_clicked()
{
    const auto answer = QMessageBox::question(this, QStringLiteral("Clear data"),
                                              QStringLiteral("Are you sure?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes)
        clear();
}

QString CurrentDataTab::chooseSaveFile(const QString &caption, const QString &filter,
                                       const QString &suffix)
{
    const QString chosen = QFileDialog::getSaveFileName(this, caption, workingDir(), filter);
    if (chosen.isEmpty())
        return QString();
    rememberWorkingDir(chosen);
    return withSuffix(chosen, suffix);
}

void CurrentDataTab::on_pushButton_export_clicked()
{
    const QString fileName = chooseSaveFile(QStringLiteral("Export .csv"),
                                            QStringLiteral("CSV files (*.csv)"), QStringLiteral("csv"));
    if (fileName.isEmpty())
        return;
    if (!store->exportCSV(fileName))
        QMessageBox::warning(this, QStringLiteral("Export"), exportFailedText);
}

void CurrentDataTab::on_pushButton_import_clicked()
{
    const QString fileName = QFileDialog::getOpenFileName(
        this, QStringLiteral("Import .csv"), workingDir(), QStringLiteral("CSV files (*.csv)"));
    if (fileName.isEmpty())
        return;
    rememberWorkingDir(fileName);
    // Going back to an earlier journal by hand: one of a run that was killed may end in a line
    // cut short.
    importFile(fileName, RecordingJournal::isJournalFileName(fileName));
}

bool CurrentDataTab::importFile(const QString &fileName, bool fromJournal)
{
    const bool imported = store->importCSV(
        fileName, fromJournal ? MeasurementData::UnendedLastLine::Ignored
                              : MeasurementData::UnendedLastLine::Read);
    if (!imported)
        QMessageBox::warning(this, QStringLiteral("Import"),
                             QStringLiteral("Import failed, please check file format."));
    // Also after a failure: the lines read before the bad one are in the store, and the journal
    // starts a new file with them.
    updateJournal();
    ui->timePlot->updateTimeRange();
    return imported;
}

void CurrentDataTab::on_pushButton_exportXLSX_clicked()
{
    const QString fileName = chooseSaveFile(QStringLiteral("Export .xlsx"),
                                            QStringLiteral("Excel files (*.xlsx)"),
                                            QStringLiteral("xlsx"));
    if (fileName.isEmpty())
        return;
    if (!store->exportXLSX(fileName))
        QMessageBox::warning(this, QStringLiteral("Export"), exportFailedText);
}
