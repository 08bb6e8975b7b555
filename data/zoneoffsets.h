#pragma once

#include <QTimeZone>
#include <QtGlobal>

#include <limits>

// Turns instants (milliseconds since 1970-01-01 UTC) into a zone's wall-clock time and back, for
// the millions of records a file or a plot label needs at a time.
//
// A local QDateTime asks the C library or the zone's rules for every value (about 0.5 µs each).
// A zone's offset only changes at its transitions, in most zones twice a year, so this asks the
// zone once for the span of instants around an instant that share its offset (about 0.6 µs),
// and answers every later instant inside that span with two comparisons and an addition (about
// 2 ns). Instants may come in any order: one outside the span fetches the span around it; the
// span before the last is kept too, so that a run across a transition and back (a plot's
// labels, the two readings of a repeated hour) does not ask again.
//
// Every answer is the zone's own, as QDateTime::fromMSecsSinceEpoch(ms, zone) gives it. Instants
// further than 100 000 years from 1970 take the offset of that limit.
//
// Not thread-safe: one per writer or reader, for one zone.
class ZoneOffsets
{
public:
    explicit ZoneOffsets(const QTimeZone &zone = QTimeZone::systemTimeZone());

    // Instants from start (inclusive) to end (exclusive) that share one offset from UTC, in
    // seconds. The first and last spans reach to the ends of qint64. Neighbouring spans may have
    // the same offset where the zone changes only its name or its daylight saving flag.
    struct Span
    {
        qint64 start = std::numeric_limits<qint64>::min();
        qint64 end = std::numeric_limits<qint64>::max();
        int offsetSeconds = 0;
        bool contains(qint64 utcMs) const { return utcMs >= start && utcMs < end; }
    };

    // The span around the instant utcMs: a caller converting a run of instants keeps it and
    // asks again only for an instant outside it.
    Span spanAt(qint64 utcMs)
    {
        if (!spans[current].contains(utcMs))
            findSpan(utcMs);
        return spans[current];
    }

    // The zone's offset from UTC, in seconds, at the instant utcMs (ms since 1970-01-01 UTC).
    int offsetAt(qint64 utcMs) { return spanAt(utcMs).offsetSeconds; }

    // The local wall-clock time of the instant, as milliseconds since 1970-01-01 00:00 local
    // (that is utcMs + offset): what a writer breaks into date and time. Saturates at the ends
    // of qint64.
    qint64 toLocalMs(qint64 utcMs)
    {
        qint64 localMs;
        if (Q_UNLIKELY(__builtin_add_overflow(utcMs, qint64(offsetAt(utcMs)) * 1000, &localMs)))
            return utcMs < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
        return localMs;
    }

    // The instants a local wall-clock time can mean: one normally, two in the hour that repeats
    // when daylight saving time ends (earlier first), none in the hour skipped when it starts.
    struct Instants
    {
        int count = 0;
        qint64 first = 0;
        qint64 second = 0;
    };
    Instants fromLocalMs(qint64 localMs);

    const QTimeZone &zone() const { return timeZone; }

private:
    static constexpr Span emptySpan{std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(), 0};
    void findSpan(qint64 utcMs);

    QTimeZone timeZone;
    // The span last answered from, and the one before it; both empty at first.
    Span spans[2] = {emptySpan, emptySpan};
    int current = 0;
};
