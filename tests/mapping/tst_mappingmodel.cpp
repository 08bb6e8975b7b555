// The mapping's numerical core: the least-squares solver with its failure on singular and
// ill-conditioned systems, the fit of the fluid model against reference optima, the derived
// mapping and fit error, the check of a mapping before the sensor gets it, the plot curves, the
// record selection and the mapping registers with their read-back check.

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

bool closeTo(double actual, double expected, double relative)
{
    return std::abs(actual - expected) <= relative * std::abs(expected);
}

// A recorded stretch, made the same way as by docs/mapping-reference-optima.py: count
// temperatures evenly from first to last, the Vogel model's viscosity there times
// (1 + noise * (2u - 1)) with u from a 64-bit linear congruential generator.
void vogelSamples(double A, double B, double C, double first, double last, int count,
                  double noise, quint64 seed, QVector<double> &T, QVector<double> &nu)
{
    quint64 state = seed;
    for (int i = 0; i < count; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = double(state >> 11) * 0x1p-53;
        T.append(first + (last - first) * i / (count - 1));
        nu.append(A * std::exp(B / (T.last() + C)) * (1.0 + noise * (2.0 * u - 1.0)));
    }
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
    void fitsExactDataBack_data();
    void fitsExactDataBack();
    void referenceOptima_data();
    void referenceOptima();
    void fitFailsWithoutThreeTemperatures_data();
    void fitFailsWithoutThreeTemperatures();
    void leftOutNote();
    void mappingParameterProblem_data();
    void mappingParameterProblem();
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
    // M^T M = [[1.21, 1.21], [1.21, 1.21 + 1e-12]] has a condition of about 5e12, and solving it
    // reproduced the right-hand side only to about 1e-4; M itself (about 2e6) is no problem.
    QTest::newRow("ill-conditioned normal system, well-conditioned M")
        << matrix(2, 2, {1.1, 1.1, 0, 1e-6}) << vector({1, 1e6}) << QByteArray()
        << vector({1 / 1.1 - 1e12, 1e12});
    // A pivot of 3e-14 against 1 passes the rank test, but 1.1 * 3.3e13 in the back substitution
    // loses the 0.1 of the right-hand side: the product differs from it by far more than the
    // checks' tolerance of 1.5e-8. RelWithDebInfo defines NDEBUG, which would have switched them
    // off.
    QTest::newRow("back substitution fails the check")
        << matrix(2, 2, {1, 1.1, 0, 3e-14}) << vector({0.1, 1})
        << QByteArray("solvePinv: backsubstitute failed") << UblasVector();
    QTest::newRow("fewer rows than columns")
        << matrix(1, 2, {1, 2}) << vector({1}) << QByteArray("solvePinv: matrix is singular")
        << UblasVector();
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
        for (std::size_t i = 0; i < x.size(); ++i) {
            QVERIFY2(std::abs(x(i) - expected(i)) < 1e-12 + 1e-9 * std::abs(expected(i)),
                     qPrintable(QString::number(x(i), 'g', 17)));
        }
    } else {
        QCOMPARE(x.size(), std::size_t(4));
        QCOMPARE(x(0), 42.0); // untouched
        QCOMPARE(x(3), 45.0);
    }
    QVERIFY(std::equal(M.data().begin(), M.data().end(), original.data().begin()));
}

void tst_MappingModel::fitsExactDataBack_data()
{
    QTest::addColumn<double>("A");
    QTest::addColumn<double>("B");
    QTest::addColumn<double>("C");
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("last");

    QTest::newRow("C = 100 °C, 20 to 100 °C") << fluidA << fluidB << fluidC << 20.0 << 100.0;
    // Far from the start value of 120 °C: ten undamped steps used to end at C = -36 or 1e9.
    QTest::newRow("C = 40 °C, 20 to 80 °C") << 0.05 << 600.0 << 40.0 << 20.0 << 80.0;
    QTest::newRow("C = 0 °C, 20 to 80 °C") << 0.05 << 600.0 << 0.0 << 20.0 << 80.0;
    QTest::newRow("C = -10 °C, 20 to 80 °C") << 0.2 << 300.0 << -10.0 << 20.0 << 80.0;
}

