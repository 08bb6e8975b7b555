#pragma once

#include <QDateTime>

#include <cstdint>
#include <vector>

// Builds local-time QDateTimes from wall-clock times in nanoseconds, for reading millions of
// timestamps from a file.
//
// Every public way of making a local-time QDateTime asks the C library for the zone: mktime()
// or localtime_r() after a tzset(), which with TZ unset looks at /etc/localtime again on every
// call. That is 1.5 to 4 us per timestamp, ten times what reading the rest of a CSV line costs.
//
// A local-time QDateTime of Qt 5 on a 64-bit system is held inline in one machine word: the
// wall-clock milliseconds since 1970-01-01T00:00 shifted left by 8 bits, and a status byte
// (valid, local time, daylight saving or standard time). On a day whose UTC offset and daylight
// saving state do not change from 15 hours before its start to 15 hours after its end (every
// zone's offset lies within 15 hours of UTC), every wall-clock time of that day names exactly one
// instant, and the word of any time of the day is its milliseconds shifted plus the status byte
// of that day. The factory asks the toolkit once per day for the offsets around it and for a few
// QDateTimes of the day, takes the status byte from them, and builds the word only when every
// one of them matched what it would have built. Any other day, and any day outside 1971..2037
// (before 1970 the toolkit applies standard time regardless of the zone's history; after 2037 it
// guesses the rules), is left to the toolkit: fromLocalMSecs() then returns false.
//
// Not thread-safe; one factory per reader, used while the process's time zone stays the same.
class LocalDateTimeFactory
{
public:
    LocalDateTimeFactory();

    // Sets *dateTime to the local date-time whose wall clock shows localMSecs (milliseconds since
    // 1970-01-01T00:00 on the wall clock) and returns true; or returns false, leaving *dateTime
    // alone, when the time is not one the factory builds.
    bool fromLocalMSecs(int64_t localMSecs, QDateTime *dateTime);

private:
    // Per day: 0 not looked at yet, 1 left to the toolkit, else 0x100 | the status byte.
    enum : uint16_t { unknownDay = 0, toolkitDay = 1, fastDay = 0x100 };
    uint16_t examineDay(int64_t day);

    bool layoutUsable;
    std::vector<uint16_t> days;
    int64_t lastDay = -1;
    uint16_t lastDayState = unknownDay;
};
