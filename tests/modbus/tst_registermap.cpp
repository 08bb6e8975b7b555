// The measurement block by firmware generation, the no-value markers and the state texts.
// Expected values were worked out by hand from the register layout: 0x0001:0x86A0 = 100000,
// 0x0001:0x5F90 = 90000, 0xFF38 = -200 as signed 16-bit.

#include "modbus/registermap.h"

#include <QtTest>

#include <cmath>
#include <initializer_list>
#include <utility>

namespace {

// Tests for the register map: firmwareBefore against three firmware generation dates,
// decodeMeasurementBlock on a measurement block under each generation and with no-value markers,
// and systemStateText in its single-line and multi-line forms. Each data function feeds rows to
// its test slot through QFETCH. The block helper builds every decode row from one fixed baseline
// with a few registers replaced. none is the NaN expected wherever a field has no value.
const double none = std::nan("");

// A block with a distinct value in every field, so that reading the wrong register shows:
// frame 65538, nu 123.45 (register 18) or 100.000 (24..25), rho 850.0, T 25.12 °C,
// eta 90.000 (28..29), nuUc 95.0. Registers 20, 21, 26 and 30 hold values nobody decodes.
QVector<uint16_t> block(std::initializer_list<std::pair<int, uint16_t>> changes = {})
{
    // Index i holds register 16 + i, so index 2 is register 18 and indices 8 and 9 are registers
    // 24..25. The high word of each 32-bit pair comes first, so 0x0001, 0x0002 gives frame 65538.
    // The expected values fix the scales: nu in register 18 and T are divided by 100, rho and nuUc
    // by 10, and nu in 24..25 and eta by 1000.
    QVector<uint16_t> values = {0x0001, 0x0002, 12345, 8500,   1234,   0x5555, 2512, 0x0000,
                                0x0001, 0x86A0, 1000,  950,    0x0001, 0x5F90, 900};
    // Each pair replaces the register at that index, and a later pair for the same index wins.
    for (const auto &change : changes)
        values[change.first] = change.second;
    return values;
}

// Generation boundaries fall at local midnight, so rows built here follow the test machine's time
// zone but always sit on the boundary instant.
QDateTime localMidnight(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(0, 0), Qt::LocalTime);
}

} // namespace

class tst_RegisterMap : public QObject
{
    Q_OBJECT

private slots:
    void firmwareBefore_data();
    void firmwareBefore();
    void decode_data();
    void decode();
    void decodeRefusesBlockOfWrongSize();
    void stateText_data();
    void stateText();
};

void tst_RegisterMap::firmwareBefore_data()
{
    QTest::addColumn<QDateTime>("firmwareDate");
    QTest::addColumn<bool>("beforeNu32Bit");
    QTest::addColumn<bool>("beforeEta32Bit");
    QTest::addColumn<bool>("beforeMappedNu");

    // An invalid QDateTime, as before the firmware date has been read, counts as older than every
    // generation.
    QTest::newRow("never read") << QDateTime() << true << true << true;
    // Each boundary is tested one millisecond before and exactly at it. The date itself already
    // belongs to the new generation, so firmwareBefore is a strict less-than.
    QTest::newRow("2023-03-19 23:59:59.999")
        << localMidnight(2023, 3, 20).addMSecs(-1) << true << true << true;
    QTest::newRow("2023-03-20 00:00") << localMidnight(2023, 3, 20) << false << true << true;
    QTest::newRow("2024-02-20 23:59:59.999")
        << localMidnight(2024, 2, 21).addMSecs(-1) << false << true << true;
    QTest::newRow("2024-02-21 00:00") << localMidnight(2024, 2, 21) << false << false << true;
    QTest::newRow("2024-10-07 23:59:59.999")
        << localMidnight(2024, 10, 8).addMSecs(-1) << false << false << true;
    QTest::newRow("2024-10-08 00:00") << localMidnight(2024, 10, 8) << false << false << false;
    // The settings block holds seconds since 1970 UTC; the comparison is on the instant, so a
    // firmware date kept in UTC counts the same as its local equivalent.
    QTest::newRow("2024-10-08 00:00 local, held as UTC")
        << localMidnight(2024, 10, 8).toUTC() << false << false << false;
    // A UTC value one second before the boundary still counts as before MappedNu, so the
    // comparison does not round to whole days.
    QTest::newRow("one second earlier, held as UTC")
        << localMidnight(2024, 10, 8).addSecs(-1).toUTC() << false << false << true;
}

