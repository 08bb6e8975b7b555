#pragma once

#include "data/localdatetimefactory.h"
#include "data/measurementrecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class QIODevice;

// The measurement CSV file, line by line: "#" comment lines and a title line, then one line per
// record, fields separated by ";", no quoting, UTF-8. These functions take and return values
// only; MeasurementData opens the files, keeps the records and shows the progress.
//
// Written:  2024-03-05T14:07:09.125;1234;12.35;10.80;874.6;-2.50;0x0011;nan
// Read, by the number of fields of a data line:
//   6       date/time; frameNr; nu; rho; T; state          eta = nu x rho / 1000, nuUc NaN
//   7       date/time; frameNr; nu; eta; rho; T; state     nuUc NaN
//   8 or more  date/time; frameNr; nu; eta; rho; T; state; nuUc   further fields ignored
//
// The toolkit's own conversions (QString::number, QDateTime::toString and fromString,
// QString::toDouble and toUInt) define the text of every field. They cost microseconds per call,
// so the fixed forms this file is written in are converted here directly, and every other text
// goes to the toolkit: the results are the toolkit's, at a fraction of the time.

// Writing -----------------------------------------------------------------------------------

// Lines 1 to 5 of a file, each ending in "\n".
QByteArray csvHeader(const QString &applicationName, const QString &companyName);
// Line 5, the columns' titles, without its "\n": what tells a file of this application.
extern const QByteArray csvColumnLine;

// Most characters formatFixed() writes: a sign, the 309 integer digits of the largest double, the
// point and the decimals.
constexpr int maxFixedDecimals = 3;
constexpr int maxFixedLength = 1 + 309 + 1 + maxFixedDecimals;

// Writes value with the given number of decimals (0 to maxFixedDecimals) to out, which must have
// room for maxFixedLength characters whatever the value (it may write beyond the text), exactly as
// QString::number(value, 'f', decimals) does: rounded from the exact binary value with ties away
// from zero, "-" on every negative value (also when it rounds to zero, but not on -0.0), nan, inf
// and -inf. Returns the number of characters written.
int formatFixed(char *out, double value, int decimals);

// The text of a timestamp in the file, and in the log wherever a record's time is named.
extern const QString csvTimestampFormat;

// Most characters a record line's timestamp takes.
constexpr int maxCsvTimestampLength = 32;

// Most characters of one record line, "\n" included.
constexpr int maxCsvRecordLineLength = maxCsvTimestampLength + 1 + 10 + 5 * (1 + maxFixedLength)
                                       + 1 + 6 + 1;

// Writes one record line ending in "\n" to out, which must have room for maxCsvRecordLineLength
// characters. Returns the length.
int formatCsvRecordLine(char *out, const MeasurementRecord &record);

// The same for many lines: keeps the text of the last day written, as records come in time
// order, thousands to a day.
class CsvRecordFormatter
{
public:
    int format(char *out, const MeasurementRecord &record);
    // Writes timestamp as "yyyy-MM-ddTHH:mm:ss.zzz" in its own kind of time (local time for the
    // store's records), as QDateTime::toString() with that format does. Returns the length.
    int formatTimestamp(char *out, const QDateTime &timestamp);

private:
    bool haveDay = false;
    int64_t day = 0; // Julian day of dayText
    char dayText[10];
};

// Reading -----------------------------------------------------------------------------------

// A field longer than this cannot be read. The longest field this application writes has 313
// characters (a value near the largest double); without a limit a damaged file of one huge line
// would be held in memory whole.
constexpr int maxCsvFieldLength = 1024;

// Each field as QString::toDouble() reads it ("." as decimal point, exponents, surrounding blanks,
// nan, inf, -inf), QString::toUInt() in base 10, and the last four characters of the field as
// QString::toUShort() in base 16 reads them ("0x0011", "00ff" and "ff" all read).
bool parseCsvDouble(std::string_view text, double *value);
bool parseCsvFrameNr(std::string_view text, uint32_t *value);
bool parseCsvSystemState(std::string_view text, uint16_t *value);

// Reads "yyyy-MM-ddTHH:mm:ss.zzz" as local time, as QDateTime::fromString() with that format
// does: an invalid date-time for any text the toolkit refuses, a wall time that does not exist
// (skipped when daylight saving time starts) included.
class CsvTimestampParser
{
public:
    QDateTime parse(std::string_view text);
    // The same into *timestamp; false when it is invalid.
    bool parse(std::string_view text, QDateTime *timestamp);

private:
    LocalDateTimeFactory localTimes;
    // The date part of the last text, and what it gave.
    char date[10];
    bool haveDate = false;
    bool dateUsable = false;
    int64_t dayNumber = 0;
};

// The file keeps wall-clock times without their UTC offset, so the hour that repeats when
// daylight saving time ends is written twice with the same times, and read both times as its first
// occurrence (as the toolkit reads it). Returns the later occurrence of timestamp's wall time when
// there is one and it is not before notBefore; timestamp itself otherwise.
QDateTime laterOccurrence(const QDateTime &timestamp, const QDateTime &notBefore);

// What one line holds. The failures are listed in the order the fields are read.
enum class CsvLine {
    Skipped, // empty, a comment ("#...") or the title line ("date/time...")
    Record,
    NotEnoughColumns,
    BadDateTime,
    DateTimeOutOfRange, // a date-time, but in a year outside isRecordableTime
    BadFrameNr,
    BadNu,
    BadRho,
    BadT,
    BadSystemState,
    BadEta,
    BadNuUc,
};

// "not enough columns", "could not read date/time", ... for a failure; empty otherwise.
QString csvFailureText(CsvLine result);

class CsvLineParser
{
public:
    // Reads one line without its line end. On Record, *record holds the record; on a failure the
    // result names the first field, in reading order, that could not be read.
    CsvLine parse(std::string_view line, MeasurementRecord *record);

private:
    CsvTimestampParser timestamps;
};

// Splits what a device delivers into lines, as a text-mode QFile read through QTextStream does:
// lines end at "\n", carriage returns are dropped, a byte-order mark at the start is skipped,
// and a last line without a line end counts. Reads in blocks, so memory stays at the block size
// whatever the file holds: a line longer than a block is cut down to what parsing it needs (its
// first eight fields, each up to one character beyond maxCsvFieldLength), which gives the same
// result as the whole line.
class CsvLineReader
{
public:
    static constexpr int defaultBlockSize = 1 << 20;

    explicit CsvLineReader(QIODevice *device, int blockSize = defaultBlockSize);

    // The next line, valid until the next call; false at the end of the data or on a read error.
    bool readLine(std::string_view *line);
    // True when reading stopped because the device reported an error.
    bool failed() const { return readFailed; }
    // Whether the line readLine() gave last ended in "\n"; only the last line of the data may
    // not, and then it can be a line whose writer was stopped in the middle.
    bool lineEnded() const { return lastLineEnded; }
    // Whether a carriage return was dropped from the middle of a line: a file whose lines end in
    // a carriage return alone reads as one line.
    bool sawLoneCarriageReturn() const { return loneCarriageReturn; }

private:
    bool readMore();
    std::string_view withoutCarriageReturns(const char *begin, const char *end);
    std::string_view readLongLine();

    QIODevice *device;
    std::vector<char> buffer;
    size_t begin = 0;
    size_t end = 0;
    bool atStart = true;
    bool atEnd = false;
    bool readFailed = false;
    bool carriageReturns = false; // whether the buffer may hold any
    bool lastLineEnded = true;
    bool loneCarriageReturn = false;
    std::string lineCopy;
};
