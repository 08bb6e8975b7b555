// The CSV line format: the fixed-form conversions against the toolkit conversions they stand in
// for, over many generated and damaged texts; record lines written and read; the line reader.

#include "data/calendar.h"
#include "data/csvformat.h"
#include "data/localdatetimefactory.h"

#include "tests/support/localzone.h"

#include <QtTest>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

namespace {

const QString timestampFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

// The text as a line read through QTextStream holds it: NUL characters included, where
// QString::fromUtf8(QByteArray) would stop at the first.
QString toolkitText(const QByteArray &text)
{
    // Passing the pointer and the size keeps any NUL bytes in the text, so the toolkit sees every
    // byte that our parsers see.
    return QString::fromUtf8(text.constData(), text.size());
}

bool haveZone(const char *zone)
{
    // This only looks for the zone file under the system zoneinfo directory. Callers skip a test
    // or a zone when the file is missing, rather than fail.
    return QFile::exists(QStringLiteral("/usr/share/zoneinfo/") + QLatin1String(zone));
}

QByteArray fixed(double value, int decimals)
{
    // The buffer is sized by the formatter's own bound. formatFixed returns the number of
    // characters it wrote, which becomes the length of the result.
    char text[maxFixedLength];
    return QByteArray(text, formatFixed(text, value, decimals));
}

quintptr wordOf(const QDateTime &dateTime)
{
    quintptr word;
    // Copies the leading machine word of the object's storage. Two QDateTime values that compare
    // equal, but are held in different internal forms, still give different words here.
    std::memcpy(&word, static_cast<const void *>(&dateTime), sizeof word);
    return word;
}

// Damages text once: a character replaced, dropped, doubled or inserted, or the text cut short.
QByteArray mutated(QByteArray text, std::mt19937_64 &random, const QByteArray &alphabet)
{
    // Returns a value in [0, n). The max with 1 avoids taking a remainder by zero for an empty
    // text or alphabet, so n = 0 gives 0.
    const auto pick = [&](int n) { return int(random() % uint64_t(std::max(n, 1))); };
    const char c = alphabet.at(pick(alphabet.size()));
    // The position runs from 0 to the size inclusive, so inserting or truncating at the very end
    // is possible. Replacing and doubling need a character at that position and do nothing at the
    // end.
    const int at = pick(text.size() + 1);
    // Five kinds of damage are picked evenly: replace, drop, double, insert, or truncate.
    // Truncating at 0 leaves an empty text.
    switch (pick(5)) {
    case 0:
        if (at < text.size())
            text[at] = c;
        break;
    case 1:
        text.remove(at, 1);
        break;
    case 2:
        if (at < text.size())
            text.insert(at, text.at(at));
        break;
    case 3:
        text.insert(at, c);
        break;
    default:
        text.truncate(at);
        break;
    }
    return text;
}

// Compares our reading of each text with the toolkit's; stops at the first disagreement.
void compareTimestamps(const QList<QByteArray> &texts)
{
    // One parser serves every text, so any state it keeps from earlier calls is exercised as well.
    // The reverse-order runs further down rely on this.
    CsvTimestampParser parser;
    for (const QByteArray &text : texts) {
        const QDateTime ours = parser.parse(std::string_view(text.constData(), size_t(text.size())));
        // The toolkit reading is the reference that every result of ours must match.
        const QDateTime toolkit = QDateTime::fromString(toolkitText(text), timestampFormat);
        // Both must be valid or both invalid. When valid, they must agree in internal word, time
        // spec and milliseconds since the epoch, not only in the instant.
        if (ours.isValid() != toolkit.isValid()
            || (ours.isValid()
                && (wordOf(ours) != wordOf(toolkit) || ours.timeSpec() != toolkit.timeSpec()
                    || ours.toMSecsSinceEpoch() != toolkit.toMSecsSinceEpoch()))) {
            // QFAIL leaves only this helper. Callers that go on afterwards check
            // QTest::currentTestFailed themselves.
            QFAIL(qPrintable(QStringLiteral("'%1': ours %2 (%3), toolkit %4 (%5)")
                                 .arg(QString::fromUtf8(text), ours.toString(Qt::ISODateWithMs))
                                 .arg(ours.isValid() ? ours.toMSecsSinceEpoch() : 0)
                                 .arg(toolkit.toString(Qt::ISODateWithMs))
                                 .arg(toolkit.isValid() ? toolkit.toMSecsSinceEpoch() : 0)));
        }
    }
}

QByteArray timestampText(int year, int month, int day, int hour, int minute, int second, int msec)
{
    // The widths are fixed and zero-padded. Out-of-range numbers such as month 13 or second 61 are
    // written as given, so the parsers see them.
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", year, month, day, hour, minute,
                             second, msec)
        .toLatin1();
}

// Days of the years given on which the local UTC offset changes.
QList<QDate> offsetChanges(int firstYear, int lastYear)
{
    QList<QDate> days;
    // Walks every day of the years. Each day's local midnight is compared with the next day's, so
    // a change anywhere within a day is reported as that day.
    for (QDate day(firstYear, 1, 1); day.year() <= lastYear; day = day.addDays(1)) {
        const QDateTime before(day, QTime(0, 0), Qt::LocalTime);
        const QDateTime after(day.addDays(1), QTime(0, 0), Qt::LocalTime);
        if (before.offsetFromUtc() != after.offsetFromUtc())
            days.append(day);
    }
    return days;
}

} // namespace