void tst_RegisterMap::firmwareBefore()
{
    QFETCH(QDateTime, firmwareDate);
    QFETCH(bool, beforeNu32Bit);
    QFETCH(bool, beforeEta32Bit);
    QFETCH(bool, beforeMappedNu);

    // Each generation is checked separately, and across the rows the flags turn false in the order
    // Nu32Bit, Eta32Bit, MappedNu.
    QCOMPARE(::firmwareBefore(firmwareDate, FirmwareGeneration::Nu32Bit), beforeNu32Bit);
    QCOMPARE(::firmwareBefore(firmwareDate, FirmwareGeneration::Eta32Bit), beforeEta32Bit);
    QCOMPARE(::firmwareBefore(firmwareDate, FirmwareGeneration::MappedNu), beforeMappedNu);
}

void tst_RegisterMap::decode_data()
{
    QTest::addColumn<QVector<uint16_t>>("registers");
    QTest::addColumn<QDateTime>("firmwareDate");
    QTest::addColumn<uint>("frameNr");
    QTest::addColumn<uint>("state");
    QTest::addColumn<double>("T");
    QTest::addColumn<double>("rho");
    QTest::addColumn<double>("nu");
    QTest::addColumn<double>("eta");
    QTest::addColumn<double>("nuUc");

    const QDateTime never;
    const QDateTime gen2023 = localMidnight(2023, 3, 20);
    const QDateTime gen2024Feb = localMidnight(2024, 2, 21);
    const QDateTime gen2024Oct = localMidnight(2024, 10, 8);
    // current lies after every boundary, so nu, eta and nuUc all come from their own registers.
    const QDateTime current = localMidnight(2025, 6, 1);

    // The firmware generations. Before 2024-02-21 eta is nu * rho / 1000.
    QTest::newRow("firmware never read: nu from register 18, eta computed")
        << block() << never << 65538u << 0u << 25.12 << 850.0 << 123.45 << 104.9325 << none;
    // A valid date before 2023-03-20 decodes like an unread one, with eta = 123.45 * 850.0 / 1000
    // = 104.9325.
    QTest::newRow("firmware of 2022")
        << block() << localMidnight(2022, 1, 1) << 65538u << 0u << 25.12 << 850.0 << 123.45
        << 104.9325 << none;
    // With nu taken from 24..25, the computed eta becomes 100.0 * 850.0 / 1000 = 85.0.
    QTest::newRow("from 2023-03-20: nu from 24..25, eta computed")
        << block() << gen2023 << 65538u << 0u << 25.12 << 850.0 << 100.0 << 85.0 << none;
    QTest::newRow("from 2024-02-21: eta from 28..29")
        << block() << gen2024Feb << 65538u << 0u << 25.12 << 850.0 << 100.0 << 90.0 << none;
    QTest::newRow("one second before 2024-10-08: no nuUc")
        << block() << gen2024Oct.addSecs(-1) << 65538u << 0u << 25.12 << 850.0 << 100.0 << 90.0
        << none;
    QTest::newRow("exactly 2024-10-08 00:00: nuUc from 27")
        << block() << gen2024Oct << 65538u << 0u << 25.12 << 850.0 << 100.0 << 90.0 << 95.0;

    // Whole-range values and the markers.
    QTest::newRow("state and frame number high words")
        << block({{0, 0xFFFF}, {1, 0xFFFF}, {7, 0x8C03}}) << current << 0xFFFFFFFFu << 0x8C03u
        << 25.12 << 850.0 << 100.0 << 90.0 << 95.0;
    // 0xFF38 read as signed 16-bit is -200, which divided by 100 gives -2.00.
    QTest::newRow("temperature -2.00")
        << block({{6, 0xFF38}}) << current << 65538u << 0u << -2.0 << 850.0 << 100.0 << 90.0
        << 95.0;
    // 0x8000 is -32768, giving -327.68, because only 0x7FFF is the temperature marker.
    QTest::newRow("temperature 0x8000 is the coldest reading")
        << block({{6, 0x8000}}) << current << 65538u << 0u << -327.68 << 850.0 << 100.0 << 90.0
        << 95.0;
    QTest::newRow("temperature marker")
        << block({{6, 0x7FFF}}) << current << 65538u << 0u << none << 850.0 << 100.0 << 90.0
        << 95.0;
    // Only 0xFFFF marks a missing unsigned 16-bit value, so 0xFFFE = 65534 decodes to 6553.4 for
    // both rho and nuUc.
    QTest::newRow("0xFFFE is a reading")
        << block({{3, 0xFFFE}, {11, 0xFFFE}}) << current << 65538u << 0u << 25.12 << 6553.4
        << 100.0 << 90.0 << 6553.4;
    // A computed eta takes the NaN of either of its inputs.
    QTest::newRow("rho marker, old firmware: eta NaN too")
        << block({{3, 0xFFFF}}) << never << 65538u << 0u << 25.12 << none << 123.45 << none << none;
    QTest::newRow("nu marker in register 18, old firmware: eta NaN too")
        << block({{2, 0xFFFF}}) << never << 65538u << 0u << 25.12 << 850.0 << none << none << none;
    // After the Nu32Bit boundary the marker in register 18 has no effect, since nu now comes from
    // 24..25.
    QTest::newRow("register 18 ignored from 2023-03-20")
        << block({{2, 0xFFFF}}) << gen2023 << 65538u << 0u << 25.12 << 850.0 << 100.0 << 85.0
        << none;
    QTest::newRow("nu marker in 24..25 with computed eta")
        << block({{8, 0xFFFF}, {9, 0xFFFF}}) << gen2023 << 65538u << 0u << 25.12 << 850.0 << none
        << none << none;
    // A measured eta does not depend on nu, so it stays 90.0 when nu is missing.
    QTest::newRow("nu marker in 24..25 leaves measured eta")
        << block({{8, 0xFFFF}, {9, 0xFFFF}}) << current << 65538u << 0u << 25.12 << 850.0 << none
        << 90.0 << 95.0;
    // Only 0xFFFFFFFF marks a missing 32-bit value, so 0xFFFFFFFE = 4294967294 divided by 1000 is
    // 4294967.294.
    QTest::newRow("0xFFFFFFFE is a reading")
        << block({{8, 0xFFFF}, {9, 0xFFFE}, {12, 0xFFFF}, {13, 0xFFFE}}) << current << 65538u
        << 0u << 25.12 << 850.0 << 4294967.294 << 4294967.294 << 95.0;
    QTest::newRow("eta marker")
        << block({{12, 0xFFFF}, {13, 0xFFFF}}) << current << 65538u << 0u << 25.12 << 850.0
        << 100.0 << none << 95.0;
    QTest::newRow("nuUc marker")
        << block({{11, 0xFFFF}}) << current << 65538u << 0u << 25.12 << 850.0 << 100.0 << 90.0
        << none;
}

