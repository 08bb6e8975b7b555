/*
 * Builds the status-bar texts for a connection, its loss and return, the recorded span and the
 * tally of line errors, each from plain values; gap and age lengths come from durationText.
 */
#include "modbus/linkstatus.h"

namespace {
const QString clockFormat = QStringLiteral("HH:mm:ss");
const QString dateTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
} // namespace

QString connectedText(const LineDescription &line)
{
    return QStringLiteral("Connected to %1, %2 baud, address %3").arg(line.port).arg(line.baudrate).arg(line.address);
}

QString lostText(const QDateTime &lostAt, const QString &reason)
{
    return QStringLiteral("Line lost at %1 (%2); looking for the sensor...")
        .arg(lostAt.toString(clockFormat), reason);
}

// The gap is lostAt.secsTo(backAt): lost at 12:03:04 and back at 12:05:00 gives 116 s.
QString restoredText(const LineDescription &line, const QDateTime &lostAt, const QDateTime &backAt)
{
    return connectedText(line)
        + QStringLiteral("; back at %1 after a gap of %2")
              .arg(backAt.toString(clockFormat), durationText(lostAt.secsTo(backAt)));
}


QString recordsText(int count, const QDateTime &first, const QDateTime &last, const QDateTime &now)
{
    if (count == 0)
        return QStringLiteral("No records");
    // A count of 1 drops the plural "s"; the age is counted from the newest record to now.
    return QStringLiteral("%1 record%2, %3 to %4, newest %5 old")
        .arg(count)
        .arg(count == 1 ? QString() : QStringLiteral("s"))
        .arg(first.toString(dateTimeFormat), last.toString(dateTimeFormat),
             durationText(last.secsTo(now)));
}

void LineErrorCounts::count(const QString &linkError)
{
    // Empty text means no error and counts nothing.
    if (linkError.isEmpty())
        return;
    // Time-out is checked first, so a text ending in "timeout" never counts as CRC; any other
    // non-empty text counts as other.
    if (linkError.endsWith(QLatin1String("timeout")))
        ++timeouts;
    else if (linkError.contains(QLatin1String("CRC error")))
        ++crc;
    else
        ++other;
}

QString lineErrorsText(const LineErrorCounts &counts)
{
    if (counts.total() == 0)
        return QString();
    return QStringLiteral("Line errors: %1 time-out%2, %3 CRC, %4 other")
        .arg(counts.timeouts)
        .arg(counts.timeouts == 1 ? QString() : QStringLiteral("s"))
        .arg(counts.crc)
        .arg(counts.other);
}
