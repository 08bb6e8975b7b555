#include "data/localdatetimefactory.h"

#include "data/calendar.h"

namespace {
using calendar::daysFromCivil;
using calendar::floorDiv;
using calendar::julianDayOf1970;
constexpr int64_t msecsPerHour = calendar::msPerHour;
constexpr int64_t msecsPerDay = calendar::msPerDay;

// The toolkit converts local times of these years with mktime()/localtime_r() and nothing else.
constexpr int firstFastYear = 1971;
constexpr int lastFastYear = 2037;

// UTC offsets in use reach from -12 h to +14 h.
constexpr int64_t offsetReach = 15 * msecsPerHour;

} // namespace

bool LocalDateTimeFactory::fromLocalMSecs(int64_t localMSecs, QDateTime *dateTime)
{
    const int64_t day = floorDiv(localMSecs, msecsPerDay);
    if (day != lastDay) {
        static const int64_t firstFastDay = daysFromCivil(firstFastYear, 1, 1);
        static const int64_t fastDays = daysFromCivil(lastFastYear + 1, 1, 1) - firstFastDay;
        const int64_t index = day - firstFastDay;
        if (index < 0 || index >= fastDays)
            return false;
        if (days.empty())
            days.assign(size_t(fastDays), unknownDay);
        uint8_t &state = days[size_t(index)];
        if (state == unknownDay)
            state = examineDay(day);
        lastDay = day;
        lastDayState = state;
        lastDate = QDate::fromJulianDay(day + julianDayOf1970);
    }
    if (lastDayState != steadyDay)
        return false;
    *dateTime = QDateTime(lastDate, QTime::fromMSecsSinceStartOfDay(int(localMSecs - lastDay * msecsPerDay)),
                          Qt::LocalTime);
    return true;
}

uint8_t LocalDateTimeFactory::examineDay(int64_t day)
{
    const int64_t dayStart = day * msecsPerDay;

    // Offset and daylight saving state at every hour that could show a wall time of this day. No
    // zone has changed its offset and changed it back within an hour.
    int64_t offset = 0;
    bool daylight = false;
    for (int64_t utc = dayStart - offsetReach; utc <= dayStart + msecsPerDay + offsetReach;
         utc += msecsPerHour) {
        const QDateTime sample = QDateTime::fromMSecsSinceEpoch(utc, Qt::LocalTime);
        if (!sample.isValid())
            return toolkitDay;
        const int64_t sampleOffset = calendar::wallClockMs(sample) - utc;
        const bool sampleDaylight = sample.isDaylightTime();
        if (utc == dayStart - offsetReach) {
            offset = sampleOffset;
            daylight = sampleDaylight;
        } else if (sampleOffset != offset || sampleDaylight != daylight) {
            return toolkitDay;
        }
    }
    return steadyDay;
}
