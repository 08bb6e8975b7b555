/*
 * Builds the topic names and the JSON payload that a sensor publishes. RecordTopics joins the
 * prefix, the serial-number level and a fixed last level. recordJson appends a fixed sequence of
 * fields to one QByteArray through small helpers, with no JSON library and no dependence on the
 * locale.
 */
#include "mqtt/recordmessage.h"

#include "settings/devicesettings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

const QByteArray statusOnline = QByteArrayLiteral("online");
const QByteArray statusOffline = QByteArrayLiteral("offline");

QString serialNumberTopicLevel(uint32_t serialNumber)
{
    // The hyphens of the displayed form are removed: "00-12-AB-CD" becomes "0012ABCD".
    return formatSerialNumber(serialNumber).remove(QLatin1Char('-'));
}

RecordTopics::RecordTopics(const QString &prefix, uint32_t serialNumber)
{
    // The prefix may hold any Unicode and goes out as UTF-8. The serial level is only hex digits,
    // so Latin-1 is exact. For example, "tavo" with serial 0x0012ABCD gives
    // "tavo/0012ABCD/record".
    const QByteArray base = prefix.toUtf8() + '/' + serialNumberTopicLevel(serialNumber).toLatin1() + '/';
    record = base + "record";
    state = base + "state";
    status = base + "status";
}

namespace {
// std::to_chars: for a double without a precision the shortest text that reads back as the same
// value, and for either kind never a look at the locale. 32 characters hold any double
// ("-2.2250738585072014e-308" is 24) and any integer here.
template <typename Number>
void appendChars(QByteArray &json, Number value)
{
    char text[32];
    // to_chars writes no terminating NUL, so the length comes from result.ptr.
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    json.append(text, int(result.ptr - text));
}

// NaN and the infinities, which JSON cannot write, as null.
void appendNumber(QByteArray &json, double value)
{
    if (std::isfinite(value))
        appendChars(json, value);
    else
        json += "null";
}

void appendTime(QByteArray &json, const QDateTime &time)
{
    if (!time.isValid()) {
        json += "null";
        return;
    }
    const QDate date = time.date();
    const QTime clock = time.time();
    // offsetFromUtc is in seconds, and dividing by 60 drops any leftover seconds. The sign is
    // taken from the signed minutes and the digits from their absolute value, so -330 minutes are
    // written as "-05:30".
    const int offsetMinutes = time.offsetFromUtc() / 60;
    const int offset = std::abs(offsetMinutes);
    char text[40];
    // A four-digit year gives 31 characters, quotes included, which leaves spare room in the
    // 40-character buffer.
    const int length = std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d\"",
                                     date.year(), date.month(), date.day(), clock.hour(), clock.minute(),
                                     clock.second(), clock.msec(), offsetMinutes < 0 ? '-' : '+',
                                     offset / 60, offset % 60);
    json.append(text, length);
}
} // namespace

QByteArray recordJson(const MeasurementRecord &record)
{
    QByteArray json;
    // The reserved room fits a typical record, so the appends below rarely reallocate.
    json.reserve(192);
    json += "{\"time\":";
    appendTime(json, record.timestamp);
    json += ",\"frame\":";
    appendChars(json, record.frameNr);
    json += ",\"state\":";
    appendChars(json, record.systemState);
    json += ",\"T\":";
    appendNumber(json, record.T);
    json += ",\"rho\":";
    appendNumber(json, record.rho);
    json += ",\"nu\":";
    appendNumber(json, record.nu);
    json += ",\"eta\":";
    appendNumber(json, record.eta);
    json += ",\"nuMapped\":";
    appendNumber(json, record.nuUc);
    json += '}';
    return json;
}
