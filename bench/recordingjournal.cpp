// What the recording journal costs the GUI thread.
//
// The live path: one record appended and journaled at a time, as the poll does, against the
// floor of the same line formatted and handed to write() directly. Both pay a system call per
// record; the journal adds its checks.
//
// The catch-up: a new journal file starting with a store of a week's records (1.2 million at
// two a second), written a slice at a time. Reported are the whole time and the longest the
// event loop waited meanwhile, which is what the window's freeze would be.
//
//   bench_recordingjournal [records to catch up] [folder]   (defaults 1200000, a temporary one
//                                                            in the current directory, so that
//                                                            it is a real disk and not tmpfs)

#include "base/globals.h"
#include "data/csvformat.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

// The header texts of the window's own journal.
RecordingJournal::Options journalOptions()
{
    return {true, applicationName, companyName};
}
const QDateTime firstTime(QDate(2024, 3, 5), QTime(14, 7, 9, 125));

void appendRecord(MeasurementData &store, int i)
{
    store.append(firstTime.addMSecs(qint64(i) * 500), uint32_t(i), 0, 20.0 + (i % 100) * 0.01,
                 874.6, 12.35, 10.8, 11.5);
}

void livePath(const QString &folder)
{
    constexpr int records = 20000;
    MeasurementData store;
    RecordingJournal journal(&store, folder, journalOptions());
    journal.start();
    QElapsedTimer clock;
    qint64 slowestNs = 0;
    qint64 totalNs = 0;
    for (int i = 0; i < records; ++i) {
        appendRecord(store, i);
        clock.start();
        journal.update();
        const qint64 ns = clock.nsecsElapsed();
        totalNs += ns;
        slowestNs = std::max(slowestNs, ns);
    }

    // The floor: the same lines formatted and written, one write() each.
    MeasurementData floorStore;
    for (int i = 0; i < records; ++i)
        appendRecord(floorStore, i);
    QFile file(QDir(folder).filePath(QStringLiteral("floor.csv")));
    file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    char line[maxCsvRecordLineLength];
    CsvRecordFormatter formatter;
    clock.start();
    for (int i = 0; i < records; ++i) {
        const int length = formatter.format(line, floorStore.record(i));
        if (::write(file.handle(), line, size_t(length)) != length)
            std::fprintf(stderr, "floor: write failed\n");
    }
    const qint64 floorNs = clock.nsecsElapsed();
    file.remove();

    std::printf("live path, %d records one at a time:\n", records);
    std::printf("  journal  %8.2f us per record, slowest %8.2f us\n",
                double(totalNs) / records / 1000.0, double(slowestNs) / 1000.0);
    std::printf("  floor    %8.2f us per record (format + write)\n",
                double(floorNs) / records / 1000.0);
    std::printf("  poll     every %d ms: the journal takes %.4f %% of the GUI thread\n",
                500, double(totalNs) / records / 1e6 / 500 * 100);
}

void catchUp(int records, const QString &folder)
{
    MeasurementData store;
    for (int i = 0; i < records; ++i)
        appendRecord(store, i);

    RecordingJournal journal(&store, folder, journalOptions());
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    qint64 longestWaitNs = 0;
    const qint64 expectedSize = [&] {
        // Formatting the lines here, not in the export, whose progress dialog needs widgets.
        QByteArray all = csvHeader(applicationName, companyName);
        CsvRecordFormatter formatter;
        char line[maxCsvRecordLineLength];
        for (int i = 0; i < records; ++i)
            all.append(line, formatter.format(line, store.record(i)));
        return qint64(all.size());
    }();
    QTimer poller;
    poller.setInterval(0);
    QObject::connect(&poller, &QTimer::timeout, [&] {
        longestWaitNs = std::max(longestWaitNs, sinceTick.nsecsElapsed());
        sinceTick.start();
        if (QFileInfo(journal.fileName()).size() >= expectedSize)
            QCoreApplication::quit();
    });

    clock.start();
    journal.start();
    sinceTick.start();
    poller.start();
    QCoreApplication::exec();
    const qint64 totalNs = clock.nsecsElapsed();

    std::printf("catch-up, a new file starting with %d records (%.1f MB):\n", records,
                double(expectedSize) / 1e6);
    std::printf("  whole    %8.1f ms (%.0f ns per record)\n", double(totalNs) / 1e6,
                double(totalNs) / records);
    std::printf("  longest wait of the event loop %6.1f ms\n", double(longestWaitNs) / 1e6);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    applicationName = QStringLiteral("TAVO-Rarivazi");
    companyName = QStringLiteral("Brenquist");
    const int records = argc > 1 ? std::atoi(argv[1]) : 1200000;
    QTemporaryDir scratch(QDir(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::currentPath())
                              .filePath(QStringLiteral("bench_recordingjournal-XXXXXX")));
    if (!scratch.isValid() || records <= 0) {
        std::fprintf(stderr, "usage: bench_recordingjournal [records] [folder]\n");
        return 2;
    }
    livePath(scratch.filePath(QStringLiteral("live")));
    catchUp(records, scratch.filePath(QStringLiteral("catchup")));
    return 0;
}
