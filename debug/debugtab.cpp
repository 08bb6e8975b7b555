/*
 * Runs the tab's three service operations (air scan, diagnostic dump, calibration programming) as
 * small state machines keyed by requestState. Each starts from a button slot that refuses while
 * another operation waits, sends register reads or a protected write through signals, and ends in
 * finishRequest, which clears the state and stops every timer. Untagged replies reach
 * replyReceived and are routed by requestState; protected-write results reach lockedWriteFinished
 * and count only when both tag and state match. replyDeadline bounds the air scan and the dump,
 * and repliesMissing reports whichever of them ran out of time.
 */
#include "debug/debugtab.h"
#include "ui_debugtab.h"

#include "base/globals.h"
#include "base/idlemessage.h"
#include "debug/airscan.h"
#include "debug/calibrationfile.h"
#include "debug/dumpfile.h"
#include "modbus/registermap.h"
#include "modbus/sensorprotocol.h"
#include "settings/devicesettings.h"

#include <QDebug>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

// Each operation's own title, used when it is refused or gives up.
const QString airScanTitle = QStringLiteral("Air Scan");
const QString dumpTitle = QStringLiteral("Save Diagnositc Data");
const QString progCalibTitle = QStringLiteral("Prog Calib");

const QString programCalibFileTitle = QStringLiteral("Program Calibration File");
const QString calibrationFileTitle = QStringLiteral("Calibration File");
const QString calibrationDataTitle = QStringLiteral("Calibration Data");
const QString diagnosticDataTitle = QStringLiteral("Diagnostic Data");

const QString busyText = QStringLiteral("A request is currently being processed.");

// Tell this tab's protected writes apart from the others', whose results every tab sees.
const QString airScanWriteTag = QStringLiteral("airScan");
const QString calibrationWriteTag = QStringLiteral("calibration");
// Shown in read-outs and labels while there is no result.
const QString noValue = QStringLiteral("-");

} // namespace

DebugTab::DebugTab(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::DebugTab)
{
    ui->setupUi(this);

    // airScanTimer repeats, so polling goes on until finishRequest stops it.
    connect(&airScanTimer, &QTimer::timeout, this, &DebugTab::getAirScanResults);
    replyDeadline.setSingleShot(true);
    connect(&replyDeadline, &QTimer::timeout, this, &DebugTab::repliesMissing);
    // Ticks once a second to refresh the elapsed time on the label.
    airScanClock.setInterval(1000);
    connect(&airScanClock, &QTimer::timeout, this, &DebugTab::showAirScanRunning);
}

DebugTab::~DebugTab()
{
    delete ui;
}

void DebugTab::setTiming(const Timing &newTiming)
{
    timing = newTiming;
}

// Returns true after warning whenever any operation is waiting, so callers leave calibBuffer,
// dumpPath and requestState untouched.
bool DebugTab::refuseWhileBusy(const QString &title)
{
    if (requestState == noRequest)
        return false;
    QMessageBox::warning(this, title, busyText);
    return true;
}

// Stops all three timers whatever operation ran, so no leftover poll, tick or deadline fires into
// the next operation.
void DebugTab::finishRequest()
{
    requestState = noRequest;
    airScanTimer.stop();
    airScanClock.stop();
    replyDeadline.stop();
    ui->pushButton_airScan->setEnabled(true);
}

void DebugTab::replyReceived(QVector<uint16_t> data)
{
    // With no operation waiting, replies (such as other tabs' reads) are dropped here.
    switch (requestState) {
    case dumpRequest:
        collectDump(data);
        break;
    case airScanRequest:
        evaluateAirScan(data);
        break;
    default:
        break;
    }
}

