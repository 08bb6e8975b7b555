#pragma once

#include "modbus/registermap.h"

#include <QMetaType>
#include <QString>
#include <QVector>

#include <cstdint>

// How the sensor guards its configuration: a protected register only takes a write while the
// access code stands in accessKeyRegister, and the sensor acts on what was written when a command
// arrives in commandRegister. Every protected write of the application goes through one
// sequence, LockedWrite, which the link carries out step by step.

// In accessKeyRegister: opens the protected registers for writing, or closes them again.
constexpr uint16_t accessCode = 0x5A3C;
constexpr uint16_t accessClosed = 0;

// In commandRegister.
constexpr uint16_t commandTakeOverSettings = 1; // settings and viscosity mapping
constexpr uint16_t commandStoreCalibration = 2;
constexpr uint16_t commandAirScan = 165;
constexpr uint16_t commandReboot = 255; // the line settings only take effect when it restarts

struct RegisterWrite
{
    uint8_t firstReg = 0;
    QVector<uint16_t> data;

    bool operator==(const RegisterWrite &other) const
    {
        return firstReg == other.firstReg && data == other.data;
    }
};

// One protected write: the access opened, the writes, the commands, the access closed again
// (unless the sensor restarts, which closes it), and a read of what the sensor then holds.
struct LockedWrite
{
    // Who asked; the result carries it back, since every tab sees every result.
    QString tag;
    QVector<RegisterWrite> writes;
    QVector<uint16_t> commands;
    // False when the last command restarts the sensor: nothing answers before it is back.
    bool closeAccess = true;
    // Read after the access is closed, and after a failure, to tell what the sensor holds.
    bool readBack = false;
    uint8_t readBackFirst = 0;
    uint8_t readBackLast = 0;
};

// The steps of a LockedWrite in the order they go out: opening the access, each write, each
// command, and closing the access.
int lockedWriteStepCount(const LockedWrite &plan);
RegisterWrite lockedWriteStep(const LockedWrite &plan, int step);

struct LockedWriteResult
{
    QString tag;
    int stepCount = 0;
    // The steps the sensor confirmed, counted from the first: all of them on success. On a
    // failure the step at this index is the one that was not confirmed, and nothing after it
    // was sent but the closing of the access.
    int stepsConfirmed = 0;
    // Empty on success; otherwise why the sensor did not confirm the step.
    QString error;
    // The closing write was confirmed (false also when the plan restarts the sensor).
    bool accessClosed = false;
    // What the read-back found; empty when none was asked for or it failed.
    QVector<uint16_t> readBack;
    QString readBackError;

    bool succeeded() const { return error.isEmpty(); }
};

// The index of plan's first command step.
inline int lockedWriteFirstCommand(const LockedWrite &plan) { return 1 + plan.writes.size(); }

Q_DECLARE_METATYPE(LockedWrite)
Q_DECLARE_METATYPE(LockedWriteResult)

// For the user, after a protected write failed: which step the sensor did not confirm and why,
// whether it took over what was written, and whether its access was closed again. what names
// the write: "the mapping", "the calibration data".
QString lockedWriteFailureText(const LockedWrite &plan, const LockedWriteResult &result,
                               const QString &what);
