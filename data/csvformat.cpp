#include "data/csvformat.h"

#include "data/calendar.h"

#include <QIODevice>
#include <QtAlgorithms>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

const QString csvTimestampFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

namespace {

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

// "00" to "99", so that numbers are written two digits per division.
constexpr char digitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

char *writeTwoDigits(char *out, unsigned value)
{
    std::memcpy(out, digitPairs + 2 * value, 2);
    return out + 2;
}

constexpr uint64_t powersOfTen[20] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1000ULL,
                                      10000ULL,
                                      100000ULL,
                                      1000000ULL,
                                      10000000ULL,
                                      100000000ULL,
                                      1000000000ULL,
                                      10000000000ULL,
                                      100000000000ULL,
                                      1000000000000ULL,
                                      10000000000000ULL,
                                      100000000000000ULL,
                                      1000000000000000ULL,
                                      10000000000000000ULL,
                                      100000000000000000ULL,
                                      1000000000000000000ULL,
                                      10000000000000000000ULL};

// The number of decimal digits of value, without a loop: log2 x 1233/4096 is log10 or one less.
int decimalDigits(uint64_t value)
{
    const int log10 = ((64 - int(qCountLeadingZeroBits(value | 1))) * 1233) >> 12;
    return log10 + ((value | 1) >= powersOfTen[log10] ? 1 : 0);
}

// Writes value from its last digit back, two digits per division; out + count is its end.
inline void writeDigitsBackwards(char *end, uint64_t value, int count)
{
    for (; count >= 2; count -= 2) {
        end -= 2;
        std::memcpy(end, digitPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (count == 1)
        end[-1] = char('0' + value % 10);
}

char *writeUnsigned(char *out, uint64_t value)
{
    const int count = decimalDigits(value);
    writeDigitsBackwards(out + count, value, count);
    return out + count;
}

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
// Text of up to eight characters gathered in a register from its last character to its first,
// and stored at once: the first character lands in the lowest byte. Written byte by byte into a
// buffer and copied as one block, the block's load waits for every byte's store.
struct GatheredText
{
    uint64_t word = 0;
    int length = 0;

    void prepend(char c)
    {
        word = word << 8 | uint8_t(c);
        ++length;
    }
    void prependPair(unsigned twoDigits)
    {
        uint16_t characters;
        std::memcpy(&characters, digitPairs + 2 * twoDigits, 2);
        word = word << 16 | characters;
        length += 2;
    }
    // At most eight characters in all.
    void prependNumber(uint64_t value)
    {
        for (; value >= 100; value /= 100)
            prependPair(unsigned(value % 100));
        if (value >= 10)
            prependPair(unsigned(value));
        else
            prepend(char('0' + value));
    }
    char *store(char *out) const
    {
        std::memcpy(out, &word, sizeof word);
        return out + length;
    }
};
#endif

// Writes value; may write up to eight characters beyond its text.
char *writeFrameNumber(char *out, uint32_t value)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    if (value < 100000000) {
        GatheredText text;
        text.prependNumber(value);
        return text.store(out);
    }
#endif
    return writeUnsigned(out, value);
}

// "00" to "ff" for the state word, two characters per byte.
struct HexPairs
{
    char text[512];
    constexpr HexPairs()
        : text()
    {
        constexpr char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            text[2 * i] = digits[i >> 4];
            text[2 * i + 1] = digits[i & 0xf];
        }
    }
};
constexpr HexPairs hexPairs;