class tst_CsvFormat : public QObject
{
    Q_OBJECT

private slots:
    void fixedPointMatchesToolkit();
    void doublesMatchToolkit();
    void integersMatchToolkit();
    void timestampsMatchToolkit();
    void timestampsMatchToolkitAcrossDaylightSaving();
    void factoryBuildsOnlyWhatItCan();
    void header();
    void recordLine_data();
    void recordLine();
    void parseLine_data();
    void parseLine();
    void readerSplitsLines_data();
    void readerSplitsLines();
    void longLinesReadAsWhole();
};

void tst_CsvFormat::fixedPointMatchesToolkit()
{
    // Hand-picked values: both zeros, decimal halves that round either way, the smallest and
    // largest doubles, values around 1e15, and NaN and infinities of both signs.
    QVector<double> values = {0.0,
                              -0.0,
                              0.005,
                              1.005,
                              9.995,
                              99.995,
                              -0.001,
                              -0.004999,
                              874.56,
                              12.3456,
                              -2.5,
                              DBL_MIN,
                              -DBL_MIN,
                              5e-324,
                              DBL_MAX,
                              -DBL_MAX,
                              1e15,
                              std::nextafter(1e15, 0.0),
                              -std::nextafter(1e15, 0.0),
                              999999999999999.5,
                              4294967295.0,
                              std::nan(""),
                              -std::nan(""),
                              HUGE_VAL,
                              -HUGE_VAL};
    std::mt19937_64 random(20240305);
    // Exact halfway cases: k / 2^(d + 1) with k odd is halfway between two d-decimal numbers.
    for (int decimals = 0; decimals <= maxFixedDecimals; ++decimals) {
        for (int i = 0; i < 2000; ++i) {
            // An odd k up to 2^40, scaled by 2^-(d+1), is exactly halfway. For example, with d = 1
            // and k = 3 this gives 0.75, halfway between 0.7 and 0.8, which tests the tie rule of
            // each formatter.
            const double k = double((random() % (uint64_t(1) << 40)) | 1);
            values.append(std::ldexp(k, -(decimals + 1)));
            values.append(-std::ldexp(k, -(decimals + 1)));
        }
    }
    // Decimal halfway texts that are not exact: the doubles on either side of them.
    for (int i = 0; i < 20000; ++i) {
        // Thousandths plus 0.0005 give a three-decimal halfway text that a double rarely holds
        // exactly. The doubles on either side test that rounding follows the stored value, not the
        // text.
        const double near = double(random() % 100000000) / 1000 + 0.0005;
        values.append(near);
        values.append(std::nextafter(near, 0.0));
        values.append(std::nextafter(near, 1e300));
        values.append(-near);
    }
    // Any double at all (the toolkit takes long over the 300 digits of the large ones), and many
    // in the range of measured values.
    for (int i = 0; i < 2000; ++i) {
        // Random bit patterns cover denormals, NaN payloads, infinities and very large magnitudes.
        const uint64_t bits = random();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        values.append(any);
    }
    // Mantissas of up to 53 bits are scaled by 2^-70 to 2^9. This gives many values with digits
    // both above and below the decimal point.
    for (int i = 0; i < 100000; ++i)
        values.append(std::ldexp(double(random() % (uint64_t(1) << 53)), int(random() % 80) - 70));

    for (double value : values) {
        for (int decimals = 0; decimals <= maxFixedDecimals; ++decimals) {
            // The toolkit's fixed-point text, at the same number of decimals, is what our
            // formatter must reproduce byte for byte.
            const QByteArray expected = QString::number(value, 'f', decimals).toLatin1();
            if (fixed(value, decimals) != expected)
                QFAIL(qPrintable(QStringLiteral("%1 with %2 decimals: %3, toolkit %4")
                                     .arg(value, 0, 'g', 17)
                                     .arg(decimals)
                                     .arg(QString::fromLatin1(fixed(value, decimals)),
                                          QString::fromLatin1(expected))));
        }
    }
}

