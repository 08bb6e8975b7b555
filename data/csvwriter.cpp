#include "data/csvwriter.h"

#include "data/csvformat.h"
#include "data/exporttarget.h"

#include <QDebug>
#include <QSaveFile>

#include <memory>
#include <utility>
#include <vector>

namespace {
// The file gets blocks of 256 KiB, written straight through.
constexpr size_t csvBlockSize = 256 * 1024;
} // namespace

CsvWriter::CsvWriter(MeasurementData &store, FileOptions options)
    : store(store)
    , options(std::move(options))
{
}

bool CsvWriter::write(const QString &fileName, const MeasurementData::TimeRange &range)
{
    const std::unique_ptr<ExportProgress> progress =
        MeasurementData::makeExportProgress({QStringLiteral("CSV Export"), false});

    // Written under a temporary name beside the target and renamed over it only once every line
    // is written and on the disk: a full disk, a cancel or a crash leaves an earlier file as it
    // was, and never a file whose cut last line would read back as a record with wrong values.
    QSaveFile file(fileName);
    const QString refusal = exportTargetProblem(fileName);
    if (!refusal.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qWarning().noquote() << "MeasurementData: cannot open CSV file for writing:"
                             << (refusal.isEmpty() ? file.errorString() : refusal);
        return false;
    }

    std::vector<char> block(csvBlockSize + size_t(maxCsvRecordLineLength));
    size_t filled = 0;
    const auto writeBlock = [&]() {
        const bool written = file.write(block.data(), qint64(filled)) == qint64(filled);
        filled = 0;
        return written;
    };

    const QByteArray header = csvHeader(options.applicationName, options.companyName);
    CsvRecordFormatter formatter;
    MeasurementData::ExportEnd end = MeasurementData::ExportEnd::Failed;
    if (file.write(header) == header.size()) {
        end = store.exportRecords(*progress, store.exportSpan(range), [&](int first, int last) {
            for (int i = first; i < last; ++i) {
                filled += size_t(store.formatCsvLine(formatter, block.data() + filled, i));
                if (filled >= csvBlockSize && !writeBlock())
                    return false;
            }
            return true;
        });
    }

    if (end == MeasurementData::ExportEnd::Canceled) {
        file.cancelWriting();
        qDebug() << "MeasurementData: CSV export canceled.";
        return false;
    }
    // commit() flushes, syncs the file to the disk and renames it; without it the temporary
    // file is removed.
    if (end != MeasurementData::ExportEnd::Complete || !writeBlock() || !file.commit()) {
        qWarning().noquote() << "MeasurementData: error while writing to CSV file:"
                             << file.errorString();
        return false;
    }
    qDebug().noquote() << "MeasurementData: CSV exported:" << fileName;
    return true;
}