void DebugTab::on_pushButton_airScan_clicked()
{
    if (refuseWhileBusy(airScanTitle))
        return;

    // The scan compares the resonator with its state in air when it was made: anything on it,
    // or a liquid around it, reads as a fault.
    const auto answer = QMessageBox::question(
        this, airScanTitle,
        QStringLiteral("Is the resonator clean, dry and in air?\nThe air scan takes about 1 min."),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;

    // The plan is kept in sentWrite for the failure text; lockedWriteFinished ignores the air scan
    // result unless requestState is airScanRequest.
    LockedWrite write;
    write.tag = airScanWriteTag;
    write.commands = {commandAirScan};
    sentWrite = write;
    requestState = airScanRequest;
    // Stays disabled until finishRequest, whichever way the scan ends.
    ui->pushButton_airScan->setEnabled(false);

    ui->label_devFr->setText(noValue);
    ui->label_devQ->setText(noValue);
    ui->label_D->setText(noValue);
    ui->label_message->setText(QStringLiteral("Starting the air scan..."));
    emit runLockedWrite(write);
}

void DebugTab::lockedWriteFinished(LockedWriteResult result)
{
    // Results of other tabs' writes, and this tab's results once its operation has ended, fall
    // through both tests and are ignored.
    if (result.tag == airScanWriteTag && requestState == airScanRequest)
        airScanStarted(result);
    else if (result.tag == calibrationWriteTag && requestState == calibReadBackRequest)
        calibrationWritten(result);
}

void DebugTab::airScanStarted(const LockedWriteResult &result)
{
    // No timer has been started yet, so finishRequest only resets the state and the button.
    if (!result.succeeded()) {
        finishRequest();
        ui->label_message->setText(noValue);
        showMessageWhenIdle(this, QMessageBox::Warning, airScanTitle,
                            lockedWriteFailureText(sentWrite, result, QStringLiteral("the air scan command")));
        return;
    }
    // Polling and the 180 s deadline start only once the sensor has accepted the command.
    airScanTimer.start(timing.airScanPollMs);
    replyDeadline.start(timing.airScanLimitMs);
    airScanElapsed.start();
    airScanClock.start();
    // Called at once, so the label shows 0:00 instead of waiting a second for the first tick.
    showAirScanRunning();
    showMessageWhenIdle(this, QMessageBox::Information, airScanTitle,
                        QStringLiteral("Air Scan started. This takes about 1 min to complete..."));
}

void DebugTab::showAirScanRunning()
{
    // 75 400 ms gives 75 s, shown as "1:15"; the seconds are padded to two digits.
    const qint64 seconds = airScanElapsed.elapsed() / 1000;
    ui->label_message->setText(QStringLiteral("Air scan running: %1:%2")
                                   .arg(seconds / 60)
                                   .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

void DebugTab::getAirScanResults()
{
    // Not held back while an earlier poll is unanswered: the link queues it, and a poll lost
    // to a link failure is simply followed by the next.
    emit readRegisters(AirScanRegister::first, AirScanRegister::last);
}

void DebugTab::evaluateAirScan(const QVector<uint16_t> &data)
{
    // A reply of another size is not this block (another tab's read, for example); it is ignored
    // without ending the scan.
    if (data.size() != AirScanRegister::blockSize)
        return;
    qDebug() << "received diagnostics data";

    const AirScanReading reading = decodeAirScanBlock(data);
    // Returning here leaves the poll timer and the deadline running.
    if (reading.status == 0)
        return; // still running; the next poll follows

    // Ended before the results are shown, so a reply to a later poll falls to replyReceived's
    // default.
    finishRequest();
    if (reading.status < 0) {
        ui->label_message->setText(airScanFailedMessage());
        return;
    }

    const AirScanDeviation deviation = airScanDeviation(reading);
    const AirScanTexts texts = airScanTexts(deviation);
    ui->label_devFr->setText(texts.devFr);
    ui->label_devQ->setText(texts.devQ);
    ui->label_D->setText(texts.D);
    ui->label_message->setText(airScanMessage(deviation));
}

void DebugTab::on_pushButton_readAllRegisters_clicked()
{
    if (refuseWhileBusy(dumpTitle))
        return;

    // The suggested name combines the sensor's serial number and the current time, inside the
    // remembered working directory.
    const QString suggested = QDir(workingDir()).filePath(
        dumpFileName(deviceSerialNumber, QDateTime::currentDateTime()));
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Save Diagnostic Data"),
                                                        suggested, QStringLiteral("*.bin"));
    if (chosen.isEmpty())
        return;
    rememberWorkingDir(chosen);
    dumpPath = QFileInfo(chosen).absoluteFilePath();

    // Emptied so that a second block can only ever be appended to the first of this dump.
    calibBuffer.clear();
    // Both reads are queued back to back; a single deadline, 10 s by default, covers the pair.
    emit readRegisters(DumpBlock::firstBlockFirst, DumpBlock::firstBlockLast);
    emit readRegisters(DumpBlock::secondBlockFirst, DumpBlock::secondBlockLast);
    requestState = dumpRequest;
    replyDeadline.start(timing.replyWaitMs);
    ui->label_calibDate->setText(noValue);
}

void DebugTab::collectDump(const QVector<uint16_t> &data)
{
    // The two blocks are told apart only by their size, so firstBlockSize and secondBlockSize must
    // differ.
    if (data.size() == DumpBlock::firstBlockSize) {
        qDebug() << "received first data block:" << data.size();
        calibBuffer = data;
        return;
    }
    // Other sizes are ignored and the deadline keeps running.
    if (data.size() != DumpBlock::secondBlockSize)
        return;

    qDebug() << "received second data block" << data.size();
    // The link answers in the order asked and drops both reads together on a failure, so this
    // cannot happen; a file with registers shifted by a block would be worse than none.
    if (calibBuffer.size() != DumpBlock::firstBlockSize) {
        qWarning() << "DebugTab: second data block without the first ignored";
        return;
    }
    // The joined image starts at register 0, which is what calibrationDate needs in order to read
    // words 144..145 from it.
    calibBuffer += data;
    finishRequest();

    const QString fileName = dumpPath;
    if (!writeDumpFile(fileName, registerImageBytes(calibBuffer))) {
        showMessageWhenIdle(this, QMessageBox::Warning, dumpTitle,
                     QStringLiteral("Could not write diagnostic data to file:\n") + fileName);
        return;
    }
    showMessageWhenIdle(this, QMessageBox::Information, diagnosticDataTitle,
                 QStringLiteral("Diagnostic data was written to file:\n") + fileName);
    // The date is shown only after the file has been written.
    ui->label_calibDate->setText(formatDeviceDate(calibrationDate(calibBuffer)));
}

void DebugTab::on_pushButton_progCalib_clicked()
{
    if (refuseWhileBusy(progCalibTitle))
        return;

    // Cleared at the start, so a date from an earlier run never stays visible after a refused or
    // cancelled attempt.
    ui->label_calibDate->setText(noValue);

    // A serial number of 0 is taken to mean that no sensor is connected.
    if (deviceSerialNumber == 0) {
        QMessageBox::warning(this, programCalibFileTitle,
                             QStringLiteral("Please connect to ") + productName + QStringLiteral(" first."));
        return;
    }

    const QString fileName = QFileDialog::getOpenFileName(this, QStringLiteral("Select Calibration File"),
                                                          QString(), QStringLiteral("*.bin"));
    if (fileName.isEmpty())
        return;

    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        QMessageBox::warning(this, calibrationFileTitle, QStringLiteral("Could not open calibration file."));
        return;
    }
    // calibBuffer is overwritten here; a short file returns below, leaving a partial image that
    // the next operation replaces.
    const bool complete = readCalibrationImage(file, calibBuffer);
    file.close();
    if (!complete) {
        QMessageBox::warning(this, calibrationFileTitle, QStringLiteral("Could not read calibration file."));
        return;
    }

    const CalibrationFileInfo info = calibrationFileInfo(calibBuffer);
    qDebug() << "test register:" << info.testValue;
    qDebug() << "calib serial:" << Qt::hex << info.serialNumber;
    qDebug() << "calib date:" << info.date;

    // Only the first failing check is shown.
    const CalibrationFileCheck check = checkCalibrationFile(info, deviceSerialNumber);
    if (check != CalibrationFileCheck::Valid) {
        QMessageBox::warning(this, calibrationFileTitle, calibrationCheckText(check, productName));
        return;
    }

    const auto answer = QMessageBox::question(
        this, calibrationFileTitle,
        QStringLiteral("Date of calibration file: %1\nDo you want to program this calibration now?")
            .arg(formatDeviceDate(info.date)),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;

    qDebug() << "registers:" << calibBuffer;
    // The link carries the write to its end, closes the access whatever happens and reads back
    // what the sensor holds; every step has its own time-out there.
    LockedWrite write;
    write.tag = calibrationWriteTag;
    // Only the 51-word block is written, starting at register 96, followed by the store command;
    // the same range is then read back for calibrationWritten to compare.
    write.writes = {{CalibrationWord::firstBlock, calibrationBlock(calibBuffer)}};
    write.commands = {commandStoreCalibration};
    write.readBack = true;
    write.readBackFirst = CalibrationWord::firstBlock;
    write.readBackLast = CalibrationWord::lastBlock;
    sentWrite = write;
    // replyDeadline is not started for this operation; it ends only in calibrationWritten.
    requestState = calibReadBackRequest;
    emit runLockedWrite(write);
}

void DebugTab::calibrationWritten(const LockedWriteResult &result)
{
    // Ended first, so every outcome below leaves the tab ready again.
    finishRequest();
    if (!result.succeeded()) {
        showMessageWhenIdle(this, QMessageBox::Warning, calibrationDataTitle,
                            lockedWriteFailureText(sentWrite, result, QStringLiteral("the calibration data")));
        ui->label_calibDate->setText(noValue);
        return;
    }
    // The write succeeded, but without a full read-back it cannot be verified, so it is reported
    // as neither done nor failed.
    if (result.readBack.size() != calibrationBlockSize) {
        showMessageWhenIdle(this, QMessageBox::Warning, progCalibTitle,
                            QStringLiteral("The calibration data could not be read back (%1), so it may not "
                                           "have been programmed. Please check the connection and try again.")
                                .arg(result.readBackError));
        ui->label_calibDate->setText(noValue);
        return;
    }
    const QVector<uint16_t> &data = result.readBack;
    qDebug() << "received calib data";

    const QVector<uint16_t> expected = calibrationBlock(calibBuffer);
    // Compared word for word with the block that was sent. That block is still in calibBuffer
    // because refuseWhileBusy kept every other operation from overwriting it.
    if (data == expected) {
        showMessageWhenIdle(this, QMessageBox::Information, calibrationDataTitle,
                     QStringLiteral("Calibration data was written successfully."));
        ui->label_calibDate->setText(formatDeviceDate(calibrationDate(calibBuffer)));
        return;
    }
    qDebug() << "data:" << data;
    qDebug() << "registers:" << expected;
    showMessageWhenIdle(this, QMessageBox::Warning, calibrationDataTitle,
                 QStringLiteral("Programming calibration data failed, please try again."));
    ui->label_calibDate->setText(noValue);
}

void DebugTab::repliesMissing()
{
    // Saved before finishRequest resets the state, so the switch still knows which operation ran
    // out of time.
    const int missing = requestState;
    finishRequest();
    switch (missing) {
    case airScanRequest:
        qWarning() << "DebugTab: no air scan result in time";
        ui->label_message->setText(noValue);
        QMessageBox::warning(this, airScanTitle,
                             QStringLiteral("The air scan did not report a result in time. "
                                            "Please check the connection and try again."));
        break;
    case dumpRequest:
        qWarning() << "DebugTab: no diagnostic data in time";
        QMessageBox::warning(this, dumpTitle,
                             QStringLiteral("No diagnostic data arrived from the sensor. "
                                            "Please check the connection and try again."));
        break;
    // This is reached by noRequest and calibReadBackRequest, which show nothing here.
    default:
        break;
    }
}
