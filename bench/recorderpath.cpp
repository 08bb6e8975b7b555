// What the recorder keeps in memory over a long recording.
//
// The recorder's path without the line: each measurement block goes through the intake (no
// store) and on to the record file, as the poll hands it over, a new frame every block. The
// resident set is read after 10 k and after 1 M records: it must not grow with the recording,
// whose records are on the disk, not in memory.
//
//   bench_recorderpath [records] [folder]   (defaults 1000000 and a temporary folder in the
//                                            current directory)

#include "data/measurementintake.h"
#include "data/recordclock.h"
#include "data/recordfile.h"
#include "modbus/registermap.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

// Resident set in MB, from /proc/self/statm's second field (pages).
double residentMb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    return fields.at(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

QVector<uint16_t> measurementBlock(uint32_t frame)
{
    QVector<uint16_t> block(measurementBlockSize, 0);
    block[0] = uint16_t(frame >> 16);
    block[1] = uint16_t(frame & 0xFFFF);
    // Plausible raw values: a temperature that drifts, the rest constant.
    block[4] = uint16_t(2000 + frame % 500);
    block[6] = 8746;
    block[8] = 1235;
    block[10] = 1080;
    return block;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
    QTemporaryDir temporary(QDir::current().filePath(QStringLiteral("bench-recorder-XXXXXX")));
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();

    // Half a second per record, as the poll takes them, without waiting for it.
    qint64 steadyMs = 0;
    QDateTime wall(QDate(2026, 1, 5), QTime(6, 0));
    RecordClock clock([&] { return wall; }, [&] { return steadyMs; });
    MeasurementIntake intake(nullptr, QStringLiteral("bench"));
    intake.setRecordClock(clock);
    intake.setFirmwareDate(QDateTime(QDate(2024, 11, 15), QTime(0, 0)));

    RecordFile::Options options;
    options.applicationName = QStringLiteral("TAVO-Rarivazi");
    options.companyName = QStringLiteral("Brenquist");
    RecordFile file(options);
    QString error;
    if (!file.openCsv(QDir(folder).filePath(QStringLiteral("records.csv")), &error)) {
        std::fprintf(stderr, "bench_recorderpath: %s\n", qPrintable(error));
        return 1;
    }

    double at10k = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 1; i <= records; ++i) {
        steadyMs += 500;
        wall = wall.addMSecs(500);
        const MeasurementIntake::Result taken = intake.take(measurementBlock(uint32_t(i)));
        if (taken.stored)
            file.append(taken.record);
        // The writer's thread reports to this one through the event loop, as in the recorder.
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
        if (i == 10000)
            at10k = residentMb();
    }
    const bool finished = file.finish();
    const double atEnd = residentMb();
    std::printf("records %d, in the file %lld%s, %.1f s\n", records, static_cast<long long>(file.recordsInFile()),
                finished ? "" : " (not all written)", double(elapsed.elapsed()) / 1000.0);
    std::printf("resident set after 10 k records: %.1f MB; after %d: %.1f MB; growth %.1f MB\n", at10k,
                records, atEnd, atEnd - at10k);
    return 0;
}