void tst_MappingModel::fitsExactDataBack()
{
    QFETCH(double, A);
    QFETCH(double, B);
    QFETCH(double, C);
    QFETCH(double, first);
    QFETCH(double, last);
    QVector<double> T, nu;
    vogelSamples(A, B, C, first, last, 21, 0.0, 0, T, nu);

    double fittedA = notANumber, fittedB = notANumber, fittedC = notANumber;
    QVERIFY(estVCM(T, nu, fittedA, fittedB, fittedC));
    QVERIFY2(closeTo(fittedA, A, 1e-8), qPrintable(QString::number(fittedA, 'g', 17)));
    QVERIFY2(closeTo(fittedB, B, 1e-8), qPrintable(QString::number(fittedB, 'g', 17)));
    QVERIFY2(std::abs(fittedC - C) < 1e-6, qPrintable(QString::number(fittedC, 'g', 17)));
    QVERIFY(fitVogel(T, nu).relFitError < 1e-12);

    // Points are taken in pairs: an extra viscosity is not read.
    nu.append(-1.0);
    const VogelFit extra = fitVogel(T, nu);
    QVERIFY(extra.ok);
    QCOMPARE(extra.leftOut, 0);
}

void tst_MappingModel::referenceOptima_data()
{
    // Selections made by vogelSamples from a liquid (A, B, C), with the sum of squares of
    // ln nu - ln model at the optimum that SciPy 1.10's least_squares found for the same
    // samples, started as the fit starts (C = 120 °C, a and B linear), methods "lm" and "trf"
    // with all tolerances 1e-15, the lower of the two: docs/mapping-reference-optima.py.
    // Where that optimum is of no use (C running off without end), the fit must fail and say
    // why instead.
    QTest::addColumn<double>("A");
    QTest::addColumn<double>("B");
    QTest::addColumn<double>("C");
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("last");
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("noise");
    QTest::addColumn<int>("seed");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<double>("sumOfSquares"); // the reference optimum when the fit succeeds
    QTest::addColumn<QString>("problem");     // what a failed fit tells

    const double water[] = {0.0294, 507.9, 123.85};
    const double oil[] = {0.0921, 838.77, 95.0}; // ISO VG46: 46 cSt at 40 °C, 6.8 at 100 °C
    const double glycerol[] = {0.01432, 1345.2, 99.24};
    const auto row = [](const char *name, const double fluid[3], double first, double last,
                        int count, double noise, int seed, bool damaged, double sumOfSquares,
                        const QString &problem = QString()) {
        QTest::newRow(name) << fluid[0] << fluid[1] << fluid[2] << first << last << count
                            << noise << seed << damaged << sumOfSquares << problem;
    };

    row("water, 80 to 20 °C, 0.2 %", water, 80, 20, 200, 0.002, 1, false, 0.0002364049605162717);
    row("ISO VG46 oil, 100 to 20 °C, 0.5 %", oil, 100, 20, 200, 0.005, 2, false,
        0.0017421338769779951);
    row("glycerol, 95 to 25 °C, 1 %", glycerol, 95, 25, 200, 0.01, 3, false,
        0.0057781314182987868);
    row("oil, a span of 20 °C", oil, 50, 30, 200, 0.002, 4, false, 0.00027984605522222885);
    row("oil, a span of 15 °C", oil, 50, 35, 200, 0.002, 5, false, 0.00027749137759239191);
    row("oil, a span of 10 °C", oil, 50, 40, 200, 0.002, 6, false, 0.00025127266250869258);
    // The optimum lies at C = 5.6 °C, far from the liquid's, but it is the optimum.
    row("water, a span of 10 °C, 1 %", water, 70, 60, 200, 0.01, 12, false,
        0.006587872694543727);
    // One NaN, a zero and a negative viscosity, a NaN and an infinite temperature: left out.
    row("water with five unusable samples", water, 80, 20, 200, 0.002, 9, true,
        0.00026493171764424621);

    // Far from the start value of C: ten undamped steps used to diverge here.
    const double lowC40[] = {0.05, 600.0, 40.0};
    const double lowC10[] = {0.05, 600.0, 10.0};
    row("C = 40 °C, 80 to 20 °C", lowC40, 80, 20, 200, 0.001, 7, false, 6.4878492638862373e-05);
    row("C = 10 °C, 80 to 20 °C", lowC10, 80, 20, 200, 0.001, 8, false, 6.4654933152518725e-05);

    // 20 samples over 10 °C with 1 % noise hold no curvature: SciPy stopped at C = 19834 °C and
    // B = 5.6e6, on the way to infinity.
    row("water, 10 °C, 20 samples, 1 %", water, 70, 60, 20, 0.01, 103, false, notANumber,
        QStringLiteral("The selection spans only 10.0 °C; select a wider temperature range."));
    // Falling but concave in T: only a pole above the samples describes that, and SciPy ran off
    // to C = 387396 °C.
    const double poleAbove[] = {0.05, 600.0, -120.0};
    row("pole above the samples", poleAbove, 80, 20, 200, 0.001, 10, false, notANumber,
        QStringLiteral("The data do not follow the viscosity model; check the selection for "
                       "jumps or outliers."));
}

