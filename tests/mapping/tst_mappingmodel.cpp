// The mapping's numerical core: the least-squares solver with its failure on singular and
// ill-conditioned systems, the fit of the fluid model, the derived mapping and fit error, the plot
// curves, the record selection and the mapping registers with their read-back check.

#include "mapping/mappingmodel.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

Q_DECLARE_METATYPE(UblasMatrix)
Q_DECLARE_METATYPE(UblasVector)
Q_DECLARE_METATYPE(QVector<uint16_t>)
Q_DECLARE_METATYPE(MappingParameters)

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

UblasMatrix matrix(int rows, int columns, std::initializer_list<double> values)
{
    UblasMatrix m(rows, columns);
    std::copy(values.begin(), values.end(), m.data().begin());
    return m;
}

UblasVector vector(std::initializer_list<double> values)
{
    UblasVector v(values.size());
    std::copy(values.begin(), values.end(), v.data().begin());
    return v;
}

// The fluid of the fit tests: nu(T) = 1 cSt * exp(500 °C / (T + 100 °C)).
constexpr double fluidA = 1.0;
constexpr double fluidB = 500.0;
constexpr double fluidC = 100.0;

// 21 temperatures from 20 to 100 °C and the fluid's viscosities there.
void fluidPoints(QVector<double> &T, QVector<double> &nu)
{
    for (int i = 0; i <= 20; ++i) {
        T.append(20.0 + 4.0 * i);
        nu.append(vogelViscosity(fluidA, fluidB, fluidC, T.last()));
    }
}

bool closeTo(double actual, double expected, double relative)
{
    return std::abs(actual - expected) <= relative * std::abs(expected);
}

uint32_t bitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

QVector<uint16_t> registersOf(std::initializer_list<float> values)
{
    QVector<uint16_t> registers;
    for (const float value : values)
        registers << uint16_t(bitsOf(value) >> 16) << uint16_t(bitsOf(value) & 0xFFFF);
    return registers;
}

} // namespace

class tst_MappingModel : public QObject
{
    Q_OBJECT

private slots:
    void solvePinv_data();
    void solvePinv();
    void fitsTheModelBack();
    void fitFailsWithoutThreeTemperatures_data();
    void fitFailsWithoutThreeTemperatures();
    void deriveMapping_data();
    void deriveMapping();
    void relativeFitError();
    void plotRangeAndCurves();
    void selectRecords_data();
    void selectRecords();
    void mappingRegisters();
    void readBack_data();
    void readBack();
};

void tst_MappingModel::solvePinv_data()
{
    QTest::addColumn<UblasMatrix>("M");
    QTest::addColumn<UblasVector>("b");
    QTest::addColumn<QByteArray>("warning"); // empty: solved
    QTest::addColumn<UblasVector>("expected");

    QTest::newRow("line through exact points")
        << matrix(4, 2, {1, 0, 1, 1, 1, 2, 1, 3}) << vector({2, 5, 8, 11}) << QByteArray()
        << vector({2, 3});
    // Strang, Introduction to Linear Algebra, 4.3: the best line through (0, 6), (1, 0), (2, 0)
    // is 5 - 3t.
    QTest::newRow("best line through three points")
        << matrix(3, 2, {1, 0, 1, 1, 1, 2}) << vector({6, 0, 0}) << QByteArray() << vector({5, -3});
    QTest::newRow("three columns, square")
        << matrix(3, 3, {2, 0, 0, 0, 4, 0, 1, 0, 1}) << vector({2, 8, 4}) << QByteArray()
        << vector({1, 2, 3});

    QTest::newRow("equal columns are singular")
        << matrix(3, 2, {1, 1, 2, 2, 3, 3}) << vector({1, 2, 3})
        << QByteArray("solvePinv: matrix is singular") << UblasVector();
    QTest::newRow("no rows is singular")
        << UblasMatrix(0, 3) << UblasVector(0) << QByteArray("solvePinv: matrix is singular")
        << UblasVector();
    // M^T M = [[1.21, 1.21], [1.21, 1.21 + 1e-12]], condition about 5e12: the solution near
    // (-1e12, 1e12) reproduces the right-hand side only to about 1e-4, far outside the checks'
    // tolerance of 1.5e-8. RelWithDebInfo defines NDEBUG, which would have switched them off.
    QTest::newRow("ill-conditioned normal system")
        << matrix(2, 2, {1.1, 1.1, 0, 1e-6}) << vector({1, 1e6})
        << QByteArray("solvePinv: backsubstitute failed") << UblasVector();
    QTest::newRow("right-hand side of another length")
        << matrix(3, 2, {1, 0, 1, 1, 1, 2}) << vector({6, 0})
        << QByteArray("solvePinv: 3 rows but 2 values") << UblasVector();
}

