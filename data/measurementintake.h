#pragma once

#include "data/measurementrecord.h"
#include "data/recordclock.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <cstdint>

class MeasurementData;

// Turns the measurement blocks the poll reads into records of the store: a block that repeats
// the last frame is no new measurement, a new one is timed by the record clock (never before the
// store's last record) and appended. The window's Live Data tab and the recorder without a
// screen share it, so both keep the same records from the same replies.
class MeasurementIntake : public QObject
{
    Q_OBJECT

public:
    // How often the poll asks for a measurement, in the window and without it.
    static constexpr int pollIntervalMs = 500;

    // logName starts the warnings it logs ("CurrentDataTab: the PC clock ...").
    MeasurementIntake(MeasurementData *store, const QString &logName, QObject *parent = nullptr);

    void setRecordClock(const RecordClock &clock) { recordClock = clock; }

    struct Result
    {
        bool newFrame = false; // false: the block repeated the last frame, or is no measurement block
        bool stored = false;   // the record is in the store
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

    MeasurementData *store;
    QString logName;
    uint32_t lastFrameNr = 0;
    RecordClock recordClock;
    bool recordsRefused = false;
};