void tst_CsvFormat::doublesMatchToolkit()
{
    // Hand-written texts cover signs, blanks, exponent forms, commas, hex, overflow and underflow,
    // the NaN and infinity spellings, non-ASCII bytes and a trailing NUL.
    QList<QByteArray> texts = {"1", "1.", "-1.", ".5", "-.5", "+1", " 1", "1 ", "\t1", "1e5",
                               "1E+5", "1e-5", "1.5e", "e5", ".", "-", "+", "", " ", "--1",
                               "1.2.3", "1,5", "1,000", "0x10", "1e400", "1e-400", "1e-320",
                               "-0", "-0.00", "00012.5", "nan", "NaN", "NAN", "-nan", "+nan",
                               "inf", "Inf", "-inf", "+inf", "-INF", "infinity", "1d", "1f",
                               "12345678901234567890123456789012345678901234567890",
                               "0.000000000000000000000000001", "123456789012345678901234.56",
                               "\xd9\xa3", "1\xc2\xa0", "\xef\xbb\xbf" "1", QByteArray("1\0", 2)};
    std::mt19937_64 random(7);
    const QByteArray alphabet = "0123456789.-+eE nainf,x\t";
    const char formats[] = {'f', 'e', 'g'};
    for (int i = 0; i < 30000; ++i) {
        // Random mantissas are scaled by 2^-90 to 2^29 and given a random sign.
        const double value = std::ldexp(double(random() % (uint64_t(1) << 53)), int(random() % 120) - 90)
                             * (random() % 2 ? 1 : -1);
        // Each value is written in one of three formats with 0 to 21 digits. It is then added as
        // is, damaged once, and damaged twice.
        const QByteArray text = QByteArray::number(value, formats[random() % 3], int(random() % 22));
        texts.append(text);
        texts.append(mutated(text, random, alphabet));
        texts.append(mutated(mutated(text, random, alphabet), random, alphabet));
    }

    for (const QByteArray &text : texts) {
        bool toolkitOk = false;
        const double toolkit = toolkitText(text).toDouble(&toolkitOk);
        double ours = 0;
        const bool ok = parseCsvDouble(std::string_view(text.constData(), size_t(text.size())), &ours);
        // Success must agree. Two NaNs count as equal whatever their bits, but any other pair must
        // match bit for bit, so 0 against -0 is a failure.
        if (ok != toolkitOk
            || (ok && !(std::isnan(ours) && std::isnan(toolkit))
                && std::memcmp(&ours, &toolkit, sizeof ours) != 0))
            QFAIL(qPrintable(QStringLiteral("'%1': ours %2 %3, toolkit %4 %5")
                                 .arg(QString::fromUtf8(text))
                                 .arg(ok)
                                 .arg(ours, 0, 'g', 17)
                                 .arg(toolkitOk)
                                 .arg(toolkit, 0, 'g', 17)));
    }
}

void tst_CsvFormat::integersMatchToolkit()
{
    QList<QByteArray> texts = {"0", "1", "+1", "-1", "-0", " 1", "1 ", "010", "0x10", "1.0", "",
                               "1e3", "4294967295", "4294967296", "99999999999",
                               "00000000000000000001", "0011", "0x0011", "0x00ff", "00ff", "00FF",
                               "ff", "f", "0X1f", "x011", "-1", "+1", " ff", "ff ", "0x", "ffff",
                               "10000", "\xc3\xa9" "0011", "0011\xc3\xa9", "\xd9\xa3"};
    std::mt19937_64 random(11);
    const QByteArray alphabet = "0123456789abcdefABCDEFxX-+ .";
    for (int i = 0; i < 20000; ++i) {
        // Frame texts go up to ten digits, so some exceed 32 bits and must be rejected as the
        // toolkit rejects them.
        const QByteArray frame = QByteArray::number(qulonglong(random() % 10000000000ULL));
        // State texts have the form "0x" followed by four hex digits, zero-padded.
        const QByteArray state = "0x" + QByteArray::number(uint(random() % 0x10000), 16).rightJustified(4, '0');
        texts << frame << mutated(frame, random, alphabet) << state << mutated(state, random, alphabet)
              << mutated(mutated(state, random, alphabet), random, alphabet);
    }

    for (const QByteArray &text : texts) {
        const std::string_view view(text.constData(), size_t(text.size()));
        bool toolkitOk = false;
        // The frame reference is a base-10 unsigned conversion of the whole text.
        const uint toolkitFrame = toolkitText(text).toUInt(&toolkitOk, 10);
        uint32_t frame = 0;
        const bool frameOk = parseCsvFrameNr(view, &frame);
        QVERIFY2(frameOk == toolkitOk && (!frameOk || frame == toolkitFrame), text.constData());

        // The state reference reads only the last four characters as hex. For example, "0x0011"
        // gives "0011", which is 0x11. The parser must accept and reject exactly as this does.
        const ushort toolkitState = toolkitText(text).right(4).toUShort(&toolkitOk, 16);
        uint16_t state = 0;
        const bool stateOk = parseCsvSystemState(view, &state);
        QVERIFY2(stateOk == toolkitOk && (!stateOk || state == toolkitState), text.constData());
    }
}