void tst_MappingModel::referenceOptima()
{
    QFETCH(double, A);
    QFETCH(double, B);
    QFETCH(double, C);
    QFETCH(double, first);
    QFETCH(double, last);
    QFETCH(int, count);
    QFETCH(double, noise);
    QFETCH(int, seed);
    QFETCH(bool, damaged);
    QFETCH(double, sumOfSquares);
    QFETCH(QString, problem);

    QVector<double> T, nu;
    vogelSamples(A, B, C, first, last, count, noise, quint64(seed), T, nu);
    if (damaged) {
        nu[10] = notANumber;
        nu[50] = 0.0;
        nu[90] = -1.0;
        T[130] = notANumber;
        T[170] = std::numeric_limits<double>::infinity();
    }
    if (!problem.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^fitVogel: no fit")));

    const VogelFit fit = fitVogel(T, nu);

    QCOMPARE(fit.leftOut, damaged ? 5 : 0);
    QCOMPARE(fit.used, count - fit.leftOut);
    if (!problem.isEmpty()) {
        QVERIFY(!fit.ok);
        QCOMPARE(fit.problem, problem);
        QVERIFY(std::isnan(fit.A) && std::isnan(fit.B) && std::isnan(fit.C));
        return;
    }
    QVERIFY2(fit.ok, qPrintable(fit.problem));
    QVERIFY2(closeTo(fit.sumOfSquares, sumOfSquares, 1e-6),
             qPrintable(QString::number(fit.sumOfSquares, 'g', 17)));
    QVERIFY(std::isfinite(fit.A) && std::isfinite(fit.B) && std::isfinite(fit.C));
    QVERIFY(std::isfinite(fit.relFitError));
    for (int i = 0; i < T.size(); ++i) {
        if (usableSample(T.at(i), nu.at(i)))
            QVERIFY2(T.at(i) + fit.C > 0, "a pole among the samples");
    }
    QCOMPARE(fit.problem, QString());
}

void tst_MappingModel::fitFailsWithoutThreeTemperatures_data()
{
    // Three parameters need three temperatures. Solved on, rounding would leave a tiny pivot
    // that passes every check of the solver, and the fit would end with parameters that describe
    // no temperature dependence.
    QTest::addColumn<QVector<double>>("T");
    QTest::addColumn<QString>("problem");
    const QString fewer = QStringLiteral("The selection holds fewer than three different "
                                         "temperatures; select a stretch in which the "
                                         "temperature changes.");
    QTest::newRow("all at 50 °C") << QVector<double>(21, 50.0) << fewer;
    QTest::newRow("two temperatures") << QVector<double>{40, 40, 40, 60, 60, 60} << fewer;
    QTest::newRow("third one unknown") << QVector<double>{40, 60, notANumber, 60} << fewer;
    QTest::newRow("no points") << QVector<double>()
                               << QStringLiteral("The selection holds no usable sample: each one "
                                                 "lacks a value or has a viscosity of 0 or less.");
}

void tst_MappingModel::fitFailsWithoutThreeTemperatures()
{
    QFETCH(QVector<double>, T);
    QFETCH(QString, problem);
    QVector<double> nu;
    for (const double t : T)
        nu.append(vogelViscosity(fluidA, fluidB, fluidC, t));

    // A failed fit writes nothing: its parameters would be no model.
    double A = 7.0, B = 8.0, C = 9.0;
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("estVCM: ") + problem));
    QVERIFY(!estVCM(T, nu, A, B, C));
    QCOMPARE(A, 7.0);
    QCOMPARE(B, 8.0);
    QCOMPARE(C, 9.0);
}

