/*
 * Decodes each polled measurement block into a record, drops blocks that repeat the last frame
 * number, times new ones through the record clock against the previous record's time, and appends
 * them to the store when there is one. recordTime() turns the clock's transitions into warnings
 * and signals. Without a store, lastTaken stands in for the store's last time.
 */
#include "data/measurementintake.h"

#include "data/csvformat.h"
#include "data/measurementdata.h"
#include "modbus/frames.h"
#include "modbus/registermap.h"

#include <QDebug>

MeasurementIntake::MeasurementIntake(MeasurementData *store, const QString &logName, QObject *parent)
    : QObject(parent)
    , store(store)
    , logName(logName)
{
}

MeasurementIntake::Result MeasurementIntake::take(const QVector<uint16_t> &block)
{
    Result result;
    // A block of any other length comes back with newFrame and stored both false.
    if (block.size() != measurementBlockSize)
        return result;

    // A poll that finds no new measurement repeats the last frame: dropped before anything else.
    const uint32_t frameNr = ModbusFrames::toUInt32({block.at(0), block.at(1)});
    if (frameNr == lastFrameNr)
        return result;
    // The frame counts as seen before its time is known, so a record refused for its time is not
    // tried again on the next poll.
    lastFrameNr = frameNr;
    result.newFrame = true;
    const QDateTime now = recordTime();

    const MeasurementBlock decoded = decodeMeasurementBlock(block, firmwareDate);
    result.record = {now, decoded.frameNr, decoded.state, decoded.T, decoded.rho, decoded.nu,
                     decoded.eta, decoded.nuUc};
    // A measurement with no time the files can hold is not kept; the sensor's state is still
    // news.
    if (!now.isValid())
        return result;
    // Without a store nothing can refuse the record; lastTaken keeps its time so that the next
    // recordTime() stays after it.
    if (store) {
        result.stored = store->append(result.record);
    } else {
        result.stored = true;
        lastTaken = now;
    }
    return result;
}

QDateTime MeasurementIntake::lastTime() const
{
    return store ? store->lastTime() : lastTaken;
}

QDateTime MeasurementIntake::recordTime()
{
    // The clock is given the last record's time so that the new one is never earlier; timing.time
    // comes back invalid when no recordable time is left.
    const RecordClock::Timing timing = recordClock.next(lastTime());
    if (timing.change == RecordClock::Change::FellBehind) {
        qWarning().noquote() << logName + QStringLiteral(": the PC clock")
                             << timing.clock.toString(csvTimestampFormat) << "is behind the last record"
                             << lastTime().toString(csvTimestampFormat)
                             << "; records are timed after it until the clock catches up";
        emit clockBehindChanged(true);
    } else if (timing.change == RecordClock::Change::CaughtUp) {
        qWarning().noquote() << logName + QStringLiteral(": records are timed by the PC clock again");
        emit clockBehindChanged(false);
    }
    // Said once, not with every poll; a Clear or an import that makes room again ends it.
    const bool refused = !timing.time.isValid();
    // Compared with the remembered state so that the warning and the signal come once per change,
    // not on every 500 ms poll.
    if (refused != recordsRefused) {
        recordsRefused = refused;
        if (refused)
            qWarning().noquote() << QStringLiteral("%1: measurements are not kept: neither the PC clock %2 "
                                                   "nor the time after the last record %3 is within the "
                                                   "years %4 to %5")
                                        .arg(logName, timing.clock.toString(csvTimestampFormat),
                                             lastTime().toString(csvTimestampFormat))
                                        .arg(firstRecordYear)
                                        .arg(lastRecordYear);
        else
            qWarning().noquote() << logName + QStringLiteral(": measurements are kept again");
        emit recordsRefusedChanged(refused);
    }
    return timing.time;
}
