#pragma once

#include "data/measurementrecord.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// What one sensor publishes, under <prefix>/<serial number>/:
//   record  one JSON object per measurement, recordJson()
//   state   the sensor's state as text, whenever it changes (retained)
//   status  "online" while the application is connected, "offline" after it stopped or, as the
//           broker's last will, when the connection was lost (retained)

// The serial number as one topic level: eight upper-case hexadecimal digits, the digits the
// Settings tab shows ("00-12-AB-CD") without the hyphens.
QString serialNumberTopicLevel(uint32_t serialNumber);

struct RecordTopics
{
    RecordTopics() = default;
    RecordTopics(const QString &prefix, uint32_t serialNumber);

    QByteArray record;
    QByteArray state;
    QByteArray status;
};

extern const QByteArray statusOnline;
extern const QByteArray statusOffline;

// {"time":"2026-12-13T11:02:32.123+01:00","frame":1234,"state":0,"T":21.5,"rho":874.6,
//  "nu":12.35,"eta":10.8,"nuMapped":null}
// The time is the record's wall-clock time with its offset from UTC, so that a reader needs no
// knowledge of the plant's time zone and the hour repeated in autumn stays unambiguous. Numbers
// are the shortest text that reads back as the same double, with a decimal point whatever the
// locale; NaN and the infinities, which JSON cannot write, become null. nuMapped is nuUc.
QByteArray recordJson(const MeasurementRecord &record);
