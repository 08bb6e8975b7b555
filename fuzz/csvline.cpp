// Feeds arbitrary bytes to the CSV reader and line parser as the contents of a file: whatever a
// file holds must give records or a failure, never a crash or undefined behaviour. Two readers
// read the same bytes, one with blocks of 4 bytes, for which nearly every line is longer than a
// block and is cut down, and one with blocks longer than any input; they must agree line by
// line. Every record read must come back from its own exported line.

#include "data/csvformat.h"

#include <QBuffer>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {
void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

bool sameValue(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

bool sameRecord(const MeasurementRecord &a, const MeasurementRecord &b)
{
    return a.timestamp == b.timestamp && a.frameNr == b.frameNr && a.systemState == b.systemState
           && sameValue(a.T, b.T) && sameValue(a.rho, b.rho) && sameValue(a.nu, b.nu)
           && sameValue(a.eta, b.eta) && sameValue(a.nuUc, b.nuUc);
}

// A record read must be written as one line that reads back with the same time, frame and state.
void checkRecord(const MeasurementRecord &record)
{
    static CsvLineParser parser;
    if (!record.timestamp.isValid())
        __builtin_trap();
    char exported[maxCsvRecordLineLength];
    const int length = formatCsvRecordLine(exported, record);
    if (length < 1 || length > maxCsvRecordLineLength || exported[length - 1] != '\n')
        __builtin_trap();
    MeasurementRecord reread;
    if (parser.parse(std::string_view(exported, size_t(length - 1)), &reread) != CsvLine::Record
        || reread.frameNr != record.frameNr || reread.systemState != record.systemState
        || reread.timestamp.toString(Qt::ISODateWithMs)
               != record.timestamp.toString(Qt::ISODateWithMs))
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(silence), true);
    Q_UNUSED(quiet);
    // Kept from one input to the next, as a parser keeps its day cache over a whole file.
    static CsvLineParser smallParser, largeParser;

    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer smallDevice(&bytes), largeDevice(&bytes);
    smallDevice.open(QIODevice::ReadOnly);
    largeDevice.open(QIODevice::ReadOnly);
    CsvLineReader smallReader(&smallDevice, 4), largeReader(&largeDevice, int(size) + 4);

    std::string_view smallLine, largeLine;
    MeasurementRecord smallRecord, largeRecord;
    for (;;) {
        const bool smallRead = smallReader.readLine(&smallLine);
        const bool largeRead = largeReader.readLine(&largeLine);
        if (smallRead != largeRead)
            __builtin_trap();
        if (!largeRead)
            break;
        if (largeLine.size() > size || largeLine.find('\r') != std::string_view::npos)
            __builtin_trap();
        const CsvLine largeResult = largeParser.parse(largeLine, &largeRecord);
        if (smallLine != largeLine) {
            const CsvLine smallResult = smallParser.parse(smallLine, &smallRecord);
            if (smallResult != largeResult
                || (largeResult == CsvLine::Record && !sameRecord(smallRecord, largeRecord)))
                __builtin_trap();
        }
        if (largeResult == CsvLine::Record)
            checkRecord(largeRecord);
    }

    // The fields after a valid timestamp, which random bytes seldom reach otherwise.
    std::string line = "2024-03-05T14:07:09.125;";
    line.append(reinterpret_cast<const char *>(data), std::min(size, size_t(200)));
    if (largeParser.parse(line, &largeRecord) == CsvLine::Record)
        checkRecord(largeRecord);
    return 0;
}