void tst_MappingModel::leftOutNote()
{
    VogelFit fit;
    fit.used = 195;
    QCOMPARE(::leftOutNote(fit), QString());
    fit.leftOut = 5;
    QCOMPARE(::leftOutNote(fit), QStringLiteral("5 of 200 samples were left out of the fit: no "
                                                "value, or a viscosity of 0 or less."));
}

void tst_MappingModel::mappingParameterProblem_data()
{
    QTest::addColumn<double>("k");
    QTest::addColumn<double>("alpha");
    QTest::addColumn<QString>("problem"); // empty: the sensor may have it

    const QString kRange = QStringLiteral(" is not usable: it must be a positive number from "
                                          "1.18e-38 to 3.4e+38.");
    const QString alphaRange = QStringLiteral(" is not plausible: it must lie between 0.1 and 10.");
    const double infinity = std::numeric_limits<double>::infinity();
    QTest::newRow("identity") << 1.0 << 1.0 << QString();
    QTest::newRow("a fitted mapping") << 1.7 << 0.93 << QString();
    QTest::newRow("alpha at its limits") << 2.0 << 0.1 << QString();
    QTest::newRow("alpha at its upper limit") << 1e-20 << 10.0 << QString();
    QTest::newRow("k NaN") << notANumber << 1.0 << QStringLiteral("The mapping factor k = nan") + kRange;
    QTest::newRow("k infinite") << infinity << 1.0 << QStringLiteral("The mapping factor k = inf") + kRange;
    QTest::newRow("k 0") << 0.0 << 1.0 << QStringLiteral("The mapping factor k = 0") + kRange;
    QTest::newRow("k negative") << -1.5 << 1.0 << QStringLiteral("The mapping factor k = -1.5") + kRange;
    // Single precision ends at 3.4e38: the sensor would hold infinity.
    QTest::newRow("k 1e300") << 1e300 << 1.0 << QStringLiteral("The mapping factor k = 1e+300") + kRange;
    QTest::newRow("k below single precision") << 1e-40 << 1.0
                                              << QStringLiteral("The mapping factor k = 1e-40") + kRange;
    QTest::newRow("alpha NaN") << 1.0 << notANumber
                               << QStringLiteral("The mapping exponent α = nan") + alphaRange;
    QTest::newRow("alpha infinite") << 1.0 << infinity
                                    << QStringLiteral("The mapping exponent α = inf") + alphaRange;
    QTest::newRow("alpha -5") << 1.0 << -5.0 << QStringLiteral("The mapping exponent α = -5") + alphaRange;
    QTest::newRow("alpha 0") << 1.0 << 0.0 << QStringLiteral("The mapping exponent α = 0") + alphaRange;
    QTest::newRow("alpha just above 10") << 1.0 << 10.001
                                         << QStringLiteral("The mapping exponent α = 10.001") + alphaRange;
}

void tst_MappingModel::mappingParameterProblem()
{
    QFETCH(double, k);
    QFETCH(double, alpha);
    QFETCH(QString, problem);
    QCOMPARE(::mappingParameterProblem(k, alpha), problem);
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

    // Beyond single precision: infinity (0x7F800000, 0xFF800000), as the sensor would hold it.
    p.A = 1e217;
    p.B = -1e39;
    const QVector<uint16_t> beyond{0x3F80, 0, 0x3F00, 0, 0x7F80, 0, 0xFF80, 0, 0x42C8, 0};
    QCOMPARE(mappingRegisterValues(p), beyond);
    QVERIFY(readBackMatches(p, beyond));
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
