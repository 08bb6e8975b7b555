#pragma once

#include <QDateTime>

#include <cstdint>
#include <vector>

// Builds local-time QDateTimes from wall-clock times in milliseconds, for reading millions of
// timestamps from a file, through the toolkit's public constructor alone.
//
// The constructor asks the C library for the zone (mktime()), some 150 to 250 ns a timestamp.
// With TZ unset, the C library looks at /etc/localtime again on every call, ten times as long:
// pinLocalTimeZone() (base/globals.h) spares that, and the application calls it at start-up.
//
// What the factory adds is the choice of days: on a day whose UTC offset and daylight saving
// state do not change from 15 hours before its start to 15 hours after its end (every zone's
// offset lies within 15 hours of UTC), every wall-clock time of that day names exactly one
// instant, and the constructor's answer is the one reading the text would give. Any other day,
// and any day outside 1971..2037 (before 1970 the toolkit applies standard time regardless of
// the zone's history; after 2037 it guesses the rules), is left to the caller's reading of the
// text: fromLocalMSecs() then returns false.
//
// Not thread-safe; one factory per reader, used while the process's time zone stays the same.
class LocalDateTimeFactory
{
public:
    // Sets *dateTime to the local date-time whose wall clock shows localMSecs (milliseconds since
    // 1970-01-01T00:00 on the wall clock) and returns true; or returns false, leaving *dateTime
    // alone, on a day the factory leaves to the caller.
    bool fromLocalMSecs(int64_t localMSecs, QDateTime *dateTime);

private:
    enum : uint8_t { unknownDay, toolkitDay, steadyDay };
    uint8_t examineDay(int64_t day);

    std::vector<uint8_t> days;
    int64_t lastDay = -1;
    uint8_t lastDayState = unknownDay;
    QDate lastDate;
};
