// The 4-20 mA output ranges in the sensor's register encoding: the choice of source code by range
// and firmware, rounding, two's complement temperatures and the ranges that must be refused.

#include "settings/analogoutput.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {
// Thresholds built here are local midnights, so the rows that step one second back with
// addSecs(-1) probe the exact boundary of each firmware date rather than a whole day around it.
QDateTime localMidnight(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(0, 0), Qt::LocalTime);
}
} // namespace

// Each data function's rows run once through the test slot of the same name;
// acceptedRangesReadBackUnchanged reuses the encode rows, so every accepted range is checked a
// second time as a round trip.
class tst_AnalogOutput : public QObject
{
    Q_OBJECT

private slots:
    void unit_data();
    void unit();
    void encode_data();
    void encode();
    void decode_data();
    void decode();
    void acceptedRangesReadBackUnchanged_data();
    void acceptedRangesReadBackUnchanged();
};

void tst_AnalogOutput::unit_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("unit");

    QTest::newRow("kinematic") << AnalogSource::kinematicViscosity << "cSt";
    QTest::newRow("kinematic mapped") << AnalogSource::kinematicViscosityMapped << "cSt";
    QTest::newRow("dynamic") << AnalogSource::dynamicViscosity << "mPas";
    QTest::newRow("density") << AnalogSource::density << "kg/m³";
    QTest::newRow("temperature") << AnalogSource::temperature << "°C";
    QTest::newRow("none") << AnalogSource::none << "-";
    // A source name outside the known ones still yields a unit, the same "-" as none, so a label
    // never stays empty.
    QTest::newRow("unknown") << "Pressure" << "-";
}

void tst_AnalogOutput::unit()
{
    QFETCH(QString, source);
    QFETCH(QString, unit);
    QCOMPARE(unitFor(source), unit);
}

