#include "data/csvreader.h"

#include "data/csvformat.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <string_view>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// Records read before they go into the store together.
constexpr int importBatchSize = 256;

// Opens fileName for reading only when it is a regular file. A FIFO's open() waits for a writer
// and /dev/zero never ends: either would hang the window. The check is made on what was opened,
// so a file swapped for something else after a look at its name is still caught.
bool openRegularFile(QFile &file, const QString &fileName, QString *failure)
{
#ifdef Q_OS_UNIX
    // Non-blocking, so that opening a FIFO returns at once; reads of a regular file never block.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *failure = qt_error_string(errno);
        return false;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *failure = QStringLiteral("not a regular file");
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *failure = file.errorString();
        return false;
    }
    return true;
#else
    if (QFileInfo::exists(fileName) && !QFileInfo(fileName).isFile()) {
        *failure = QStringLiteral("not a regular file");
        return false;
    }
    file.setFileName(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *failure = file.errorString();
        return false;
    }
    return true;
#endif
}
} // namespace

CsvReader::CsvReader(MeasurementData &store)
    : store(store)
{
}

bool CsvReader::read(const QString &fileName, UnendedLastLine unendedLastLine, ImportReport *report)
{
    ImportReport ignored;
    ImportReport &result = report ? *report : ignored;
    result = ImportReport();

    QFile file;
    QString openFailure;
    if (!openRegularFile(file, fileName, &openFailure)) {
        qWarning().noquote() << "MeasurementData: cannot open CSV file for reading:" << openFailure;
        result.records = store.timestamps.size();
        result.failure = openFailure;
        return false;
    }
    store.clear();

    CsvLineReader reader(&file);
    CsvLineParser parser;
    // Records go into the store a batch at a time, each as append() takes it. Nothing here runs
    // the event loop.
    std::vector<MeasurementRecord> batch(importBatchSize);
    std::vector<qint64> batchLines(importBatchSize);
    int batched = 0;
    const auto noteDropped = [&result](qint64 lineNumber, const QString &reason) {
        if (result.droppedLines++ == 0) {
            result.firstDroppedLine = lineNumber;
            result.firstDroppedReason = reason;
        }
    };
    const auto appendBatch = [&]() {
        store.appendFileRecords(batch.data(), batched, [&](int index) {
            noteDropped(batchLines[size_t(index)], QStringLiteral("earlier than the line before it"));
        });
        batched = 0;
    };
    const auto fail = [&](qint64 lineNumber, const QString &failure) {
        appendBatch();
        result.records = store.timestamps.size();
        result.failedLine = lineNumber;
        result.failure = failure;
        return false;
    };

    std::string_view line;
    qint64 lineNumber = 0;
    while (reader.readLine(&line)) {
        ++lineNumber;
        // Not counted as a line left out: a journal's writer stopped in the middle of it, and
        // the record was never complete.
        if (unendedLastLine == UnendedLastLine::Ignored && !reader.lineEnded()) {
            qWarning().noquote() << "MeasurementData: CSV import line:" << lineNumber
                                 << "incomplete, left out";
            break;
        }
        const CsvLine parsed = parser.parse(line, &batch[size_t(batched)]);
        if (parsed == CsvLine::Skipped)
            continue;
        if (parsed != CsvLine::Record) {
            qWarning().noquote() << "MeasurementData: CSV import line:" << lineNumber
                                 << csvFailureText(parsed);
            return fail(lineNumber, csvFailureText(parsed));
        }
        batchLines[size_t(batched)] = lineNumber;
        if (++batched == importBatchSize)
            appendBatch();
    }
    appendBatch();
    result.records = store.timestamps.size();
    if (reader.failed()) {
        qWarning().noquote() << "MeasurementData: error while reading CSV file:"
                             << file.errorString();
        return fail(0, file.errorString());
    }
    if (store.timestamps.isEmpty()) {
        // An empty file, one of comments only, or one whose lines end in a carriage return alone
        // (read as one long comment line): nothing was imported, which is no success.
        const QString failure = reader.sawLoneCarriageReturn()
                                    ? QStringLiteral("no record in the file; its lines end in a "
                                                     "carriage return alone")
                                    : QStringLiteral("no record in the file");
        qWarning().noquote() << "MeasurementData: CSV import:" << failure;
        return fail(0, failure);
    }
    if (result.droppedLines > 0)
        qWarning().noquote() << QStringLiteral("MeasurementData: CSV import: %1 lines left out, "
                                               "the first line %2: %3")
                                    .arg(result.droppedLines)
                                    .arg(result.firstDroppedLine)
                                    .arg(result.firstDroppedReason);
    return true;
}
