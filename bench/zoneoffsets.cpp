// What a local wall-clock time costs per instant, for a writer that turns a store of UTC
// instants into local dates and times: through ZoneOffsets::toLocalMs, through the toolkit's
// local QDateTime (QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime), then its date and time),
// and the floor of adding a fixed offset. Each reads the instants from one array and writes the
// wall-clock values into another.
//
// The instants are 500 ms apart, as the live poll makes them, in 20 recordings spread through
// 2024 in the process's zone: one across each of the zone's transitions that year, the others
// evenly between. Every wall-clock value is checked against the toolkit's.
//
//   TZ=Europe/Berlin bench_zoneoffsets [instants] [rounds]   (defaults 10000000 and 3)

#include "data/calendar.h"
#include "data/zoneoffsets.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr qint64 recordIntervalMs = 500;
constexpr int recordings = 20;

std::vector<qint64> makeInstants(qint64 count, const QTimeZone &zone, int *transitionsCrossed)
{
    const QDateTime yearStart(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime yearEnd(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    const qint64 perRecording = count / recordings;
    const qint64 recordingMs = perRecording * recordIntervalMs;

    // Starts: one recording centred on each transition, the rest spread over the year.
    std::vector<qint64> starts;
    for (const QTimeZone::OffsetData &transition : zone.transitions(yearStart, yearEnd)) {
        if (int(starts.size()) < recordings)
            starts.push_back(transition.atUtc.toMSecsSinceEpoch() - recordingMs / 2);
    }
    *transitionsCrossed = int(starts.size());
    const int spread = recordings - int(starts.size());
    const qint64 yearMs = yearStart.msecsTo(yearEnd) - recordingMs;
    for (int i = 0; i < spread; ++i)
        starts.push_back(yearStart.toMSecsSinceEpoch() + yearMs * i / spread);
    std::sort(starts.begin(), starts.end());

    std::vector<qint64> instants;
    instants.reserve(size_t(count));
    for (int r = 0; r < recordings; ++r) {
        const qint64 n = r == recordings - 1 ? count - perRecording * r : perRecording;
        for (qint64 i = 0; i < n; ++i)
            instants.push_back(starts[size_t(r)] + i * recordIntervalMs);
    }
    return instants;
}

double nsPer(const QElapsedTimer &clock, size_t count)
{
    return double(clock.nsecsElapsed()) / double(count);
}

} // namespace

int main(int argc, char **argv)
{
    const qint64 count = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (count < recordings || rounds < 1) {
        std::fprintf(stderr, "usage: bench_zoneoffsets [instants >= %d] [rounds >= 1]\n", recordings);
        return 2;
    }

    const QTimeZone zone = QTimeZone::systemTimeZone();
    int transitionsCrossed = 0;
    const std::vector<qint64> instants = makeInstants(count, zone, &transitionsCrossed);
    std::printf("instants: %lld, TZ=%s, zone %s, recordings across a transition: %d of %d\n", count,
                std::getenv("TZ") ? std::getenv("TZ") : "(unset)", zone.id().constData(),
                transitionsCrossed, recordings);

    std::vector<qint64> ours(instants.size()), toolkit(instants.size()), floor(instants.size());
    // The offset the floor adds: a constant, as if the zone had no transitions.
    const qint64 fixedOffsetMs = qint64(zone.offsetFromUtc(QDateTime::currentDateTimeUtc())) * 1000;
    double bestOurs = 1e300, bestSpan = 1e300, bestToolkit = 1e300, bestFloor = 1e300;
    QElapsedTimer clock;
    for (int round = 0; round < rounds; ++round) {
        double nsOurs, nsSpan, nsToolkit, nsFloor;
        {
            ZoneOffsets offsets; // a new one each round: its first lookups are counted too
            clock.start();
            for (size_t i = 0; i < instants.size(); ++i)
                ours[i] = offsets.toLocalMs(instants[i]);
            nsOurs = nsPer(clock, instants.size());
        }
        {
            // A caller that keeps the span and checks it itself.
            ZoneOffsets offsets;
            clock.start();
            ZoneOffsets::Span span = offsets.spanAt(instants[0]);
            for (size_t i = 0; i < instants.size(); ++i) {
                const qint64 ms = instants[i];
                if (!span.contains(ms))
                    span = offsets.spanAt(ms);
                ours[i] = ms + qint64(span.offsetSeconds) * 1000;
            }
            nsSpan = nsPer(clock, instants.size());
        }
        clock.start();
        for (size_t i = 0; i < instants.size(); ++i)
            toolkit[i] = calendar::wallClockMs(QDateTime::fromMSecsSinceEpoch(instants[i], Qt::LocalTime));
        nsToolkit = nsPer(clock, instants.size());

        clock.start();
        for (size_t i = 0; i < instants.size(); ++i)
            floor[i] = instants[i] + fixedOffsetMs;
        nsFloor = nsPer(clock, instants.size());
        bestOurs = std::min(bestOurs, nsOurs);
        bestSpan = std::min(bestSpan, nsSpan);
        bestToolkit = std::min(bestToolkit, nsToolkit);
        bestFloor = std::min(bestFloor, nsFloor);

        std::printf("round %d: ZoneOffsets %.2f ns, span kept by the caller %.2f ns, local QDateTime "
                    "%.1f ns, floor %.2f ns per instant\n",
                    round + 1, nsOurs, nsSpan, nsToolkit, nsFloor);
        std::fflush(stdout);
    }

    // The price of a lookup: instants 250 days apart from 1970 to 2036 (longer than any span
    // of the zone's), taken alternately from the first and the second half of those years, so
    // that neither kept span holds the next.
    {
        constexpr int positions = 98;
        const qint64 stepMs = 250 * qint64(86'400'000);
        std::vector<qint64> apart;
        for (int pass = 0; pass < 50; ++pass) {
            for (int j = 0; j < positions; ++j)
                apart.push_back(qint64(j % 2 == 0 ? j / 2 : positions / 2 + j / 2) * stepMs);
        }
        ZoneOffsets offsets;
        qint64 checksum = 0;
        clock.start();
        for (const qint64 ms : apart)
            checksum += offsets.toLocalMs(ms);
        std::printf("an instant in another span: %.2f us (checksum %lld)\n",
                    double(clock.nsecsElapsed()) / double(apart.size()) / 1000.0, checksum);
    }

    qint64 differ = 0;
    for (size_t i = 0; i < instants.size(); ++i)
        differ += ours[i] != toolkit[i];
    std::printf("best of %d: ZoneOffsets::toLocalMs %.2f ns (%.1f x floor), span kept by the caller "
                "%.2f ns (%.1f x floor), local QDateTime %.1f ns (%.0f x floor), floor %.2f ns; "
                "%lld of %lld wall-clock values differ from the toolkit's\n",
                rounds, bestOurs, bestOurs / bestFloor, bestSpan, bestSpan / bestFloor, bestToolkit,
                bestToolkit / bestFloor, bestFloor, differ, count);
    return differ == 0 ? 0 : 1;
}
