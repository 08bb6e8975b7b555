#include "data/zoneoffsets.h"

#include <QDateTime>

namespace {

constexpr qint64 msPerDay = 86'400'000;
// The zone is asked about instants up to 100 000 years from 1970 (365.2425 days a year), far
// beyond the files' 9999 and well inside what the toolkit's dates hold; it is never asked about
// an instant near the ends of qint64, where its own arithmetic would overflow.
constexpr qint64 lookupLimitMs = 100'000 * qint64(31'556'952'000);

constexpr qint64 qint64Min = std::numeric_limits<qint64>::min();
constexpr qint64 qint64Max = std::numeric_limits<qint64>::max();

qint64 saturatedAdd(qint64 a, qint64 b)
{
    qint64 sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b < 0 ? qint64Min : qint64Max;
    return sum;
}

} // namespace

ZoneOffsets::ZoneOffsets(const QTimeZone &zone) : timeZone(zone) {}

void ZoneOffsets::findSpan(qint64 utcMs)
{
    const int other = 1 - current;
    current = other;
    if (spans[other].contains(utcMs))
        return;

    const qint64 at = qBound(-lookupLimitMs, utcMs, lookupLimitMs);
    const QDateTime atTime = QDateTime::fromMSecsSinceEpoch(at, Qt::UTC);
    Span span;
    span.offsetSeconds = timeZone.offsetFromUtc(atTime);
    if (timeZone.hasTransitions()) {
        // The last transition strictly before its argument: one at the instant itself starts
        // the span.
        const QTimeZone::OffsetData before = timeZone.previousTransition(atTime.addMSecs(1));
        if (before.atUtc.isValid())
            span.start = before.atUtc.toMSecsSinceEpoch();
        QTimeZone::OffsetData after = timeZone.nextTransition(atTime);
        // Qt 5.15 finds none after the instant of the last transition a zone file lists (2037
        // in most), where its rules take over; a millisecond later it finds the rules' next.
        if (!after.atUtc.isValid())
            after = timeZone.nextTransition(atTime.addMSecs(1));
        if (after.atUtc.isValid())
            span.end = after.atUtc.toMSecsSinceEpoch();
        // Transitions that do not bracket the instant would be the zone's fault; the instant is
        // then answered alone rather than a span of wrong answers kept.
        if (!(span.start <= at && at < span.end)) {
            span.start = at;
            span.end = at + 1;
        }
    }
    // Beyond the limits every instant has the offset at the limit.
    if (span.start <= -lookupLimitMs)
        span.start = qint64Min;
    if (span.end > lookupLimitMs)
        span.end = qint64Max;
    spans[other] = span;
}

ZoneOffsets::Instants ZoneOffsets::fromLocalMs(qint64 localMs)
{
    // Every zone's offset lies well within a day of UTC (the largest in use are 14 hours), so
    // the instants lie within a day of the wall-clock value. Each span in that window holds at
    // most one of them: localMs minus its offset.
    const qint64 highest = saturatedAdd(localMs, msPerDay);
    Instants found;
    qint64 at = saturatedAdd(localMs, -msPerDay);
    // Zones change their offset a few times a year; the bound only stops a zone whose
    // transitions make no sense from costing millions of lookups.
    for (int spanCount = 0; spanCount < 64; ++spanCount) {
        const Span span = spanAt(at);
        qint64 instant;
        // From at on only: a span may begin before the end of the last (Qt 5.15 leaves out a
        // transition that changes nothing when asked for the one before an instant).
        if (!__builtin_sub_overflow(localMs, qint64(span.offsetSeconds) * 1000, &instant)
            && instant >= at && span.contains(instant)) {
            // Found in increasing order. No zone has repeated a wall-clock time three times; if
            // one did, the earliest and the latest would be kept.
            if (found.count == 0)
                found.first = instant;
            else
                found.second = instant;
            found.count = qMin(found.count + 1, 2);
        }
        if (span.end > highest || span.end == qint64Max)
            break;
        at = span.end;
    }
    return found;
}
