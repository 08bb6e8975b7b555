#include "data/csvformat.h"

#include <QIODevice>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

const QString timestampFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

constexpr int64_t msecsPerDay = 86400000;

constexpr uint64_t powersOfTen[] = {1, 10, 100, 1000};
static_assert(sizeof(powersOfTen) / sizeof(powersOfTen[0]) == maxFixedDecimals + 1,
              "one power of ten per number of decimals");

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char *writeTwoDigits(char *out, int value)
{
    out[0] = char('0' + value / 10);
    out[1] = char('0' + value % 10);
    return out + 2;
}

char *writeUnsigned(char *out, uint64_t value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

char *writeText(char *out, const char *text)
{
    const size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

// The digits of value read from text[position .. position + count); the caller has checked
// that they are digits.
int digitsValue(std::string_view text, size_t position, size_t count)
{
    int value = 0;
    for (size_t i = position; i < position + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

QByteArray headerName(const QString &name)
{
    // A line break in a customised name would start a line that is neither a comment nor a record.
    QString oneLine = name;
    oneLine.replace(QLatin1Char('\r'), QLatin1Char(' '));
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return oneLine.toUtf8();
}

} // namespace

QByteArray csvHeader(const QString &applicationName, const QString &companyName)
{
    return QByteArrayLiteral("#\n# ") + headerName(applicationName)
           + QByteArrayLiteral(" Data Export File\n# ") + headerName(companyName)
           + QByteArrayLiteral(", 2024\n#\n"
                               "date/time (yyyy-MM-ddTHH:mm:ss.zzz);measurementNo.;"
                               "kin. viscosity (cSt);dyn. viscosity (mPas);density (kg/m^3);"
                               "temperature (deg C);statusCode;kin. viscosity mapped (cSt)\n");
}

int formatFixed(char *out, double value, int decimals)
{
    Q_ASSERT(decimals >= 0 && decimals <= maxFixedDecimals);
    char *p = out;
    if (std::isnan(value))
        return int(writeText(p, "nan") - out);
    if (std::isinf(value))
        return int(writeText(p, value > 0 ? "inf" : "-inf") - out);

    const double magnitude = std::fabs(value);
    if (magnitude >= 1e15) {
        // Beyond what the exact integer arithmetic below holds; no measured value comes near.
        const QByteArray text = QByteArray::number(value, 'f', decimals);
        std::memcpy(p, text.constData(), size_t(text.size()));
        return text.size();
    }

    // magnitude = mantissa / 2^shift exactly, with a 53-bit integer mantissa. Below 1e15 < 2^50
    // the shift is at least 3, and mantissa x 1000 < 2^63 fits the integer.
    int exponent;
    const double fraction = std::frexp(magnitude, &exponent);
    const uint64_t mantissa = uint64_t(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;
    const uint64_t scaled = mantissa * powersOfTen[decimals];
    uint64_t rounded = 0;
    if (shift < 64) {
        rounded = scaled >> shift;
        const uint64_t remainder = scaled & ((uint64_t(1) << shift) - 1);
        if (remainder >= (uint64_t(1) << (shift - 1)))
            ++rounded; // ties away from zero, as the toolkit rounds
    } // else magnitude < 2^-11, and magnitude x 1000 rounds to 0

    if (value < 0)
        *p++ = '-';
    p = writeUnsigned(p, rounded / powersOfTen[decimals]);
    if (decimals > 0) {
        *p++ = '.';
        uint64_t fractionDigits = rounded % powersOfTen[decimals];
        for (int i = decimals - 1; i >= 0; --i) {
            p[i] = char('0' + fractionDigits % 10);
            fractionDigits /= 10;
        }
        p += decimals;
    }
    return int(p - out);
}

int formatCsvTimestamp(char *out, const QDateTime &timestamp)
{
    int year, month, day;
    timestamp.date().getDate(&year, &month, &day);
    const QTime time = timestamp.time();
    if (year < 1000 || year > 9999 || !time.isValid()) {
        // Years the format would pad or sign; none of them comes from the sensor or the PC clock.
        const QByteArray text = timestamp.toString(timestampFormat).toUtf8().left(maxCsvTimestampLength);
        std::memcpy(out, text.constData(), size_t(text.size()));
        return text.size();
    }
    char *p = writeTwoDigits(out, year / 100);
    p = writeTwoDigits(p, year % 100);
    *p++ = '-';
    p = writeTwoDigits(p, month);
    *p++ = '-';
    p = writeTwoDigits(p, day);
    *p++ = 'T';
    p = writeTwoDigits(p, time.hour());
    *p++ = ':';
    p = writeTwoDigits(p, time.minute());
    *p++ = ':';
    p = writeTwoDigits(p, time.second());
    *p++ = '.';
    const int msec = time.msec();
    *p++ = char('0' + msec / 100);
    p = writeTwoDigits(p, msec % 100);
    return int(p - out);
}

int formatCsvRecordLine(char *out, const QDateTime &timestamp, uint32_t frameNr,
                        uint16_t systemState, double T, double rho, double nu, double eta,
                        double nuUc)
{
    static const char hexDigits[] = "0123456789abcdef";
    char *p = out + formatCsvTimestamp(out, timestamp);
    *p++ = ';';
    p = writeUnsigned(p, frameNr);
    *p++ = ';';
    p += formatFixed(p, nu, 2);
    *p++ = ';';
    p += formatFixed(p, eta, 2);
    *p++ = ';';
    p += formatFixed(p, rho, 1);
    *p++ = ';';
    p += formatFixed(p, T, 2);
    *p++ = ';';
    *p++ = '0';
    *p++ = 'x';
    for (int shift = 12; shift >= 0; shift -= 4)
        *p++ = hexDigits[(systemState >> shift) & 0xf];
    *p++ = ';';
    p += formatFixed(p, nuUc, 2);
    *p++ = '\n';
    return int(p - out);
}

bool parseCsvDouble(std::string_view text, double *value)
{
    // The form this application writes, [-]digits[.digits], and the three words. Up to 30
    // characters such a number can neither overflow nor underflow; from_chars rounds correctly,
    // as the toolkit does.
    const size_t n = text.size();
    if (n <= 30) {
        size_t i = (n > 0 && text[0] == '-') ? 1 : 0;
        size_t digits = 0;
        for (; i < n && isDigit(text[i]); ++i)
            ++digits;
        if (i < n && text[i] == '.') {
            for (++i; i < n && isDigit(text[i]); ++i)
                ++digits;
        }
        if (i == n && digits > 0) {
            const auto [end, error] = std::from_chars(text.data(), text.data() + n, *value,
                                                      std::chars_format::fixed);
            if (error == std::errc() && end == text.data() + n)
                return true;
        }
        if (text == "nan") {
            *value = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        if (text == "inf" || text == "-inf") {
            *value = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity();
            return true;
        }
    }
    bool ok = false;
    const double converted = fromUtf8(text).toDouble(&ok);
    if (ok)
        *value = converted;
    return ok;
}

bool parseCsvFrameNr(std::string_view text, uint32_t *value)
{
    if (!text.empty() && text.size() <= 10
        && std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c); })) {
        uint64_t number = 0;
        for (char c : text)
            number = number * 10 + uint64_t(c - '0');
        if (number <= std::numeric_limits<uint32_t>::max()) {
            *value = uint32_t(number);
            return true;
        }
        return false;
    }
    bool ok = false;
    const uint converted = fromUtf8(text).toUInt(&ok, 10);
    if (ok)
        *value = converted;
    return ok;
}

bool parseCsvSystemState(std::string_view text, uint16_t *value)
{
    // Four hex digits at the end are the last four characters whatever comes before them.
    if (text.size() >= 4) {
        int number = 0;
        bool allHex = true;
        for (size_t i = text.size() - 4; i < text.size() && allHex; ++i) {
            const int digit = hexDigitValue(text[i]);
            allHex = digit >= 0;
            number = number * 16 + digit;
        }
        if (allHex) {
            *value = uint16_t(number);
            return true;
        }
    }
    bool ok = false;
    const ushort converted = fromUtf8(text).right(4).toUShort(&ok, 16);
    if (ok)
        *value = converted;
    return ok;
}

QDateTime CsvTimestampParser::parse(std::string_view text)
{
    // yyyy-MM-ddTHH:mm:ss.zzz with digits everywhere; every other text, and every date or wall
    // time this cannot convert by itself, goes to the toolkit.
    static constexpr char shape[] = "dddd-dd-ddTdd:dd:dd.ddd";
    if (text.size() == sizeof(shape) - 1) {
        bool matches = true;
        for (size_t i = 0; i < text.size() && matches; ++i)
            matches = shape[i] == 'd' ? isDigit(text[i]) : text[i] == shape[i];
        if (matches) {
            const int year = digitsValue(text, 0, 4);
            const int month = digitsValue(text, 5, 2);
            const int day = digitsValue(text, 8, 2);
            const int hour = digitsValue(text, 11, 2);
            const int minute = digitsValue(text, 14, 2);
            const int second = digitsValue(text, 17, 2);
            const int msec = digitsValue(text, 20, 3);
            if (month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month)
                && hour < 24 && minute < 60 && second < 60) {
                const int64_t localMSecs =
                    LocalDateTimeFactory::daysFromCivil(year, month, day) * msecsPerDay
                    + ((hour * 60 + minute) * 60 + second) * int64_t(1000) + msec;
                QDateTime timestamp;
                if (localTimes.fromLocalMSecs(localMSecs, &timestamp))
                    return timestamp;
            }
        }
    }
    return QDateTime::fromString(fromUtf8(text), timestampFormat);
}

QDateTime laterOccurrence(const QDateTime &timestamp, const QDateTime &notBefore)
{
    // Clocks go back by the difference of the offsets before and after the change, at most a few
    // hours; six hours later the offset of the second occurrence is in force.
    constexpr qint64 afterAnyRepeat = 6 * 3600 * 1000;
    const qint64 instant = timestamp.toMSecsSinceEpoch();
    const int offset = timestamp.offsetFromUtc();
    const int laterOffset =
        QDateTime::fromMSecsSinceEpoch(instant + afterAnyRepeat, Qt::LocalTime).offsetFromUtc();
    if (timestamp.timeSpec() != Qt::LocalTime || laterOffset >= offset)
        return timestamp;
    const QDateTime later = QDateTime::fromMSecsSinceEpoch(
        instant + qint64(offset - laterOffset) * 1000, Qt::LocalTime);
    if (later.date() == timestamp.date() && later.time() == timestamp.time() && later >= notBefore)
        return later;
    return timestamp;
}

QString csvFailureText(CsvLine result)
{
    switch (result) {
    case CsvLine::Skipped:
    case CsvLine::Record:
        break;
    case CsvLine::NotEnoughColumns:
        return QStringLiteral("not enough columns");
    case CsvLine::BadDateTime:
        return QStringLiteral("could not read date/time");
    case CsvLine::BadFrameNr:
        return QStringLiteral("could not read frameNr");
    case CsvLine::BadNu:
        return QStringLiteral("could not read nu");
    case CsvLine::BadRho:
        return QStringLiteral("could not read rho");
    case CsvLine::BadT:
        return QStringLiteral("could not read T");
    case CsvLine::BadSystemState:
        return QStringLiteral("could not read systemState");
    case CsvLine::BadEta:
        return QStringLiteral("could not read eta");
    case CsvLine::BadNuUc:
        return QStringLiteral("could not read nuUc");
    }
    return QString();
}

CsvLine CsvLineParser::parse(std::string_view line, CsvRecord *record)
{
    static constexpr std::string_view titlePrefix = "date/time";
    if (line.empty() || line.front() == '#' || line.substr(0, titlePrefix.size()) == titlePrefix)
        return CsvLine::Skipped;

    // The first eight fields; with more, the layout is that of eight.
    std::string_view fields[8];
    int count = 0;
    size_t start = 0;
    for (;;) {
        const size_t separator = line.find(';', start);
        fields[count++] = line.substr(start, separator == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : separator - start);
        if (separator == std::string_view::npos || count == 8)
            break;
        start = separator + 1;
    }
    if (count < 6)
        return CsvLine::NotEnoughColumns;

    const auto readDouble = [&](int field, double *value) {
        return fields[field].size() <= size_t(maxCsvFieldLength)
               && parseCsvDouble(fields[field], value);
    };
    const bool sixFields = count == 6;
    if (fields[0].size() <= size_t(maxCsvFieldLength))
        record->timestamp = timestamps.parse(fields[0]);
    else
        record->timestamp = QDateTime();
    if (!record->timestamp.isValid())
        return CsvLine::BadDateTime;
    if (fields[1].size() > size_t(maxCsvFieldLength)
        || !parseCsvFrameNr(fields[1], &record->frameNr))
        return CsvLine::BadFrameNr;
    if (!readDouble(2, &record->nu))
        return CsvLine::BadNu;
    if (!readDouble(sixFields ? 3 : 4, &record->rho))
        return CsvLine::BadRho;
    if (!readDouble(sixFields ? 4 : 5, &record->T))
        return CsvLine::BadT;
    const std::string_view state = fields[sixFields ? 5 : 6];
    if (state.size() > size_t(maxCsvFieldLength) || !parseCsvSystemState(state, &record->systemState))
        return CsvLine::BadSystemState;
    if (sixFields)
        record->eta = record->nu * record->rho / 1000;
    else if (!readDouble(3, &record->eta))
        return CsvLine::BadEta;
    if (count < 8)
        record->nuUc = std::numeric_limits<double>::quiet_NaN();
    else if (!readDouble(7, &record->nuUc))
        return CsvLine::BadNuUc;
    return CsvLine::Record;
}

CsvLineReader::CsvLineReader(QIODevice *device, int blockSize)
    : device(device), buffer(size_t(std::max(blockSize, 4)))
{
}

bool CsvLineReader::readMore()
{
    if (begin > 0) {
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    const qint64 n = device->read(buffer.data() + end, qint64(buffer.size() - end));
    if (n < 0)
        readFailed = true;
    if (n <= 0) {
        atEnd = true;
        return false;
    }
    end += size_t(n);
    return true;
}

std::string_view CsvLineReader::withoutCarriageReturns(const char *lineBegin, const char *lineEnd)
{
    if (lineBegin != lineEnd && lineEnd[-1] == '\r')
        --lineEnd;
    if (!std::memchr(lineBegin, '\r', size_t(lineEnd - lineBegin)))
        return std::string_view(lineBegin, size_t(lineEnd - lineBegin));
    lineCopy.clear();
    std::copy_if(lineBegin, lineEnd, std::back_inserter(lineCopy), [](char c) { return c != '\r'; });
    return lineCopy;
}

bool CsvLineReader::readLine(std::string_view *line)
{
    if (atStart) {
        while (end - begin < 3 && !atEnd)
            readMore();
        if (end - begin >= 3 && std::memcmp(buffer.data() + begin, "\xEF\xBB\xBF", 3) == 0)
            begin += 3;
        atStart = false;
    }
    for (;;) {
        const char *data = buffer.data();
        if (const void *newline = std::memchr(data + begin, '\n', end - begin)) {
            const char *lineEnd = static_cast<const char *>(newline);
            *line = withoutCarriageReturns(data + begin, lineEnd);
            begin = size_t(lineEnd - data) + 1;
            return true;
        }
        if (atEnd) {
            if (begin == end)
                return false;
            *line = withoutCarriageReturns(data + begin, data + end);
            begin = end;
            return true;
        }
        if (begin == 0 && end == buffer.size()) {
            *line = readLongLine();
            return true;
        }
        readMore();
    }
}

std::string_view CsvLineReader::readLongLine()
{
    // The buffer holds the start of a line longer than itself. Keep what parsing needs and read
    // on to the line end.
    lineCopy.clear();
    int field = 0;
    size_t fieldLength = 0;
    for (;;) {
        const char *p = buffer.data() + begin;
        const char *blockEnd = buffer.data() + end;
        const char *lineEnd = static_cast<const char *>(std::memchr(p, '\n', size_t(blockEnd - p)));
        const char *stop = lineEnd ? lineEnd : blockEnd;
        for (; p < stop && field < 8; ++p) {
            const char c = *p;
            if (c == '\r')
                continue;
            if (c == ';') {
                ++field;
                fieldLength = 0;
                if (field < 8)
                    lineCopy.push_back(';');
            } else if (fieldLength++ <= size_t(maxCsvFieldLength)) {
                lineCopy.push_back(c);
            }
        }
        if (lineEnd) {
            begin = size_t(lineEnd - buffer.data()) + 1;
            return lineCopy;
        }
        begin = end;
        if (!readMore())
            return lineCopy;
    }
}