// formatFixed() for one number of decimals, so that the divisions are by constants.
template <int decimals>
Q_ALWAYS_INLINE char *writeFixed(char *out, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biasedExponent = int((bits >> 52) & 0x7ff);
    uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
    // |value| = mantissa / 2^shift exactly.
    int shift = 1074;
    if (biasedExponent != 0) {
        mantissa |= uint64_t(1) << 52;
        shift = 1075 - biasedExponent;
    }
    // Below 1e15 < 2^50 the shift is at least 3, and mantissa x 1000 < 2^63 fits.
    constexpr uint64_t scale = powersOfTen[decimals];
    uint64_t rounded = 0;
    if (shift < 64) {
        const uint64_t scaled = mantissa * scale;
        // The first bit shifted out is worth half the last digit: set, the remainder is at least
        // a half, and ties round away from zero as the toolkit rounds them.
        rounded = (scaled >> shift) + ((scaled >> (shift - 1)) & 1);
    } // else |value| < 2^-11, and |value| x 1000 rounds to 0

    const bool negative = value < 0; // not -0.0, which the toolkit writes without a sign
    const uint64_t integer = decimals > 0 ? rounded / scale : rounded;
    const unsigned fraction = unsigned(rounded - integer * scale);

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // Up to eight characters, the usual case, gathered in a register.
    constexpr int fractionLength = decimals > 0 ? decimals + 1 : 0;
    if (integer < powersOfTen[8 - fractionLength - 1]) {
        GatheredText text;
        if (decimals == 1) {
            text.prepend(char('0' + fraction));
        } else if (decimals == 2) {
            text.prependPair(fraction);
        } else if (decimals == 3) {
            text.prependPair(fraction % 100);
            text.prepend(char('0' + fraction / 100));
        }
        if (decimals > 0)
            text.prepend('.');
        text.prependNumber(integer);
        if (negative)
            text.prepend('-');
        return text.store(out);
    }
#endif

    // Longer ones from the last digit back into a slot of our own, then one copy of fixed
    // size: the length of one number then holds up nothing but where the next one goes. Below
    // 1e15 the text has at most 1 + 15 + 1 + 3 characters.
    char slot[48] = {};
    char *const slotEnd = slot + 24;
    char *p = slotEnd;
    if (decimals > 0) {
        if (decimals == 1) {
            *--p = char('0' + fraction);
        } else if (decimals == 2) {
            p -= 2;
            std::memcpy(p, digitPairs + 2 * fraction, 2);
        } else {
            p -= 2;
            std::memcpy(p, digitPairs + 2 * (fraction % 100), 2);
            *--p = char('0' + fraction / 100);
        }
        *--p = '.';
    }
    uint64_t rest = integer;
    for (; rest >= 100; rest /= 100) {
        p -= 2;
        std::memcpy(p, digitPairs + 2 * (rest % 100), 2);
    }
    if (rest >= 10) {
        p -= 2;
        std::memcpy(p, digitPairs + 2 * rest, 2);
    } else {
        *--p = char('0' + rest);
    }
    if (negative)
        *--p = '-';
    std::memcpy(out, p, 24);
    return out + (slotEnd - p);
}

