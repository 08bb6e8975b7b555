#pragma once

#include "data/calendar.h"

#include <QDateTime>

#include <cstdint>

// One measurement, as the store keeps it, the files hold it and the exports write it. Passed
// whole between them: eight loose values whose order differs between the file's columns and the
// store's append() are too easily swapped without the compiler noticing.
struct MeasurementRecord
{
    QDateTime timestamp;      // local time, millisecond resolution
    uint32_t frameNr = 0;     // the sensor's measurement number
    uint16_t systemState = 0; // flags, see systemStateText
    double T = 0;             // °C
    double rho = 0;           // kg/m³
    double nu = 0;            // cSt
    double eta = 0;           // mPa·s
    double nuUc = 0;          // cSt, after the sensor's viscosity mapping
};

// The years a record may be dated in. The files write the year in four digits, and a time the
// PC clock cannot have taken (before 1970) is a damaged line or clock, not a measurement. A
// record outside is neither stored nor written: the files would not read it back.
constexpr int firstRecordYear = 1970;
constexpr int lastRecordYear = 9999;

inline bool isRecordableTime(const QDateTime &timestamp)
{
    // By the day number, which is cheaper than the year: this runs for every record read or
    // appended.
    constexpr qint64 firstDay = calendar::julianDayOf1970 + calendar::daysFromCivil(firstRecordYear, 1, 1);
    constexpr qint64 lastDay = calendar::julianDayOf1970 + calendar::daysFromCivil(lastRecordYear, 12, 31);
    static_assert(firstDay == 2440588 && lastDay == 5373484, "Julian days of 1970-01-01 and 9999-12-31");
    const qint64 day = timestamp.date().toJulianDay();
    return timestamp.isValid() && day >= firstDay && day <= lastDay;
}
