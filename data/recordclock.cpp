#include "data/recordclock.h"

#include "data/measurementrecord.h"

#include <QElapsedTimer>

namespace {
int64_t steadyMilliseconds()
{
    // QElapsedTimer's clock is monotonic where the system has one; its origin does not matter.
    static QElapsedTimer sinceStart = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return sinceStart.elapsed();
}
} // namespace

RecordClock::RecordClock()
    : RecordClock(&QDateTime::currentDateTime, &steadyMilliseconds)
{
}

RecordClock::RecordClock(WallClock wallClock, SteadyClock steadyClock)
    : wallClock(std::move(wallClock)), steadyClock(std::move(steadyClock))
{
}

RecordClock::Timing RecordClock::next(const QDateTime &lastStored)
{
    Timing timing;
    timing.clock = wallClock();
    const int64_t nowMs = steadyClock();
    timing.time = timing.clock;
    const bool clockBehind = lastStored.isValid() && timing.clock < lastStored;
    if (clockBehind) {
        // A last record this clock did not time (an imported one) counts as just taken.
        const int64_t passedMs = lastGiven.isValid() && lastStored == lastGiven
                                     ? nowMs - lastGivenAtMs
                                     : 0;
        timing.time = lastStored.addMSecs(passedMs);
    }
    if (clockBehind != behind) {
        behind = clockBehind;
        timing.change = clockBehind ? Change::FellBehind : Change::CaughtUp;
    }
    if (!isRecordableTime(timing.time)) {
        timing.time = QDateTime();
        return timing;
    }
    lastGiven = timing.time;
    lastGivenAtMs = nowMs;
    return timing;
}