void tst_CsvFormat::timestampsMatchToolkit()
{
    // Hand-written timestamps cover missing, short and long milliseconds, signs inside fields,
    // blanks and case, padded years, the extreme years, the epoch edges, and a non-ASCII
    // separator.
    QList<QByteArray> texts = {"2024-03-05T14:07:09.125", "2024-03-05T14:07:09",
                               "2024-03-05T14:07:09.", "2024-03-05T14:07:09.1",
                               "2024-03-05T14:07:09.1250", "2024-3-5T14:07:09.125",
                               "2024-+3-05T14:07:09.125", "2024-03-05T14:07:09.+12",
                               "2024-03-05T14:07:09.-12", " 2024-03-05T14:07:09.125",
                               "2024-03-05T14:07:09.125 ", "+2024-03-05T14:07:09.125",
                               "-2024-03-05T14:07:09.125", "2024-03-05 14:07:09.125",
                               "2024-03-05t14:07:09.125", "02024-03-05T14:07:09.125",
                               "0000-01-01T00:00:00.000", "0001-01-01T00:00:00.000",
                               "9999-12-31T23:59:59.999", "1970-01-01T00:00:00.000",
                               "1969-12-31T23:59:59.999", "2038-01-19T03:14:08.000", "", "T",
                               "2024-03-05T14:07:09\xc2\xb7" "125"};
    std::mt19937_64 random(13);
    // Every month and day number from 0 to 13 and 32, in leap and common years, at the edges of
    // the years converted without the toolkit and beyond.
    for (int year : {1900, 1969, 1970, 1971, 2000, 2023, 2024, 2037, 2038, 2100}) {
        // Months 0 to 13 and days 0 to 32 include every invalid month and day next to the valid
        // ones, in leap and common years alike.
        for (int month = 0; month <= 13; ++month) {
            for (int day = 0; day <= 32; ++day)
                texts.append(timestampText(year, month, day, int(random() % 24), int(random() % 60),
                                           int(random() % 60), int(random() % 1000)));
        }
    }
    // Hours, minutes and seconds past their ranges.
    for (int value = 0; value <= 61; ++value) {
        texts.append(timestampText(2024, 4, 30, value, 0, 0, 0));
        texts.append(timestampText(2024, 4, 30, 23, value, 59, 999));
        texts.append(timestampText(2024, 4, 30, 23, 59, value, 999));
    }
    // Ordinary times and damaged ones.
    const QByteArray alphabet = QByteArray("0123456789-:.T +x/\xc3\xa9", 20) + QByteArray(1, '\0');
    for (int i = 0; i < 20000; ++i) {
        // Days stop at 28, so every undamaged text here is a valid date in any month.
        const QByteArray text = timestampText(1965 + int(random() % 80), 1 + int(random() % 12),
                                              1 + int(random() % 28), int(random() % 24),
                                              int(random() % 60), int(random() % 60),
                                              int(random() % 1000));
        texts << text << mutated(text, random, alphabet);
    }
    compareTimestamps(texts);
}