void tst_AnalogOutput::encode_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<double>("at4mA");
    QTest::addColumn<double>("at20mA");
    QTest::addColumn<QDateTime>("firmware");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("raw4mA");
    QTest::addColumn<int>("raw20mA");

    // A default QDateTime is null, which these rows use as a sensor whose firmware date is not
    // known; only ranges accepted on any firmware may pass with it.
    const QDateTime unknown;
    const QDateTime wideViscosity = localMidnight(2023, 3, 20);
    const QDateTime dynamicViscosity = localMidnight(2024, 2, 21);
    const QDateTime mappedViscosity = localMidnight(2024, 10, 8);
    const QString kinematic = AnalogSource::kinematicViscosity;

    QTest::newRow("kinematic 0..600 in hundredths on any firmware")
        << kinematic << 0.0 << 600.0 << unknown << true << 18 << 0 << 60000;
    QTest::newRow("kinematic 655.3, the last range in hundredths")
        << kinematic << 0.0 << 655.3 << unknown << true << 18 << 0 << 65530;
    // 655.349 times 100 is 65534.9, which rounds to 65535, the marker value, so the encoder drops
    // to tenths: 6553.49 rounds to 6553 under code 26.
    QTest::newRow("kinematic 655.349 rounds to the marker 65535: tenths instead")
        << kinematic << 0.0 << 655.349 << wideViscosity << true << 26 << 0 << 6553;
    QTest::newRow("kinematic 0..700 in tenths from 2023-03-20")
        << kinematic << 0.0 << 700.0 << wideViscosity << true << 26 << 0 << 7000;
    // The 700 sits at the 4 mA end here, so the choice of tenths must look at both ends, not only
    // the 20 mA one.
    QTest::newRow("kinematic 700 at 4 mA needs tenths too")
        << kinematic << 700.0 << 0.0 << wideViscosity << true << 26 << 7000 << 0;
    QTest::newRow("kinematic 0..700 refused one second before 2023-03-20")
        << kinematic << 0.0 << 700.0 << wideViscosity.addSecs(-1) << false << 0 << 0 << 0;
    QTest::newRow("kinematic 0..700 refused without a firmware date")
        << kinematic << 0.0 << 700.0 << unknown << false << 0 << 0 << 0;
    QTest::newRow("kinematic negative refused")
        << kinematic << -0.1 << 10.0 << mappedViscosity << false << 0 << 0 << 0;

    // Signed hundredths in two's complement: -20 gives -2000, stored as 65536 - 2000 = 63536 =
    // 0xF830, while 150 gives 15000 as is.
    QTest::newRow("temperature -20..150 in signed hundredths")
        << AnalogSource::temperature << -20.0 << 150.0 << unknown << true << 22 << 0xF830 << 15000;
    // -100 gives -10000, stored as 65536 - 10000 = 55536 = 0xD8F0.
    QTest::newRow("temperature -100..300, the widest range")
        << AnalogSource::temperature << -100.0 << 300.0 << unknown << true << 22 << 0xD8F0 << 30000;
    QTest::newRow("temperature above 300 refused")
        << AnalogSource::temperature << 0.0 << 300.1 << unknown << false << 0 << 0 << 0;
    // -400 in hundredths is -40000, below the -32768 a signed 16-bit word holds, so the range is
    // refused.
    QTest::newRow("temperature below what 16 bits hold refused")
        << AnalogSource::temperature << -400.0 << 0.0 << unknown << false << 0 << 0 << 0;

    // 990.5 gives 9905 tenths; 999.96 gives 9999.6, which rounds up to 10000.
    QTest::newRow("density in tenths, rounded to the nearest step")
        << AnalogSource::density << 990.5 << 999.96 << unknown << true << 19 << 9905 << 10000;
    QTest::newRow("density negative refused")
        << AnalogSource::density << -1.0 << 1000.0 << unknown << false << 0 << 0 << 0;
    // 7000 in tenths would be 70000, above 65535; the row checks that this is refused rather than
    // wrapped or clamped.
    QTest::newRow("density beyond 16 bits refused, not cut")
        << AnalogSource::density << 0.0 << 7000.0 << unknown << false << 0 << 0 << 0;
    QTest::newRow("density NaN refused")
        << AnalogSource::density << 0.0 << std::numeric_limits<double>::quiet_NaN() << unknown
        << false << 0 << 0 << 0;

    QTest::newRow("dynamic refused one second before 2024-02-21")
        << AnalogSource::dynamicViscosity << 0.0 << 100.0 << dynamicViscosity.addSecs(-1)
        << false << 0 << 0 << 0;
    QTest::newRow("dynamic 0..600 in hundredths from 2024-02-21")
        << AnalogSource::dynamicViscosity << 0.0 << 600.0 << dynamicViscosity << true << 20 << 0 << 60000;
    // 5000 in hundredths would be 500000, too big, so tenths under code 30 give 50000; 600 still
    // fits hundredths (60000) under code 20.
    QTest::newRow("dynamic 0..5000 in tenths")
        << AnalogSource::dynamicViscosity << 0.0 << 5000.0 << dynamicViscosity << true << 30 << 0 << 50000;

    QTest::newRow("mapped refused one second before 2024-10-08")
        << AnalogSource::kinematicViscosityMapped << 0.0 << 100.0 << mappedViscosity.addSecs(-1)
        << false << 0 << 0 << 0;
    QTest::newRow("mapped in tenths from 2024-10-08")
        << AnalogSource::kinematicViscosityMapped << 0.0 << 100.0 << mappedViscosity << true << 27 << 0 << 1000;

    // A switched-off output counts as accepted, with code 0 and both raw values 0, whatever the
    // range boxes hold.
    QTest::newRow("None switches the output off whatever the boxes hold")
        << AnalogSource::none << -50.0 << 4000.0 << unknown << true << 0 << 0 << 0;
    QTest::newRow("an unknown source switches it off too")
        << "Pressure" << 1.0 << 2.0 << unknown << true << 0 << 0 << 0;
}

void tst_AnalogOutput::encode()
{
    QFETCH(QString, source);
    QFETCH(double, at4mA);
    QFETCH(double, at20mA);
    QFETCH(QDateTime, firmware);
    QFETCH(bool, ok);

    const EncodedAnalogOutput encoded = encodeAnalogOutput(source, at4mA, at20mA, firmware);
    QCOMPARE(encoded.ok, ok);
    // For refused rows only ok is compared, so their code and raw columns are never read.
    if (!ok)
        return;
    // The encoded fields are converted to int so that they match the int columns the rows were
    // added with.
    QTEST(int(encoded.code), "code");
    QTEST(int(encoded.raw4mA), "raw4mA");
    QTEST(int(encoded.raw20mA), "raw20mA");
}

