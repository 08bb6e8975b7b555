#pragma once

#include "data/measurementrecord.h"
#include "data/recordclock.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <cstdint>

class MeasurementData;

// Turns the measurement blocks the poll reads into records: a block that repeats the last frame
// is no new measurement, a new one is decoded by the sensor's firmware generation, timed by the
// record clock (never before the last record) and, when there is a store, appended to it. The
// window's Live Data tab and the recorder without a screen share it, so both keep the same
// records from the same replies. The recorder has no store: it only appends to a file, and a
// store would grow by every record of a recording that runs for months.
class MeasurementIntake : public QObject
{
    Q_OBJECT

public:
    // How often the poll asks for a measurement, in the window and without it.
    static constexpr int pollIntervalMs = 500;

    // logName starts the warnings it logs ("CurrentDataTab: the PC clock ..."). store may be
    // null: the records are then only handed back, and the intake keeps the last time itself.
    MeasurementIntake(MeasurementData *store, const QString &logName, QObject *parent = nullptr);

    void setRecordClock(const RecordClock &clock) { recordClock = clock; }
    // The connected sensor's firmware date, which decides how its block is laid out.
    void setFirmwareDate(const QDateTime &date) { firmwareDate = date; }
    // Forgets the last frame, so that the next block is news whatever its number (another sensor,
    // or the same one restarted).
    void forgetLastFrame() { lastFrameNr = 0; }

    struct Result
    {
        bool newFrame = false; // false: the block repeated the last frame, or is no measurement block
        bool stored = false;   // the record is in the store, or, without one, has a time to keep
        MeasurementRecord record;
    };
    // A block of measurementBlockSize registers read from measurementFirstReg.
    Result take(const QVector<uint16_t> &block);

signals:
    // The PC clock went behind the last record, or caught up again.
    void clockBehindChanged(bool behind);
    // No time the files hold is left for a record (or there is again).
    void recordsRefusedChanged(bool refused);

private:
    QDateTime recordTime();
    QDateTime lastTime() const;

    MeasurementData *store;
    // The last record's time while there is no store.
    QDateTime lastTaken;
    QDateTime firmwareDate;
    QString logName;
    uint32_t lastFrameNr = 0;
    RecordClock recordClock;
    bool recordsRefused = false;
};