void tst_RegisterMap::decode()
{
    QFETCH(QVector<uint16_t>, registers);
    QFETCH(QDateTime, firmwareDate);
    QFETCH(uint, frameNr);
    QFETCH(uint, state);
    QFETCH(double, T);
    QFETCH(double, rho);
    QFETCH(double, nu);
    QFETCH(double, eta);
    QFETCH(double, nuUc);

    const MeasurementBlock decoded = decodeMeasurementBlock(registers, firmwareDate);
    QCOMPARE(uint(decoded.frameNr), frameNr);
    // The state word passes through decoding unchanged, so 0x8C03 in the block comes out as
    // 0x8C03.
    QCOMPARE(uint(decoded.state), state);
    // QCOMPARE on doubles is fuzzy and takes NaN as equal to NaN.
    QCOMPARE(decoded.T, T);
    QCOMPARE(decoded.rho, rho);
    QCOMPARE(decoded.nu, nu);
    QCOMPARE(decoded.eta, eta);
    QCOMPARE(decoded.nuUc, nuUc);
}

void tst_RegisterMap::decodeRefusesBlockOfWrongSize()
{
    // A reply of another block must not be read past its end.
    for (const int size : {0, 14, 16}) {
        // The block is 15 registers long, so 14 is one short and 16 is one long. 0x0101 is a
        // marker in no field, so NaN here can only come from refusing the block.
        const MeasurementBlock decoded =
            decodeMeasurementBlock(QVector<uint16_t>(size, 0x0101), localMidnight(2025, 1, 1));
        // A refused block reports frame 0 and NaN in every measured field.
        QCOMPARE(decoded.frameNr, 0u);
        QVERIFY(std::isnan(decoded.T) && std::isnan(decoded.rho) && std::isnan(decoded.nu)
                && std::isnan(decoded.eta) && std::isnan(decoded.nuUc));
    }
}