void tst_MappingModel::solvePinv()
{
    QFETCH(UblasMatrix, M);
    QFETCH(UblasVector, b);
    QFETCH(QByteArray, warning);
    QFETCH(UblasVector, expected);

    const UblasMatrix original = M;
    UblasVector x = vector({42, 43, 44, 45});
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, warning.constData());

    const bool solved = ::solvePinv(M, b, x);

    QCOMPARE(solved, warning.isEmpty());
    if (solved) {
        QCOMPARE(x.size(), M.size2());
        for (std::size_t i = 0; i < x.size(); ++i)
            QVERIFY2(std::abs(x(i) - expected(i)) < 1e-12, qPrintable(QString::number(x(i))));
    } else {
        QCOMPARE(x.size(), std::size_t(4));
        QCOMPARE(x(0), 42.0); // untouched
        QCOMPARE(x(3), 45.0);
    }
    QVERIFY(std::equal(M.data().begin(), M.data().end(), original.data().begin()));
}

void tst_MappingModel::fitsTheModelBack()
{
    QVector<double> T, nu;
    fluidPoints(T, nu);

    double A = notANumber, B = notANumber, C = notANumber;
    QVERIFY(estVCM(T, nu, A, B, C));
    QVERIFY2(closeTo(A, fluidA, 1e-9), qPrintable(QString::number(A, 'g', 17)));
    QVERIFY2(closeTo(B, fluidB, 1e-9), qPrintable(QString::number(B, 'g', 17)));
    QVERIFY2(closeTo(C, fluidC, 1e-9), qPrintable(QString::number(C, 'g', 17)));
    QVERIFY(::relativeFitError(T, nu, A, B, C) < 1e-12);

    // Points are taken in pairs: an extra viscosity is not read.
    nu.append(-1.0);
    QVERIFY(estVCM(T, nu, A, B, C));
    QVERIFY(closeTo(C, fluidC, 1e-9));
}

void tst_MappingModel::fitFailsWithoutThreeTemperatures_data()
{
    // In exact arithmetic each of these normal matrices is singular; in floating point rounding
    // leaves a tiny pivot that passes every check of the solver, and the fit would end with
    // parameters that describe no temperature dependence.
    QTest::addColumn<QVector<double>>("T");
    QTest::newRow("all at 50 °C") << QVector<double>(21, 50.0);
    QTest::newRow("all at 40 °C") << QVector<double>(21, 40.0);
    QTest::newRow("two temperatures") << QVector<double>{40, 40, 40, 60, 60, 60};
    QTest::newRow("third one unknown") << QVector<double>{40, 60, notANumber, 60};
    QTest::newRow("no points") << QVector<double>();
}

void tst_MappingModel::fitFailsWithoutThreeTemperatures()
{
    QFETCH(QVector<double>, T);
    QVector<double> nu;
    for (const double t : T)
        nu.append(vogelViscosity(fluidA, fluidB, fluidC, t));

    double A = 7.0, B = 8.0, C = 9.0;
    QTest::ignoreMessage(QtDebugMsg, "estVCM: failed to find start values");
    QVERIFY(!estVCM(T, nu, A, B, C));
    // C holds its start value, A and B what they held before.
    QCOMPARE(A, 7.0);
    QCOMPARE(B, 8.0);
    QCOMPARE(C, 120.0);
}