char *writeText(char *out, const char *text)
{
    const size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

// formatFixed() with the number of decimals fixed.
template <int decimals>
Q_ALWAYS_INLINE char *writeNumber(char *out, double value)
{
    if (!std::isfinite(value))
        return writeText(out, std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
    if (std::fabs(value) >= 1e15) {
        // Beyond what the exact integer arithmetic holds; no measured value comes near.
        const QByteArray text = QByteArray::number(value, 'f', decimals);
        std::memcpy(out, text.constData(), size_t(text.size()));
        return out + text.size();
    }
    return writeFixed<decimals>(out, value);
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

// The first ";" in [p, end), or end. Eight characters at a time: a line's search for its
// separators costs more than reading its fields otherwise.
const char *findSemicolon(const char *p, const char *end)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t highBits = 0x8080808080808080;
    constexpr uint64_t semicolons = ones * uint64_t(';');
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const uint64_t zeroWhereSemicolon = word ^ semicolons;
        // The lowest byte flagged here is the first zero byte; higher flags may be false.
        const uint64_t flags = (zeroWhereSemicolon - ones) & ~zeroWhereSemicolon & highBits;
        if (flags != 0)
            return p + qCountTrailingZeroBits(flags) / 8;
    }
#endif
    while (p != end && *p != ';')
        ++p;
    return p;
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

const QByteArray csvColumnLine = QByteArrayLiteral(
    "date/time (yyyy-MM-ddTHH:mm:ss.zzz);measurementNo.;kin. viscosity (cSt);"
    "dyn. viscosity (mPas);density (kg/m^3);temperature (deg C);statusCode;"
    "kin. viscosity mapped (cSt)");

QByteArray csvHeader(const QString &applicationName, const QString &companyName)
{
    return QByteArrayLiteral("#\n# ") + headerName(applicationName)
           + QByteArrayLiteral(" Data Export File\n# ") + headerName(companyName)
           + QByteArrayLiteral(", 2024\n#\n") + csvColumnLine + '\n';
}

int formatFixed(char *out, double value, int decimals)
{
    Q_ASSERT(decimals >= 0 && decimals <= maxFixedDecimals);
    switch (decimals) {
    case 0:
        return int(writeNumber<0>(out, value) - out);
    case 1:
        return int(writeNumber<1>(out, value) - out);
    case 2:
        return int(writeNumber<2>(out, value) - out);
    default:
        return int(writeNumber<3>(out, value) - out);
    }
}

int CsvRecordFormatter::formatTimestamp(char *out, const QDateTime &timestamp)
{
    // Held as the day and the milliseconds since midnight; the toolkit's calendar conversion of
    // the day costs more than the rest of the line, and records come thousands to a day.
    const QDate date = timestamp.date();
    const QTime time = timestamp.time();
    const int64_t julianDay = date.toJulianDay();
    if (!haveDay || julianDay != day) {
        int64_t year;
        unsigned month, dayOfMonth;
        calendar::civilFromDays(julianDay - calendar::julianDayOf1970, &year, &month, &dayOfMonth);
        if (!date.isValid() || !time.isValid() || year < 1000 || year > 9999) {
            // Years the format would pad or sign; none of them comes from the sensor or the PC
            // clock.
            const QByteArray text =
                timestamp.toString(csvTimestampFormat).toUtf8().left(maxCsvTimestampLength);
            std::memcpy(out, text.constData(), size_t(text.size()));
            haveDay = false;
            return text.size();
        }
        char *p = writeTwoDigits(dayText, unsigned(year / 100));
        p = writeTwoDigits(p, unsigned(year % 100));
        *p++ = '-';
        p = writeTwoDigits(p, month);
        *p++ = '-';
        writeTwoDigits(p, dayOfMonth);
        day = julianDay;
        haveDay = true;
    }
    std::memcpy(out, dayText, sizeof dayText);
    char *p = out + sizeof dayText;
    unsigned msecs = unsigned(time.msecsSinceStartOfDay());
    *p++ = 'T';
    p = writeTwoDigits(p, msecs / 3600000);
    msecs %= 3600000;
    *p++ = ':';
    p = writeTwoDigits(p, msecs / 60000);
    msecs %= 60000;
    *p++ = ':';
    p = writeTwoDigits(p, msecs / 1000);
    msecs %= 1000;
    *p++ = '.';
    *p++ = char('0' + msecs / 100);
    p = writeTwoDigits(p, msecs % 100);
    return int(p - out);
}

int CsvRecordFormatter::format(char *out, const MeasurementRecord &record)
{
    char *p = out + formatTimestamp(out, record.timestamp);
    *p++ = ';';
    p = writeFrameNumber(p, record.frameNr);
    *p++ = ';';
    p = writeNumber<2>(p, record.nu);
    *p++ = ';';
    p = writeNumber<2>(p, record.eta);
    *p++ = ';';
    p = writeNumber<1>(p, record.rho);
    *p++ = ';';
    p = writeNumber<2>(p, record.T);
    *p++ = ';';
    *p++ = '0';
    *p++ = 'x';
    std::memcpy(p, hexPairs.text + 2 * (record.systemState >> 8), 2);
    std::memcpy(p + 2, hexPairs.text + 2 * (record.systemState & 0xff), 2);
    p += 4;
    *p++ = ';';
    p = writeNumber<2>(p, record.nuUc);
    *p++ = '\n';
    return int(p - out);
}

int formatCsvRecordLine(char *out, const MeasurementRecord &record)
{
    return CsvRecordFormatter().format(out, record);
}

namespace {

// Everything but the plain numbers of up to 15 digits: from_chars rounds correctly, as the
// toolkit does; up to 30 characters a plain number can neither overflow nor underflow.
bool parseOtherDouble(std::string_view text, bool plainNumber, double *value)
{
    if (text.size() <= 30) {
        if (plainNumber) {
            const char *const end = text.data() + text.size();
            const auto [parsedEnd, error] = std::from_chars(text.data(), end, *value,
                                                            std::chars_format::fixed);
            if (error == std::errc() && parsedEnd == end)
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

// The form this application writes, [-]digits[.digits], read here; everything else by
// parseOtherDouble(). Inline, as four fields of every line go through it.
inline bool parseDouble(std::string_view text, double *value)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    const bool negative = p != end && *p == '-';
    p += negative ? 1 : 0;
    const char *const digitsStart = p;
    uint64_t number = 0; // wraps beyond 19 digits, and is then not used
    for (unsigned digit; p != end && (digit = unsigned(*p - '0')) <= 9; ++p)
        number = number * 10 + digit;
    size_t digits = size_t(p - digitsStart);
    size_t decimals = 0;
    if (p != end && *p == '.') {
        const char *const decimalsStart = ++p;
        for (unsigned digit; p != end && (digit = unsigned(*p - '0')) <= 9; ++p)
            number = number * 10 + digit;
        decimals = size_t(p - decimalsStart);
        digits += decimals;
    }
    const bool plainNumber = p == end && digits > 0;
    if (plainNumber && digits <= 15) {
        // Both the digits (below 10^15 < 2^53) and 10^decimals (up to 10^15 < 10^22) are exact
        // doubles, so one correctly rounded division gives the correctly rounded value.
        static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const double magnitude = double(number) / powers[decimals];
        *value = negative ? -magnitude : magnitude;
        return true;
    }
    return parseOtherDouble(text, plainNumber, value);
}

bool parseOtherFrameNr(std::string_view text, uint32_t *value)
{
    bool ok = false;
    const uint converted = fromUtf8(text).toUInt(&ok, 10);
    if (ok)
        *value = converted;
    return ok;
}

inline bool parseFrameNr(std::string_view text, uint32_t *value)
{
    if (!text.empty() && text.size() <= 10) {
        uint64_t number = 0;
        bool digits = true;
        for (char c : text) {
            const unsigned digit = unsigned(c - '0');
            digits = digits && digit <= 9;
            number = number * 10 + digit;
        }
        if (digits) {
            if (number > std::numeric_limits<uint32_t>::max())
                return false;
            *value = uint32_t(number);
            return true;
        }
    }
    return parseOtherFrameNr(text, value);
}

bool parseOtherSystemState(std::string_view text, uint16_t *value)
{
    bool ok = false;
    const ushort converted = fromUtf8(text).right(4).toUShort(&ok, 16);
    if (ok)
        *value = converted;
    return ok;
}

inline bool parseSystemState(std::string_view text, uint16_t *value)
{
    // Four hex digits at the end are the last four characters whatever comes before them.
    if (text.size() >= 4) {
        const char *last = text.data() + text.size() - 4;
        const int digits[4] = {hexDigitValue(last[0]), hexDigitValue(last[1]),
                               hexDigitValue(last[2]), hexDigitValue(last[3])};
        if ((digits[0] | digits[1] | digits[2] | digits[3]) >= 0) {
            *value = uint16_t(digits[0] << 12 | digits[1] << 8 | digits[2] << 4 | digits[3]);
            return true;
        }
    }
    return parseOtherSystemState(text, value);
}

} // namespace

bool parseCsvDouble(std::string_view text, double *value)
{
    return parseDouble(text, value);
}

bool parseCsvFrameNr(std::string_view text, uint32_t *value)
{
    return parseFrameNr(text, value);
}

bool parseCsvSystemState(std::string_view text, uint16_t *value)
{
    return parseSystemState(text, value);
}

bool CsvTimestampParser::parse(std::string_view text, QDateTime *timestamp)
{
    // yyyy-MM-ddTHH:mm:ss.zzz with digits everywhere; every other text, and every date or wall
    // time this cannot convert by itself, goes to the toolkit.
    const char *t = text.data();
    const auto digits = [t](int position, int count) {
        int value = 0;
        for (int i = position; i < position + count; ++i) {
            if (!isDigit(t[i]))
                return -1;
            value = value * 10 + (t[i] - '0');
        }
        return value;
    };
    if (text.size() == 23 && t[10] == 'T' && t[13] == ':' && t[16] == ':' && t[19] == '.') {
        // The date once per day of records: records come thousands to a day.
        if (!haveDate || std::memcmp(t, date, sizeof date) != 0) {
            std::memcpy(date, t, sizeof date);
            haveDate = true;
            const int year = digits(0, 4);
            const int month = digits(5, 2);
            const int day = digits(8, 2);
            dateUsable = t[4] == '-' && t[7] == '-' && year >= 0 && month >= 1 && month <= 12
                         && day >= 1 && day <= daysInMonth(year, month);
            if (dateUsable)
                dayNumber = calendar::daysFromCivil(year, month, day);
        }
        const int hour = digits(11, 2);
        const int minute = digits(14, 2);
        const int second = digits(17, 2);
        const int msec = digits(20, 3);
        if (dateUsable && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0
            && second < 60 && msec >= 0) {
            const int64_t localMSecs = dayNumber * calendar::msPerDay
                                       + ((hour * 60 + minute) * 60 + second) * int64_t(1000)
                                       + msec;
            if (localTimes.fromLocalMSecs(localMSecs, timestamp))
                return true;
        }
    }
    *timestamp = QDateTime::fromString(fromUtf8(text), csvTimestampFormat);
    return timestamp->isValid();
}

QDateTime CsvTimestampParser::parse(std::string_view text)
{
    QDateTime timestamp;
    parse(text, &timestamp);
    return timestamp;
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
    case CsvLine::DateTimeOutOfRange:
        return QStringLiteral("date/time outside the years %1 to %2")
            .arg(firstRecordYear)
            .arg(lastRecordYear);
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

CsvLine CsvLineParser::parse(std::string_view line, MeasurementRecord *record)
{
    static constexpr std::string_view titlePrefix = "date/time";
    if (line.empty() || line.front() == '#' || line.substr(0, titlePrefix.size()) == titlePrefix)
        return CsvLine::Skipped;

    // The first eight fields; with more, the layout is that of eight.
    std::string_view fields[8];
    int count = 0;
    const char *fieldStart = line.data();
    const char *const lineEnd = line.data() + line.size();
    for (;;) {
        const char *const separator = findSemicolon(fieldStart, lineEnd);
        fields[count++] = std::string_view(fieldStart, size_t(separator - fieldStart));
        if (separator == lineEnd || count == 8)
            break;
        fieldStart = separator + 1;
    }
    if (count < 6)
        return CsvLine::NotEnoughColumns;

    const auto readDouble = [&](int field, double *value) {
        return fields[field].size() <= size_t(maxCsvFieldLength)
               && parseDouble(fields[field], value);
    };
    const bool sixFields = count == 6;
    if (fields[0].size() > size_t(maxCsvFieldLength)
        || !timestamps.parse(fields[0], &record->timestamp))
        return CsvLine::BadDateTime;
    // Refused here rather than by the store: a file holding such a line was damaged or written
    // by a clock that was far off, and the line number should say where.
    if (!isRecordableTime(record->timestamp))
        return CsvLine::DateTimeOutOfRange;
    if (fields[1].size() > size_t(maxCsvFieldLength)
        || !parseFrameNr(fields[1], &record->frameNr))
        return CsvLine::BadFrameNr;
    if (!readDouble(2, &record->nu))
        return CsvLine::BadNu;
    if (!readDouble(sixFields ? 3 : 4, &record->rho))
        return CsvLine::BadRho;
    if (!readDouble(sixFields ? 4 : 5, &record->T))
        return CsvLine::BadT;
    const std::string_view state = fields[sixFields ? 5 : 6];
    if (state.size() > size_t(maxCsvFieldLength) || !parseSystemState(state, &record->systemState))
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
    carriageReturns = std::memchr(buffer.data() + begin, '\r', end - begin) != nullptr;
    return true;
}

std::string_view CsvLineReader::withoutCarriageReturns(const char *lineBegin, const char *lineEnd)
{
    if (!carriageReturns)
        return std::string_view(lineBegin, size_t(lineEnd - lineBegin));
    if (lineBegin != lineEnd && lineEnd[-1] == '\r')
        --lineEnd;
    if (!std::memchr(lineBegin, '\r', size_t(lineEnd - lineBegin)))
        return std::string_view(lineBegin, size_t(lineEnd - lineBegin));
    loneCarriageReturn = true;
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
            lastLineEnded = true;
            return true;
        }
        if (atEnd) {
            if (begin == end)
                return false;
            *line = withoutCarriageReturns(data + begin, data + end);
            begin = end;
            lastLineEnded = false;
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
            if (c == '\r') {
                // Not the one before the line end.
                loneCarriageReturn = loneCarriageReturn || p + 1 < stop;
                continue;
            }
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
            lastLineEnded = true;
            return lineCopy;
        }
        begin = end;
        if (!readMore()) {
            lastLineEnded = false;
            return lineCopy;
        }
    }
}
