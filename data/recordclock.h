#pragma once

#include <QDateTime>

#include <cstdint>
#include <functional>

// Times the Live Data tab's records. The store keeps its records in time order and refuses one
// timed before the last. When the PC clock steps back (a time server's correction, a clock set by
// hand, a file imported from a PC whose clock was ahead), the sensor's measurements are still
// kept: timed after the last record by the time that really passed, until the clock has caught
// up. A time the files cannot hold (isRecordableTime) is not given at all.
//
// The clocks are passed in, so that a test can step them without waiting.
class RecordClock
{
public:
    using WallClock = std::function<QDateTime()>;
    // Milliseconds from any fixed origin, never going back.
    using SteadyClock = std::function<int64_t()>;

    enum class Change { None, FellBehind, CaughtUp };
    struct Timing
    {
        QDateTime time;  // for the record; invalid when no time the files hold is left
        QDateTime clock; // what the PC clock read
        Change change = Change::None;
    };

    // By default the PC clock and a steady clock of the system.
    RecordClock();
    RecordClock(WallClock wallClock, SteadyClock steadyClock);

    // The time of a measurement taken now, after the store's last record lastStored (invalid
    // while the store is empty). A valid time is taken to be stored: the next one counts from it.
    Timing next(const QDateTime &lastStored);
    bool isBehind() const { return behind; }

private:
    WallClock wallClock;
    SteadyClock steadyClock;
    bool behind = false;
    // The last time given, and when.
    QDateTime lastGiven;
    int64_t lastGivenAtMs = 0;
};