void tst_AnalogOutput::decode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("raw4mA");
    QTest::addColumn<int>("raw20mA");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<double>("at4mA");
    QTest::addColumn<double>("at20mA");

    // 50 hundredths decode to 0.5.
    QTest::newRow("18 hundredths") << 18 << 50 << 60000 << AnalogSource::kinematicViscosity << "cSt" << 0.5 << 600.0;
    QTest::newRow("26 tenths") << 26 << 0 << 7000 << AnalogSource::kinematicViscosity << "cSt" << 0.0 << 700.0;
    QTest::newRow("19 tenths") << 19 << 9905 << 10000 << AnalogSource::density << "kg/m³" << 990.5 << 1000.0;
    // 65534 is one below the 65535 marker the encoder avoids, so it decodes to 655.34 in
    // hundredths.
    QTest::newRow("20 hundredths") << 20 << 0 << 65534 << AnalogSource::dynamicViscosity << "mPas" << 0.0 << 655.34;
    QTest::newRow("30 tenths") << 30 << 0 << 50000 << AnalogSource::dynamicViscosity << "mPas" << 0.0 << 5000.0;
    QTest::newRow("27 tenths") << 27 << 10 << 1000 << AnalogSource::kinematicViscosityMapped << "cSt" << 1.0 << 100.0;
    QTest::newRow("22 signed: 0xF830 is -20")
        << 22 << 0xF830 << 15000 << AnalogSource::temperature << "°C" << -20.0 << 150.0;
    QTest::newRow("0 is off") << 0 << 0 << 0 << AnalogSource::none << "-" << 0.0 << 0.0;
    // An unrecognised code decodes as off with both ends at zero and unit "-", whatever the raw
    // words hold.
    QTest::newRow("an unknown code reads as off with 0, 0")
        << 21 << 1234 << 5678 << AnalogSource::none << "-" << 0.0 << 0.0;
}

void tst_AnalogOutput::decode()
{
    QFETCH(int, code);
    QFETCH(int, raw4mA);
    QFETCH(int, raw20mA);

    // The int columns are narrowed to 16 bits, as the registers arrive; 0xF830 fits unsigned and
    // is read back as -20 by code 22.
    const AnalogOutputSetting setting = decodeAnalogOutput(uint16_t(code), uint16_t(raw4mA), uint16_t(raw20mA));
    QTEST(setting.source, "source");
    QTEST(setting.unit, "unit");
    QTEST(setting.at4mA, "at4mA");
    QTEST(setting.at20mA, "at20mA");
}

void tst_AnalogOutput::acceptedRangesReadBackUnchanged_data()
{
    // Calling encode_data gives this test exactly the encode rows, with all their columns, so a
    // new accepted row is round-tripped without further work.
    encode_data();
}

// What the panel writes has to come back as the same range and source when the sensor is read
// again, to the resolution of the code chosen.
void tst_AnalogOutput::acceptedRangesReadBackUnchanged()
{
    QFETCH(QString, source);
    QFETCH(double, at4mA);
    QFETCH(double, at20mA);
    QFETCH(QDateTime, firmware);
    // The code is fetched only to tell switched-off rows (code 0) from stored ranges.
    QFETCH(int, code);

    const EncodedAnalogOutput encoded = encodeAnalogOutput(source, at4mA, at20mA, firmware);
    // Refused ranges and switched-off outputs store no range to read back.
    if (!encoded.ok || code == 0)
        return;

    const AnalogOutputSetting setting = decodeAnalogOutput(encoded.code, encoded.raw4mA, encoded.raw20mA);
    // The decoded source must equal the one written, so a code shared by two sources would show up
    // here.
    QCOMPARE(setting.source, source);
    // Half the coarsest step (0.1) is the most the rounding may move a value.
    QVERIFY2(std::abs(setting.at4mA - at4mA) <= 0.05, qPrintable(QString::number(setting.at4mA)));
    // For example, 999.96 comes back as 1000.0 (0.04 off) and 655.349 as 655.3 (0.049 off), both
    // within 0.05.
    QVERIFY2(std::abs(setting.at20mA - at20mA) <= 0.05, qPrintable(QString::number(setting.at20mA)));
}

// Runs without widgets: the encoding needs only a core application.
QTEST_GUILESS_MAIN(tst_AnalogOutput)
#include "tst_analogoutput.moc"
