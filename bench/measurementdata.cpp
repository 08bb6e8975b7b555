// What the record store costs per record against the least anyone could pay: the same fields
// pushed into eight plain std::vectors reserved up front, with no lock, no order check and no
// growth. Both sides take the same local-time timestamps, 500 ms apart as the live poll makes
// them, built before the clock starts (each costs a localtime() call, far more than an append).
//
// Memory is the growth of VmRSS across the appends, with freed memory handed back to the
// system (malloc_trim) before each measurement; the floor is measured first and freed again.
//
// Building ten million timestamps takes about 8 s with TZ set, and five times as
// long without, when the C library looks at /etc/localtime again on every conversion.
//
//   bench_measurementdata [records]   (default 10000000)

#include "base/globals.h"
#include "data/measurementdata.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Resident set of this process in bytes, from /proc/self/status.
long long residentBytes(const char *field = "VmRSS:")
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix(field);
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atoll(line.c_str() + prefix.size()) * 1024;
    }
    return -1;
}

struct Run
{
    double nsPerAppend;
    double bytesPerRecord;
};

struct Floor
{
    std::vector<QDateTime> timestamps;
    std::vector<uint32_t> frameNr;
    std::vector<uint16_t> systemState;
    std::vector<double> T, rho, nu, eta, nuUc;

    void reserve(size_t n)
    {
        timestamps.reserve(n);
        frameNr.reserve(n);
        systemState.reserve(n);
        T.reserve(n);
        rho.reserve(n);
        nu.reserve(n);
        eta.reserve(n);
        nuUc.reserve(n);
    }
};

Run appendToFloor(const std::vector<QDateTime> &times)
{
    const size_t n = times.size();
    malloc_trim(0);
    const long long before = residentBytes();
    QElapsedTimer clock;
    clock.start();
    auto *floor = new Floor;
    floor->reserve(n);
    for (size_t i = 0; i < n; ++i) {
        floor->timestamps.push_back(times[i]);
        floor->frameNr.push_back(uint32_t(i));
        floor->systemState.push_back(uint16_t(i & 3));
        floor->T.push_back(i * 0.01);
        floor->rho.push_back(i * 0.1);
        floor->nu.push_back(i * 0.001);
        floor->eta.push_back(i * 0.002);
        floor->nuUc.push_back(i * 0.003);
    }
    const double ns = double(clock.nsecsElapsed());
    const long long after = residentBytes();
    delete floor;
    return {ns / n, double(after - before) / n};
}

Run appendToStore(MeasurementData &store, const std::vector<QDateTime> &times)
{
    const size_t n = times.size();
    store.clear();
    malloc_trim(0);
    const long long before = residentBytes();
    size_t refused = 0;
    QElapsedTimer clock;
    clock.start();
    for (size_t i = 0; i < n; ++i) {
        if (!store.append(times[i], uint32_t(i), uint16_t(i & 3), i * 0.01, i * 0.1, i * 0.001,
                          i * 0.002, i * 0.003))
            ++refused;
    }
    const double ns = double(clock.nsecsElapsed());
    const long long after = residentBytes();
    if (refused != 0 || size_t(store.timestamps.size()) != n)
        std::fprintf(stderr, "store refused %zu of %zu records\n", refused, n);
    return {ns / n, double(after - before) / n};
}

} // namespace

int main(int argc, char *argv[])
{
    const long long records = argc > 1 ? std::max(1LL, std::atoll(argv[1])) : 10000000LL;
    const int rounds = 3;

    std::printf("records: %lld, TZ=%s\n", records, std::getenv("TZ") ? std::getenv("TZ") : "(unset)");
    std::vector<QDateTime> times;
    times.reserve(size_t(records));
    const qint64 start = QDateTime(QDate(2026, 1, 5), QTime(8, 0), Qt::LocalTime).toMSecsSinceEpoch();
    for (long long i = 0; i < records; ++i)
        times.push_back(QDateTime::fromMSecsSinceEpoch(start + i * 500, Qt::LocalTime));

    // Alternating rounds, so that neither side always runs on a warmer or fresher heap.
    Run bestFloor{1e300, 0}, bestStore{1e300, 0};
    for (int round = 1; round <= rounds; ++round) {
        const Run floor = appendToFloor(times);
        const Run store = appendToStore(*measurementData, times);
        std::printf("round %d: floor %6.2f ns/append %5.1f B/record | store %6.2f ns/append "
                    "%5.1f B/record | ratio %.2f\n",
                    round, floor.nsPerAppend, floor.bytesPerRecord, store.nsPerAppend,
                    store.bytesPerRecord, store.nsPerAppend / floor.nsPerAppend);
        if (floor.nsPerAppend < bestFloor.nsPerAppend)
            bestFloor = floor;
        if (store.nsPerAppend < bestStore.nsPerAppend)
            bestStore = store;
    }

    std::printf("best of %d: floor %.2f ns/append, store %.2f ns/append, ratio %.2f\n", rounds,
                bestFloor.nsPerAppend, bestStore.nsPerAppend,
                bestStore.nsPerAppend / bestFloor.nsPerAppend);
    std::printf("resident per record: floor %.1f B, store %.1f B (fields: 8 + 4 + 2 + 5 x 8 = 54 B)\n",
                bestFloor.bytesPerRecord, bestStore.bytesPerRecord);
    std::printf("peak resident of the process: %.0f MiB\n", residentBytes("VmHWM:") / 1048576.0);
    return 0;
}
