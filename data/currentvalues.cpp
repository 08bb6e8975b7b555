/*
 * Builds the texts of the Live Data tab's current-values panel. Each value of the newest record is
 * printed with fixed decimals and its unit, and how long ago the record was taken is shortened to
 * its two largest units. An empty store gives dashes and "No records".
 */
#include "data/currentvalues.h"

#include "data/measurementdata.h"

#include <cmath>

QString valueWithUnit(double value, int decimals, const QString &unit)
{
    // NaN or infinity, from a value the sensor did not give, shows as a dash rather than "nan".
    if (!std::isfinite(value))
        return QStringLiteral("-");
    return QString::number(value, 'f', decimals) + QLatin1Char(' ') + unit;
}

QString durationText(qint64 seconds)
{
    // A record timed after now, as when the PC clock is behind, gives a negative span, which
    // becomes "0 s".
    seconds = qMax<qint64>(0, seconds);
    // Example: 3725 s gives 0 days, 1 hour, 2 minutes and 5 seconds, so "1 h 2 min".
    const qint64 days = seconds / 86400;
    const qint64 hours = seconds / 3600 % 24;
    const qint64 minutes = seconds / 60 % 60;
    const qint64 rest = seconds % 60;
    if (days > 0)
        return QStringLiteral("%1 d %2 h").arg(days).arg(hours);
    if (hours > 0)
        return QStringLiteral("%1 h %2 min").arg(hours).arg(minutes);
    if (minutes > 0)
        return QStringLiteral("%1 min %2 s").arg(minutes).arg(rest);
    return QStringLiteral("%1 s").arg(rest);
}

CurrentValueTexts currentValueTexts(const MeasurementData &store, const QDateTime &now)
{
    CurrentValueTexts texts;
    const int n = store.timestamps.size();
    if (n == 0) {
        const QString none = QStringLiteral("-");
        texts = {none, none, none, none, none, QStringLiteral("No records")};
        return texts;
    }
    // Only the last index is read, so every value array must be as long as timestamps.
    const int last = n - 1;
    const QString cSt = QStringLiteral("cSt");
    texts.nu = valueWithUnit(store.nu.at(last), 2, cSt);
    texts.eta = valueWithUnit(store.eta.at(last), 2, QStringLiteral("mPas"));
    texts.rho = valueWithUnit(store.rho.at(last), 1, QStringLiteral("kg/m³"));
    texts.T = valueWithUnit(store.T.at(last), 2, QStringLiteral("°C"));
    texts.nuMapped = valueWithUnit(store.nuUc.at(last), 2, cSt);
    texts.age = QStringLiteral("newest record %1 old")
                    .arg(durationText(store.timestamps.at(last).secsTo(now)));
    return texts;
}