void tst_MappingModel::deriveMapping_data()
{
    QTest::addColumn<double>("T1");
    QTest::addColumn<double>("nuRef1");
    QTest::addColumn<double>("T2");
    QTest::addColumn<double>("nuRef2");
    QTest::addColumn<double>("k");
    QTest::addColumn<double>("alpha");

    const auto model = [](double T) { return vogelViscosity(fluidA, fluidB, fluidC, T); };
    QTest::newRow("one point: a factor") << 40.0 << 30.0 << 40.0 << 30.0 << 30.0 / model(40) << 1.0;
    QTest::newRow("two points on the model: identity")
        << 40.0 << model(40) << 100.0 << model(100) << 1.0 << 1.0;
    // References made with k = 2, alpha = 0.8 from the model's values.
    QTest::newRow("two points off the model")
        << 30.0 << 2.0 * std::pow(model(30), 0.8) << 90.0 << 2.0 * std::pow(model(90), 0.8) << 2.0
        << 0.8;
    QTest::newRow("points given the other way round")
        << 90.0 << 2.0 * std::pow(model(90), 0.8) << 30.0 << 2.0 * std::pow(model(30), 0.8) << 2.0
        << 0.8;
}

void tst_MappingModel::deriveMapping()
{
    MappingParameters p;
    QFETCH(double, T1);
    QFETCH(double, nuRef1);
    QFETCH(double, T2);
    QFETCH(double, nuRef2);
    QFETCH(double, k);
    QFETCH(double, alpha);
    p.T1 = T1;
    p.T2 = T2;
    p.nuRef1 = nuRef1;
    p.nuRef2 = nuRef2;
    p.A = fluidA;
    p.B = fluidB;
    p.C = fluidC;

    const PowerLaw mapping = ::deriveMapping(p);
    QVERIFY2(closeTo(mapping.k, k, 1e-12), qPrintable(QString::number(mapping.k, 'g', 17)));
    QVERIFY2(closeTo(mapping.alpha, alpha, 1e-12), qPrintable(QString::number(mapping.alpha, 'g', 17)));
    if (T1 == T2)
        QCOMPARE(mapping.alpha, 1.0); // exactly
}

void tst_MappingModel::relativeFitError()
{
    const double at20 = vogelViscosity(fluidA, fluidB, fluidC, 20);
    const double at60 = vogelViscosity(fluidA, fluidB, fluidC, 60);
    // 10 % above and below the model: 0.1 / 1.1 and 0.1 / 0.9 relative to the measured values.
    const double error = ::relativeFitError({20, 60}, {1.1 * at20, 0.9 * at60}, fluidA, fluidB, fluidC);
    QVERIFY(closeTo(error, (0.1 / 1.1 + 0.1 / 0.9) / 2, 1e-12));
}

void tst_MappingModel::plotRangeAndCurves()
{
    // The references widen the selection's range, then 2 % of 20..110 go on either side.
    const TemperatureRange range = plotRange({30.0, 80.0}, 110.0, 20.0);
    QCOMPARE(range.min, 20.0 - 1.8);
    QCOMPARE(range.max, 110.0 + 1.8);
    QCOMPARE(plotRange({30.0, 80.0}, 40.0, 40.0).min, 30.0 - 1.0);

    MappingParameters p;
    p.A = fluidA;
    p.B = fluidB;
    p.C = fluidC;
    p.k = 2.0;
    p.alpha = 0.5;
    const MappingCurves curves = mappingCurves(p, {0.0, 100.0});
    QCOMPARE(curves.T.size(), 500);
    QCOMPARE(curves.T.first(), 0.0);
    QCOMPARE(curves.T.last(), 99.8); // one step short of the end
    QCOMPARE(curves.nuFit.at(250), vogelViscosity(fluidA, fluidB, fluidC, 50.0));
    QCOMPARE(curves.nuCal.at(250), 2.0 * std::sqrt(curves.nuFit.at(250)));
}