void tst_CsvFormat::timestampsMatchToolkitAcrossDaylightSaving()
{
    // Without this zone's data the whole test is skipped, since the extra run depends on it.
    if (!haveZone("Europe/Berlin"))
        QSKIP("no zone data for Europe/Berlin");
    // In the zone the process runs in (the test runs once more with TZ=Europe/Berlin), and in
    // zones with other rules: southern summer, changes at midnight (until 2019), a half-hour
    // shift, a zone without daylight saving.
    for (const char *zone : {"", "Europe/Berlin", "America/New_York", "Australia/Sydney",
                             "America/Sao_Paulo", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        // Zones whose data is missing are passed over; the empty name always runs.
        if (*zone && !haveZone(zone))
            continue;
        // An empty name makes no LocalZone, so the first pass runs in the zone the process already
        // has. The previous iteration's object is destroyed before the next one is made.
        std::unique_ptr<LocalZone> localZone(*zone ? new LocalZone(zone) : nullptr);
        // Every third minute and the last of each hour, from 21:00 to 06:00 around midnight of
        // the days each change of the offset falls between, with milliseconds at the edges.
        QList<QByteArray> texts;
        // Offset changes from the main years, plus those in the two years beyond each end, cover
        // the edges of the range the factory builds.
        for (const QDate &day : offsetChanges(1971, 2037) + offsetChanges(1969, 1970)
                                    + offsetChanges(2038, 2039)) {
            // Keeps years divisible by 11, two named years, and every year at or beyond the two
            // ends of the range.
            if (day.year() % 11 != 0 && day.year() != 2024 && day.year() != 2026
                && day.year() > 1971 && day.year() < 2037)
                continue; // a sample of the years keeps this quick
            for (const QDate &date : {day, day.addDays(1)}) {
                // Of each day only 21:00 to 05:59 is kept, at every third minute and at each
                // hour's minute 59.
                for (int minute = 0; minute < 24 * 60; ++minute) {
                    if ((minute % 3 != 0 && minute % 60 != 59)
                        || (minute >= 6 * 60 && minute < 21 * 60))
                        continue;
                    const int hour = minute / 60;
                    // Each kept minute is tried at its first millisecond and, below, at its last.
                    texts.append(timestampText(date.year(), date.month(), date.day(), hour,
                                               minute % 60, 0, 0));
                    texts.append(timestampText(date.year(), date.month(), date.day(), hour,
                                               minute % 60, 59, 999));
                }
            }
        }
        compareTimestamps(texts);
        // The helper's QFAIL only ended the helper. This reports which zone failed and ends the
        // test.
        if (QTest::currentTestFailed())
            QFAIL(zone);
        // And the reverse order, since the C library guesses from its previous call.
        std::reverse(texts.begin(), texts.end());
        compareTimestamps(texts);
        if (QTest::currentTestFailed())
            QFAIL(zone);
    }
}

void tst_CsvFormat::factoryBuildsOnlyWhatItCan()
{
    // Without this the comparisons above would pass with every time left to the toolkit.
    LocalDateTimeFactory factory;
    // Local wall-clock milliseconds: days from the civil date, plus the hour, plus 125 ms. The day
    // count is 64-bit, so the product does not overflow.
    const auto localMSecs = [](int year, int month, int day, int hour) {
        return calendar::daysFromCivil(year, month, day) * 86400000
               + int64_t(hour) * 3600000 + 125;
    };
    QDateTime built;
    // A time inside the range is built, and must equal the toolkit's local time with the same
    // spec.
    QVERIFY(factory.fromLocalMSecs(localMSecs(2024, 7, 5, 14), &built));
    QCOMPARE(built, QDateTime(QDate(2024, 7, 5), QTime(14, 0, 0, 125), Qt::LocalTime));
    QCOMPARE(built.timeSpec(), Qt::LocalTime);
    // The first and last hours of the range are built; the hour before it and the hour after it
    // are refused.
    QVERIFY(factory.fromLocalMSecs(localMSecs(1971, 1, 1, 0), &built));
    QVERIFY(factory.fromLocalMSecs(localMSecs(2037, 12, 31, 23), &built));
    QVERIFY(!factory.fromLocalMSecs(localMSecs(1970, 12, 31, 23), &built));
    QVERIFY(!factory.fromLocalMSecs(localMSecs(2038, 1, 1, 0), &built));
    // The day count is zero at the epoch. Across a leap day the difference is 2, which checks the
    // leap-year rule.
    QCOMPARE(calendar::daysFromCivil(1970, 1, 1), int64_t(0));
    QCOMPARE(calendar::daysFromCivil(2024, 3, 1)
                 - calendar::daysFromCivil(2024, 2, 28),
             int64_t(2));

    if (!haveZone("Europe/Berlin"))
        QSKIP("no zone data for Europe/Berlin");
    LocalZone berlin("Europe/Berlin");
    LocalDateTimeFactory berlinFactory;
    // In this zone, a day before the spring change builds in standard time. The day of the change
    // is refused, and a summer day is built in daylight time two hours ahead of UTC.
    QVERIFY(berlinFactory.fromLocalMSecs(localMSecs(2026, 3, 27, 12), &built));
    QVERIFY(!built.isDaylightTime());
    QVERIFY(!berlinFactory.fromLocalMSecs(localMSecs(2026, 3, 29, 12), &built));
    QVERIFY(berlinFactory.fromLocalMSecs(localMSecs(2026, 7, 1, 12), &built));
    QVERIFY(built.isDaylightTime());
    QCOMPARE(built.offsetFromUtc(), 7200);
}

void tst_CsvFormat::header()
{
    // The header is four comment lines followed by the column title line, with the title's columns
    // separated by semicolons.
    QCOMPARE(csvHeader(QStringLiteral("TAVO-Rarivazi"), QStringLiteral("Brenquist")),
             QByteArray("#\n"
                        "# TAVO-Rarivazi Data Export File\n"
                        "# Brenquist, 2024\n"
                        "#\n"
                        "date/time (yyyy-MM-ddTHH:mm:ss.zzz);measurementNo.;kin. viscosity (cSt);"
                        "dyn. viscosity (mPas);density (kg/m^3);temperature (deg C);statusCode;"
                        "kin. viscosity mapped (cSt)\n"));
    // UTF-8, and a customised name with a line break stays on its comment line.
    QCOMPARE(csvHeader(QStringLiteral("Visko\u00dfmeter\nzwei"), QStringLiteral("A;B\r\n")),
             QByteArray("#\n# Visko\xc3\x9fmeter zwei Data Export File\n# A;B  , 2024\n#\n")
                 + csvHeader(QString(), QString()).mid(csvHeader(QString(), QString()).indexOf("date/time")));
}

void tst_CsvFormat::recordLine_data()
{
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<uint>("frame");
    QTest::addColumn<uint>("state");
    // The values are given in this order, but the line writes nu, eta, rho, T, then the state,
    // then nuUc. rho has one decimal and the other values two.
    QTest::addColumn<QVector<double>>("values"); // T, rho, nu, eta, nuUc
    QTest::addColumn<QByteArray>("line");

    const double nan = std::nan("");
    const QDateTime example(QDate(2024, 3, 5), QTime(14, 7, 9, 125), Qt::LocalTime);
    // For example, 12.3456 is written as 12.35, 874.56 as 874.6, and a NaN as "nan".
    QTest::newRow("example") << example << 1234u << 0x0011u
                             << QVector<double>{-2.5, 874.56, 12.3456, 10.8, nan}
                             << QByteArray("2024-03-05T14:07:09.125;1234;12.35;10.80;874.6;-2.50;"
                                           "0x0011;nan\n");
    // Shows the edge cases: the largest frame, milliseconds padded to three digits, and infinities
    // as "inf". A negative value that rounds to zero keeps its sign, while -0.0 is written as
    // 0.00. The exact 0.125 gives 0.13.
    QTest::newRow("extremes") << QDateTime(QDate(2037, 12, 31), QTime(23, 59, 59, 9), Qt::LocalTime)
                              << 4294967295u << 0xfedcu
                              << QVector<double>{-0.001, HUGE_VAL, -HUGE_VAL, -0.0, 0.125}
                              << QByteArray("2037-12-31T23:59:59.009;4294967295;-inf;0.00;inf;"
                                            "-0.00;0xfedc;0.13\n");
    QTest::newRow("midnight, no values")
        << QDateTime(QDate(1999, 1, 1), QTime(0, 0), Qt::LocalTime) << 0u << 0u
        << QVector<double>{nan, nan, nan, nan, nan}
        << QByteArray("1999-01-01T00:00:00.000;0;nan;nan;nan;nan;0x0000;nan\n");
    // For a year below 1000 the expected text comes from the toolkit format itself, so the line
    // must pad the year just as the toolkit does.
    QTest::newRow("year the format pads") << QDateTime(QDate(812, 5, 6), QTime(7, 8, 9, 10), Qt::UTC)
                                          << 1u << 0xffffu << QVector<double>{1, 2, 3, 4, 5}
                                          << QDateTime(QDate(812, 5, 6), QTime(7, 8, 9, 10), Qt::UTC)
                                                 .toString(timestampFormat)
                                                 .toLatin1()
                                                 + ";1;3.00;4.00;2.0;1.00;0xffff;5.00\n";
}

void tst_CsvFormat::recordLine()
{
    QFETCH(QDateTime, timestamp);
    QFETCH(uint, frame);
    QFETCH(uint, state);
    QFETCH(QVector<double>, values);
    QFETCH(QByteArray, line);

    // The buffer has exactly the declared bound, so a longer line would overrun it.
    char text[maxCsvRecordLineLength];
    const int length = formatCsvRecordLine(
        text, {timestamp, frame, uint16_t(state), values[0], values[1], values[2], values[3], values[4]});
    QCOMPARE(QByteArray(text, length), line);

    // The longest line fits the bound.
    const int longest = formatCsvRecordLine(
        text, {QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::LocalTime), 4294967295u, 0xffff,
               -DBL_MAX, -DBL_MAX, -DBL_MAX, -DBL_MAX, -DBL_MAX});
    QVERIFY(longest <= maxCsvRecordLineLength);
}

