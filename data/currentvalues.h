#pragma once

#include <QDateTime>
#include <QString>

class MeasurementData;

// "12.34 cSt": the value with the given decimals and its unit; "-" for one the sensor did not
// give (not finite).
QString valueWithUnit(double value, int decimals, const QString &unit);

// "1 h 2 min", "56 s", "3 d 4 h": the two largest units; a negative span counts as 0 s.
QString durationText(qint64 seconds);

// What the Live Data tab's current-values panel shows of the newest record: each value rounded
// as the CSV file holds it, with its unit, "-" where the sensor gave none; and how old the record
// is at now.
struct CurrentValueTexts
{
    QString nu;
    QString eta;
    QString rho;
    QString T;
    QString nuMapped;
    QString age;
};

CurrentValueTexts currentValueTexts(const MeasurementData &store, const QDateTime &now);