void tst_MappingModel::selectRecords_data()
{
    QTest::addColumn<int>("left"); // seconds after the first of five records one second apart
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");

    QTest::newRow("inside: from the record before left") << 1 << 4 << 1 << 2;
    QTest::newRow("left before the first record starts at 0") << -10 << 2 << 0 << 1;
    QTest::newRow("right after the last record leaves the last out") << 2 << 99 << 2 << 2;
    QTest::newRow("the whole store but its last record") << -10 << 99 << 0 << 4;
    QTest::newRow("between two adjacent records: nothing") << 2 << 3 << 2 << 0;
    QTest::newRow("before every record: nothing") << -10 << -5 << 0 << 0;
}

void tst_MappingModel::selectRecords()
{
    QFETCH(int, left);
    QFETCH(int, right);
    QFETCH(int, start);
    QFETCH(int, count);

    // left lies 0.5 s after and right 0.2 s before the second given, both between records.
    const QDateTime first(QDate(2025, 3, 1), QTime(12, 0));
    QVector<QDateTime> timestamps;
    for (int i = 0; i < 5; ++i)
        timestamps.append(first.addSecs(i));

    const RecordRange records = ::selectRecords(timestamps, first.addMSecs(left * 1000 + 500),
                                                first.addMSecs(right * 1000 - 200));
    QCOMPARE(records.count(), count);
    if (count > 0)
        QCOMPARE(records.start, start);

    // On a record: left takes it, right does not.
    const RecordRange exact = ::selectRecords(timestamps, first.addSecs(1), first.addSecs(3));
    QCOMPARE(exact.start, 1);
    QCOMPARE(exact.end, 2);
}

void tst_MappingModel::mappingRegisters()
{
    MappingParameters p;
    p.k = 1.0;
    p.alpha = 0.5;
    p.A = notANumber;
    p.B = -2.0;
    p.C = 100.0;
    // IEEE 754 single precision: 1.0 = 0x3F800000, 0.5 = 0x3F000000, quiet NaN 0x7FC00000,
    // -2.0 = 0xC0000000, 100.0 = 0x42C80000.
    const QVector<uint16_t> expected{0x3F80, 0, 0x3F00, 0, 0x7FC0, 0, 0xC000, 0, 0x42C8, 0};
    QCOMPARE(mappingRegisterValues(p), expected);
}

void tst_MappingModel::readBack_data()
{
    QTest::addColumn<MappingParameters>("written");
    QTest::addColumn<QVector<uint16_t>>("readBack");
    QTest::addColumn<bool>("matches");

    MappingParameters fitted;
    fitted.A = 0.0921;
    fitted.B = 838.77;
    fitted.C = 95.0;
    fitted.k = 1.1;
    fitted.alpha = 0.97;
    const QVector<uint16_t> stored = mappingRegisterValues(fitted);

    QTest::newRow("equal") << fitted << stored << true;
    QVector<uint16_t> lastBitOfA = stored;
    lastBitOfA[5] ^= 1;
    QTest::newRow("A differs in its last bit") << fitted << lastBitOfA << false;
    QVector<uint16_t> otherAlpha = stored;
    otherAlpha[2] ^= 0x0100;
    QTest::newRow("alpha differs") << fitted << otherAlpha << false;
    QTest::newRow("too short") << fitted << stored.mid(0, 8) << false;

    MappingParameters reset;
    reset.resetResults();
    QTest::newRow("no model here: whatever A, B and C are stored")
        << reset << registersOf({1.0f, 1.0f, 5.0f, 0.0f, -3.0f}) << true;
    QTest::newRow("no model here, k differs")
        << reset << registersOf({1.5f, 1.0f, 5.0f, 0.0f, -3.0f}) << false;

    MappingParameters nanK = fitted;
    nanK.k = notANumber;
    QTest::newRow("NaN in k never matches, even stored faithfully")
        << nanK << mappingRegisterValues(nanK) << false;
}

void tst_MappingModel::readBack()
{
    QFETCH(MappingParameters, written);
    QFETCH(QVector<uint16_t>, readBack);
    QFETCH(bool, matches);
    QCOMPARE(readBackMatches(written, readBack), matches);
}

QTEST_GUILESS_MAIN(tst_MappingModel)
#include "tst_mappingmodel.moc"