void tst_CsvFormat::parseLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("result");
    // T, rho, nu, eta, nuUc, state, frame; compared when the line is a record
    QTest::addColumn<QVector<double>>("expected");

    const double nan = std::nan("");
    const QVector<double> none;
    // Each row holds a line, the expected result as an int, and the expected values, which are
    // compared only for records.
    const auto row = [](const char *name, const QByteArray &line, CsvLine result,
                        const QVector<double> &expected) {
        QTest::newRow(name) << line << int(result) << expected;
    };

    row("empty", "", CsvLine::Skipped, none);
    row("comment", "# TAVO-Rarivazi Data Export File", CsvLine::Skipped, none);
    row("bare comment", "#", CsvLine::Skipped, none);
    row("title", "date/time (yyyy-MM-ddTHH:mm:ss.zzz);measurementNo.;kin. viscosity (cSt)",
        CsvLine::Skipped, none);
    row("any line beginning with the title's first word", "date/timeless", CsvLine::Skipped, none);
    // The title is recognised case-sensitively. In other case it is read as data and fails at the
    // date.
    row("title in other case is data", "Date/time;1;2;3;4;5", CsvLine::BadDateTime, none);
    // A six-field line holds nu, rho and T in that order. eta is derived as nu × rho / 1000, here
    // 1 × 800 / 1000 = 0.8, and nuUc is NaN.
    row("6 fields: eta from nu and rho", "2024-03-05T14:07:09.125;1;1.00;800.0;20.00;0x0000",
        CsvLine::Record, {20, 800, 1, 0.8, nan, 0, 1});
    // A seven-field line holds nu, eta, rho, T and the state, without nuUc.
    row("7 fields", "2024-03-05T14:07:09.125;2;1.50;1.20;801.5;-3.25;0x0201", CsvLine::Record,
        {-3.25, 801.5, 1.5, 1.2, nan, 0x0201, 2});
    row("8 fields", "2024-03-05T14:07:09.125;1234;12.35;10.80;874.6;-2.50;0x0011;nan",
        CsvLine::Record, {-2.5, 874.6, 12.35, 10.8, nan, 0x11, 1234});
    // Fields after the eighth are not read, whether empty or unreadable.
    row("12 fields read as 8", "2024-03-05T14:07:09.125;3;1;2;3;4;00ff;5;x;y;;z", CsvLine::Record,
        {4, 3, 1, 2, 5, 255, 3});
    row("state without 0x", "2024-03-05T14:07:09.125;3;1;2;3;4;00ff;5", CsvLine::Record,
        {4, 3, 1, 2, 5, 255, 3});
    // Each field is read as the toolkit reads it: "+7" for the frame, " 1e2 " as 100, the infinity
    // and NaN spellings, "0X1f" for the state, and "-0" for nuUc.
    row("values as the toolkit reads them",
        "2024-03-05T14:07:09.125;+7; 1e2 ;inf;-inf;NaN;0X1f;-0", CsvLine::Record,
        {nan, -HUGE_VAL, 100, HUGE_VAL, -0.0, 0x1f, 7});
    row("5 fields", "2024-03-05T14:07:09.125;1;1.00;800.0;20.00", CsvLine::NotEnoughColumns, none);
    row("1 field", "garbage", CsvLine::NotEnoughColumns, none);
    row("date without milliseconds", "2024-03-05T14:07:09;1;1;2;3;4;0x0000;5", CsvLine::BadDateTime,
        none);
    row("date with a blank", "2024-03-05 14:07:09.125;1;1;2;3;4;0x0000;5", CsvLine::BadDateTime,
        none);
    // Timestamps before 1970 are out of range, but the last instant of 9999 is read.
    row("year before 1970", "1969-12-31T23:59:59.999;1;1;2;3;4;0x0000;5",
        CsvLine::DateTimeOutOfRange, none);
    row("year 1000", "1000-01-01T00:00:00.000;1;1;2;3;4;0x0000;5", CsvLine::DateTimeOutOfRange,
        none);
    row("last instant of 9999 is read", "9999-12-31T23:59:59.999;1;1;2;3;4;0x0000;5",
        CsvLine::Record, {4, 3, 1, 2, 5, 0, 1});
    row("negative frame", "2024-03-05T14:07:09.125;-1;1;2;3;4;0x0000;5", CsvLine::BadFrameNr, none);
    row("frame beyond 32 bits", "2024-03-05T14:07:09.125;4294967296;1;2;3;4;0x0000;5",
        CsvLine::BadFrameNr, none);
    row("nu", "2024-03-05T14:07:09.125;1;1,5;2;3;4;0x0000;5", CsvLine::BadNu, none);
    row("rho, 6 fields", "2024-03-05T14:07:09.125;1;1;x;3;0x0000", CsvLine::BadRho, none);
    row("rho, 8 fields", "2024-03-05T14:07:09.125;1;1;2;x;4;0x0000;5", CsvLine::BadRho, none);
    row("rho is read before eta", "2024-03-05T14:07:09.125;1;1;x;x;4;0x0000;5", CsvLine::BadRho,
        none);
    row("T, 6 fields", "2024-03-05T14:07:09.125;1;1;2;;0x0000", CsvLine::BadT, none);
    row("T, 7 fields", "2024-03-05T14:07:09.125;1;1;2;3;--4;0x0000", CsvLine::BadT, none);
    row("state", "2024-03-05T14:07:09.125;1;1;2;3;4;0xzz;5", CsvLine::BadSystemState, none);
    row("empty state", "2024-03-05T14:07:09.125;1;1;2;3;4;;5", CsvLine::BadSystemState, none);
    row("eta", "2024-03-05T14:07:09.125;1;1;two;3;4;0x0000;5", CsvLine::BadEta, none);
    // "-nan" and an empty field are refused for nuUc, though "nan" and "NaN" are accepted.
    row("nuUc", "2024-03-05T14:07:09.125;1;1;2;3;4;0x0000;-nan", CsvLine::BadNuUc, none);
    row("empty nuUc", "2024-03-05T14:07:09.125;1;1;2;3;4;0x0000;", CsvLine::BadNuUc, none);
    // 1025 characters in one field cannot be read, while 1024 can.
    row("over-long field cannot be read",
        "2024-03-05T14:07:09.125;1;" + QByteArray(1024, '0') + "1;2;3;4;0x0000;5", CsvLine::BadNu,
        none);
    row("longest readable field", "2024-03-05T14:07:09.125;1;" + QByteArray(1023, '0') + "1;2;3;4;0x0000;5",
        CsvLine::Record, {4, 3, 1, 2, 5, 0, 1});
    row("over-long field past the eighth is ignored",
        "2024-03-05T14:07:09.125;1;1;2;3;4;0x0000;5;" + QByteArray(5000, 'x'), CsvLine::Record,
        {4, 3, 1, 2, 5, 0, 1});
}

