#pragma once

#include <QDateTime>

#include <cstdint>

// Calendar and wall-clock arithmetic shared by the files and the plot: days counted from
// 1970-01-01 in the proleptic Gregorian calendar, and a local time's wall clock in
// milliseconds. The toolkit's own conversions consult the time zone for every value, which the
// files' millions of records and the plot's repaints cannot afford.
namespace calendar {

constexpr int64_t msPerHour = 3'600'000;
constexpr int64_t msPerDay = 24 * msPerHour;
// The Julian day number of 1970-01-01, the toolkit's count of days.
constexpr int64_t julianDayOf1970 = 2'440'588;

// a / b rounded towards minus infinity.
constexpr int64_t floorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The day number, from 1970-01-01, of a date; month 1 to 12.
constexpr int64_t daysFromCivil(int year, int month, int day)
{
    // Counts in eras of 400 years starting on 1 March, so that the leap day ends a year.
    const int64_t y = int64_t(year) - (month <= 2 ? 1 : 0);
    const int64_t era = floorDiv(y, 400);
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Year, month and day of a day number from 1970-01-01.
constexpr void civilFromDays(int64_t days, int64_t *year, unsigned *month, unsigned *day)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    *month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    *year = int64_t(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

// The wall clock a date-time shows, as milliseconds from 1970-01-01 00:00 on that same clock:
// its date and time of day, without its time zone or offset.
inline int64_t wallClockMs(const QDateTime &t)
{
    return (t.date().toJulianDay() - julianDayOf1970) * msPerDay + t.time().msecsSinceStartOfDay();
}

} // namespace calendar