void tst_RegisterMap::stateText_data()
{
    QTest::addColumn<uint>("state");
    QTest::addColumn<QString>("singleLine");
    QTest::addColumn<QString>("multiLine");

    // A state of 0 gives the text normal in both forms.
    QTest::newRow("no flag") << 0x0000u << "normal" << "normal";
    QTest::newRow("bits 0 and 1") << 0x0003u << "no resonance detected, out of range"
                                  << "no resonance detected\nout of range";
    // Bit 9 and bits 12..15 have no text. A state with only such bits still reads normal, and
    // these bits add no separator next to other texts.
    QTest::newRow("only bit 9") << 0x0200u << "normal" << "normal";
    QTest::newRow("only bits without text") << 0xF200u << "normal" << "normal";
    QTest::newRow("bit 9 after a text adds no separator")
        << 0x0201u << "no resonance detected" << "no resonance detected";
    QTest::newRow("bit 9 between two texts")
        << 0x0700u << "firmware error, supply voltage error" << "firmware error\nsupply voltage error";
    QTest::newRow("bits 10 and 11") << 0x0C00u << "supply voltage error, internal temperature error"
                                    << "supply voltage error\ninternal temperature error";

    // Every flag, in bit order: the texts of the state word as the sensor defines them.
    const QStringList all = {
        QStringLiteral("no resonance detected"),    QStringLiteral("out of range"),
        QStringLiteral("frequency controller error"), QStringLiteral("noise error"),
        QStringLiteral("invalid configuration"),    QStringLiteral("resonator error"),
        QStringLiteral("temperature sensor error"), QStringLiteral("hardware error"),
        QStringLiteral("firmware error"),           QStringLiteral("supply voltage error"),
        QStringLiteral("internal temperature error"),
    };
    // 0xFFFF sets every bit, including those without text, and must give the eleven texts joined
    // in bit order.
    QTest::newRow("every bit") << 0xFFFFu << all.join(QStringLiteral(", "))
                               << all.join(QLatin1Char('\n'));
}

void tst_RegisterMap::stateText()
{
    QFETCH(uint, state);
    QFETCH(QString, singleLine);
    QFETCH(QString, multiLine);

    // false joins the texts with a comma and a space, true with line breaks.
    QCOMPARE(systemStateText(uint16_t(state), false), singleLine);
    QCOMPARE(systemStateText(uint16_t(state), true), multiLine);
}

// Runs the tests without a GUI application, and the moc include supplies the meta-object code for
// the private slots declared here.
QTEST_GUILESS_MAIN(tst_RegisterMap)
#include "tst_registermap.moc"