void tst_CsvFormat::parseLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, result);
    QFETCH(QVector<double>, expected);

    // A fresh parser and record serve each row.
    CsvLineParser parser;
    MeasurementRecord record;
    QCOMPARE(int(parser.parse(std::string_view(line.constData(), size_t(line.size())), &record)),
             result);
    if (CsvLine(result) != CsvLine::Record)
        return;
    // The timestamp must equal the toolkit's reading of the line's first 23 characters.
    QCOMPARE(record.timestamp,
             QDateTime::fromString(QString::fromLatin1(line.left(23)), csvTimestampFormat));
    const double values[] = {record.T, record.rho, record.nu, record.eta, record.nuUc};
    for (int i = 0; i < 5; ++i) {
        if (std::isnan(expected[i]))
            QVERIFY2(std::isnan(values[i]), qPrintable(QString::number(i)));
        else
            QCOMPARE(values[i], expected[i]);
    }
    // Equality cannot tell -0 from 0, so the sign of nuUc is checked on its own.
    QCOMPARE(std::signbit(values[4]), std::signbit(expected[4]));
    QCOMPARE(double(record.systemState), expected[5]);
    QCOMPARE(double(record.frameNr), expected[6]);
}

void tst_CsvFormat::readerSplitsLines_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<QByteArray>>("lines");

    // An empty file gives no line, and a final line without an end still counts. Carriage returns
    // vanish wherever they stand. A byte-order mark is dropped only when complete and at the very
    // start, and NUL bytes are kept.
    QTest::newRow("empty file") << QByteArray() << QList<QByteArray>();
    QTest::newRow("one line end") << QByteArray("\n") << QList<QByteArray>{""};
    QTest::newRow("line ends") << QByteArray("a;b\n\nc\n") << QList<QByteArray>{"a;b", "", "c"};
    QTest::newRow("last line without end") << QByteArray("a\nb") << QList<QByteArray>{"a", "b"};
    QTest::newRow("CR LF") << QByteArray("a;b\r\n\r\nc\r\n") << QList<QByteArray>{"a;b", "", "c"};
    QTest::newRow("carriage returns anywhere")
        << QByteArray("a\r;b\r\r\n\rc") << QList<QByteArray>{"a;b", "c"};
    QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf#\nx")
                                     << QList<QByteArray>{"#", "x"};
    QTest::newRow("byte-order mark only at the start")
        << QByteArray("a\n\xef\xbb\xbf" "b") << QList<QByteArray>{"a", "\xef\xbb\xbf" "b"};
    QTest::newRow("part of a byte-order mark") << QByteArray("\xef\xbb")
                                               << QList<QByteArray>{"\xef\xbb"};
    QTest::newRow("NUL bytes") << QByteArray("a\0b\n\0", 5)
                               << QList<QByteArray>{QByteArray("a\0b", 3), QByteArray("\0", 1)};
}

