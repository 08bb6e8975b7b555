#include "data/localdatetimefactory.h"

#include "data/calendar.h"

#include <cstring>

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

// Set in the word of a date-time held inline; a pointer to data held elsewhere, being aligned,
// never has it. Every status byte the factory takes must have it.
constexpr quintptr inlineFlag = 0x01;

quintptr wordOf(const QDateTime &dateTime)
{
    quintptr word;
    std::memcpy(&word, static_cast<const void *>(&dateTime), sizeof word);
    return word;
}

} // namespace

LocalDateTimeFactory::LocalDateTimeFactory()
    : layoutUsable(sizeof(QDateTime) == sizeof(quintptr) && sizeof(quintptr) == 8)
{
}

bool LocalDateTimeFactory::fromLocalMSecs(int64_t localMSecs, QDateTime *dateTime)
{
    const int64_t day = floorDiv(localMSecs, msecsPerDay);
    if (day != lastDay) {
        static const int64_t firstFastDay = daysFromCivil(firstFastYear, 1, 1);
        static const int64_t fastDays = daysFromCivil(lastFastYear + 1, 1, 1) - firstFastDay;
        const int64_t index = day - firstFastDay;
        if (!layoutUsable || index < 0 || index >= fastDays)
            return false;
        if (days.empty())
            days.assign(size_t(fastDays), unknownDay);
        uint16_t &state = days[size_t(index)];
        if (state == unknownDay)
            state = examineDay(day);
        lastDay = day;
        lastDayState = state;
    }
    if (lastDayState < fastDay)
        return false;

    const quintptr word = (quintptr(localMSecs) << 8) | (lastDayState & 0xff);
    if (wordOf(*dateTime) & inlineFlag) {
        // Held inline like the word written over it: nothing is lost or freed twice.
        std::memcpy(static_cast<void *>(dateTime), &word, sizeof word);
    } else {
        QDateTime built;
        std::memcpy(static_cast<void *>(&built), &word, sizeof word);
        *dateTime = built;
    }
    return true;
}

uint16_t LocalDateTimeFactory::examineDay(int64_t day)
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

    // The status byte, and proof that the words built from it are the toolkit's own, at the
    // first, middle and last millisecond of the day, built the way the toolkit reads a date and
    // time from text.
    const QDate date = QDate::fromJulianDay(day + julianDayOf1970);
    const QDateTime noon(date, QTime(12, 0), Qt::LocalTime);
    const quintptr status = wordOf(noon) & 0xff;
    if (!(status & inlineFlag))
        return toolkitDay;
    const QTime checkTimes[] = {QTime(0, 0), QTime(12, 0), QTime(23, 59, 59, 999)};
    for (const QTime &time : checkTimes) {
        const QDateTime reference(date, time, Qt::LocalTime);
        const int64_t local = dayStart + time.msecsSinceStartOfDay();
        if (!reference.isValid() || reference.toMSecsSinceEpoch() != local - offset
            || wordOf(reference) != ((quintptr(local) << 8) | status))
            return toolkitDay;
    }
    return uint16_t(fastDay | status);
}