void tst_CsvFormat::readerSplitsLines()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<QByteArray>, lines);

    // Blocks smaller than a line as well: a short line must read the same either way.
    for (int blockSize : {4, 5, 64, CsvLineReader::defaultBlockSize}) {
        QBuffer device(&data);
        QVERIFY(device.open(QIODevice::ReadOnly));
        CsvLineReader reader(&device, blockSize);
        QList<QByteArray> read;
        std::string_view line;
        while (reader.readLine(&line))
            read.append(QByteArray(line.data(), int(line.size())));
        // A reader that merely ran out of data must not report a failure.
        QVERIFY(!reader.failed());
        QCOMPARE(read, lines);
    }
}

void tst_CsvFormat::longLinesReadAsWhole()
{
    // Lines longer than the reader's block are cut down; each must give the result of the whole
    // line, whatever field the cut falls in.
    const QByteArray ok = "2024-03-05T14:07:09.125;1;1;2;3;4;0x0000;5";
    // Long lines of separators, of text, and of carriage returns, in the middle or at either end.
    // There are over-long fields in each position, and a 1023-digit field broken by carriage
    // returns.
    QList<QByteArray> lines = {ok,
                               ok + ";" + QByteArray(3000, ';'),
                               ok + ";" + QByteArray(3000, 'x'),
                               "#" + QByteArray(5000, ';'),
                               QByteArray(3000, '\r') + ok,
                               "2024-03-05T14:07:09.125;1;" + QByteArray(3000, '0') + "1;2;3;4;0x0000;5",
                               "2024-03-05T14:07:09.125;1;1;" + QByteArray(3000, 'x') + ";3;4;0x0000;5",
                               "2024-03-05T14:07:09.125;1;1;2;3;4;" + QByteArray(4000, ' ') + "0000",
                               "2024-03-05T14:07:09.125;1;" + QByteArray(1023, '0') + "\r\r1;2;3;4;0x0;5",
                               QByteArray(5000, 'x') + ";1;1;2;3;4;0x0000;5",
                               QByteArray(5000, 'x')};
    std::mt19937_64 random(17);
    for (int i = 0; i < 300; ++i) {
        QByteArray line = ok;
        // Four runs, each up to 1499 copies of one of six characters, are inserted at random
        // places in a good line.
        for (int k = 0; k < 4; ++k)
            line.insert(int(random() % uint64_t(line.size() + 1)),
                        QByteArray(int(random() % 1500), "0;x\r 1"[random() % 6]));
        lines.append(line);
    }

    QByteArray file;
    for (const QByteArray &line : lines)
        file += line + "\n";
    QBuffer device(&file);
    QVERIFY(device.open(QIODevice::ReadOnly));
    // Blocks of 256 bytes are much shorter than these lines, so every long line is cut down.
    CsvLineReader reader(&device, 256);
    CsvLineParser wholeParser, cutParser;
    MeasurementRecord whole, cut;
    std::string_view line;
    for (const QByteArray &expected : lines) {
        QVERIFY(reader.readLine(&line));
        // A cut line holds at most eight fields of the longest readable length, each with two
        // characters more.
        QVERIFY(line.size() <= size_t(8 * (maxCsvFieldLength + 2)));
        // The reader drops carriage returns, so the whole line is parsed without them for a fair
        // comparison.
        QByteArray withoutReturns = expected;
        withoutReturns.replace('\r', QByteArray());
        const CsvLine wholeResult = wholeParser.parse(
            std::string_view(withoutReturns.constData(), size_t(withoutReturns.size())), &whole);
        const CsvLine cutResult = cutParser.parse(line, &cut);
        // Whatever was cut away, the cut line must give the same result as the whole line.
        QCOMPARE(int(cutResult), int(wholeResult));
        if (cutResult == CsvLine::Record)
            QCOMPARE(cut.frameNr, whole.frameNr);
    }
    // After the last line the reader must report no further line.
    QVERIFY(!reader.readLine(&line));
}

QTEST_GUILESS_MAIN(tst_CsvFormat)
#include "tst_csvformat.moc"
