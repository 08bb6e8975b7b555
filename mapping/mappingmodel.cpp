#include "mapping/mappingmodel.h"

#include "modbus/modbus.h"

#include <QDebug>

#include <boost/numeric/ublas/lu.hpp>

#include <algorithm>
#include <cmath>
#include <exception>

namespace ublas = boost::numeric::ublas;

namespace {

// Start value of C for every fit, in °C: with C held, a and B follow from a linear least-squares
// problem, which gives the Gauss-Newton steps a start near the data.
constexpr double startC = 120.0;
// A fixed number of steps and no convergence test: a fit takes the same time whatever the data,
// and one that has not settled still ends with its last step.
constexpr int gaussNewtonSteps = 10;

// The normal system N = M^T M, r = M^T b in one pass over the rows of M, for the two column
// counts the fit uses. Each element is summed over the rows in order, as uBLAS's
// prod(trans(M), M) sums it, only without reading M once per element of N: the fit passes every
// recorded point eleven times, and this pass is most of its time. Spelt out per column count so
// that the sums stay in registers.
void formNormalSystem2(const UblasMatrix &M, const UblasVector &b, UblasMatrix &N, UblasVector &r)
{
    double n00 = 0, n10 = 0, n11 = 0, r0 = 0, r1 = 0;
    const double *row = M.data().begin();
    const double *rhs = b.data().begin();
    for (std::size_t k = 0, rows = M.size1(); k < rows; ++k, row += 2) {
        const double m0 = row[0];
        const double m1 = row[1];
        n00 += m0 * m0;
        n10 += m1 * m0;
        n11 += m1 * m1;
        r0 += m0 * rhs[k];
        r1 += m1 * rhs[k];
    }
    N(0, 0) = n00;
    N(0, 1) = N(1, 0) = n10;
    N(1, 1) = n11;
    r(0) = r0;
    r(1) = r1;
}

void formNormalSystem3(const UblasMatrix &M, const UblasVector &b, UblasMatrix &N, UblasVector &r)
{
    double n00 = 0, n10 = 0, n11 = 0, n20 = 0, n21 = 0, n22 = 0, r0 = 0, r1 = 0, r2 = 0;
    const double *row = M.data().begin();
    const double *rhs = b.data().begin();
    for (std::size_t k = 0, rows = M.size1(); k < rows; ++k, row += 3) {
        const double m0 = row[0];
        const double m1 = row[1];
        const double m2 = row[2];
        n00 += m0 * m0;
        n10 += m1 * m0;
        n11 += m1 * m1;
        n20 += m2 * m0;
        n21 += m2 * m1;
        n22 += m2 * m2;
        r0 += m0 * rhs[k];
        r1 += m1 * rhs[k];
        r2 += m2 * rhs[k];
    }
    N(0, 0) = n00;
    N(0, 1) = N(1, 0) = n10;
    N(1, 1) = n11;
    N(0, 2) = N(2, 0) = n20;
    N(1, 2) = N(2, 1) = n21;
    N(2, 2) = n22;
    r(0) = r0;
    r(1) = r1;
    r(2) = r2;
}

void formNormalSystem(const UblasMatrix &M, const UblasVector &b, UblasMatrix &N, UblasVector &r)
{
    switch (M.size2()) {
    case 2:
        formNormalSystem2(M, b, N, r);
        break;
    case 3:
        formNormalSystem3(M, b, N, r);
        break;
    default:
        N = ublas::prod(ublas::trans(M), M);
        r = ublas::prod(ublas::trans(M), b);
        break;
    }
}

// How many different finite temperatures there are, counted up to 3.
int distinctTemperatures(const double *T, int n)
{
    double seen[2];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const double t = T[i];
        if (!std::isfinite(t) || std::find(seen, seen + count, t) != seen + count)
            continue;
        if (count == 2)
            return 3;
        seen[count++] = t;
    }
    return count;
}

} // namespace

void MappingParameters::resetResults()
{
    A = B = C = none;
    k = alpha = 1.0;
    relFitError = none;
}

bool solvePinv(const UblasMatrix &M, const UblasVector &b, UblasVector &x)
{
    if (b.size() != M.size1()) {
        qWarning() << "solvePinv:" << M.size1() << "rows but" << b.size() << "values";
        return false;
    }

    const std::size_t columns = M.size2();
    UblasMatrix N(columns, columns);
    UblasVector r(columns);
    formNormalSystem(M, b, N, r);

    // The only exceptions the application handles are uBLAS's: its checks multiply each result
    // back and throw when it does not reproduce what was factorised or solved, within the square
    // root of the machine epsilon. That is what rejects an ill-conditioned system.
    ublas::permutation_matrix<std::size_t> pivots(columns);
    std::size_t singularRow = 0;
    try {
        singularRow = ublas::lu_factorize(N, pivots);
    } catch (const std::exception &) {
        // Only non-finite or wildly scaled entries make the factorisation fail its own check;
        // its factors are then no more usable than those of a singular matrix.
        singularRow = 1;
    }
    if (singularRow != 0) {
        qWarning("solvePinv: matrix is singular");
        return false;
    }

    try {
        ublas::lu_substitute(N, pivots, r);
    } catch (const std::exception &) {
        qWarning("solvePinv: backsubstitute failed");
        return false;
    }

    x.swap(r);
    return true;
}

bool estVCM(const QVector<double> &T, const QVector<double> &nu, double &A, double &B, double &C)
{
    const int n = std::min(T.size(), nu.size());
    const double *temperature = T.constData();
    const double *viscosity = nu.constData();

    // The fit works on ln nu = a + B / (T + C), so every point weighs the same in relative terms.
    UblasVector y(n);
    double *lnNu = y.data().begin();
    for (int i = 0; i < n; ++i)
        lnNu[i] = std::log(viscosity[i]);

    // The parameters live in locals while the loops run (the out-parameters could alias the
    // matrices as far as the compiler knows) and go out after every step.
    double c = startC;
    C = c;
    // Three parameters need three temperatures. With fewer the normal matrix is singular only in
    // exact arithmetic: rounding can leave a tiny pivot that passes every check and turns into
    // parameters that describe no temperature dependence at all.
    if (distinctTemperatures(temperature, n) < 3) {
        qDebug("estVCM: failed to find start values");
        return false;
    }
    double a, b;
    {
        UblasMatrix M(n, 2);
        double *row = M.data().begin();
        for (int i = 0; i < n; ++i, row += 2) {
            row[0] = 1.0;
            row[1] = 1.0 / (temperature[i] + c);
        }
        UblasVector x;
        if (!solvePinv(M, y, x)) {
            qDebug("estVCM: failed to find start values");
            return false;
        }
        a = x(0);
        b = x(1);
        B = b;
        A = std::exp(a);
    }

    // Gauss-Newton on (a, B, C): the residuals of ln nu against the Jacobian of a + B / (T + C).
    UblasMatrix jacobian(n, 3);
    UblasVector residuals(n);
    UblasVector step;
    for (int iteration = 0; iteration < gaussNewtonSteps; ++iteration) {
        double *row = jacobian.data().begin();
        double *residual = residuals.data().begin();
        for (int i = 0; i < n; ++i, row += 3) {
            const double inverse = 1.0 / (temperature[i] + c);
            residual[i] = lnNu[i] - (a + b * inverse);
            row[0] = 1.0;
            row[1] = inverse;
            row[2] = -b * inverse * inverse;
        }
        if (!solvePinv(jacobian, residuals, step)) {
            qDebug() << "estVCM: failed at iteration" << iteration;
            return false;
        }
        a += step(0);
        b += step(1);
        c += step(2);
        A = std::exp(a);
        B = b;
        C = c;
    }
    return true;
}

double vogelViscosity(double A, double B, double C, double T)
{
    return A * std::exp(B / (T + C));
}

double mappedViscosity(double nu, double k, double alpha)
{
    return k * std::pow(nu, alpha);
}

double relativeFitError(const QVector<double> &T, const QVector<double> &nu, double A, double B,
                        double C)
{
    const int n = std::min(T.size(), nu.size());
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += std::abs(nu.at(i) - vogelViscosity(A, B, C, T.at(i))) / nu.at(i);
    return sum / n;
}

PowerLaw deriveMapping(const MappingParameters &p)
{
    const double nu1 = vogelViscosity(p.A, p.B, p.C, p.T1);
    const double nu2 = vogelViscosity(p.A, p.B, p.C, p.T2);
    if (p.T1 == p.T2)
        return {p.nuRef1 / nu1, 1.0};

    // ln nuRef = ln k + alpha * ln nu through both points.
    const double lnNu1 = std::log(nu1);
    const double lnNu2 = std::log(nu2);
    const double alpha = std::log(p.nuRef1 / p.nuRef2) / std::log(nu1 / nu2);
    const double k = std::exp((lnNu1 * std::log(p.nuRef2) - lnNu2 * std::log(p.nuRef1))
                              / (lnNu1 - lnNu2));
    return {k, alpha};
}

QString referenceInputProblem(double T1, double T2, double nuRef1, double nuRef2)
{
    // One point is a temperature with its viscosity given twice; two points differ in both.
    if ((T1 == T2) != (nuRef1 == nuRef2))
        return QStringLiteral(
            "Invalid input. Enter 1 or 2 sets of reference temperatures / viscosites.");
    if (nuRef2 == 0.0 || nuRef1 == 0.0)
        return QStringLiteral("Invalid input. Viscosity must not be 0.");
    if ((T2 < T1 && nuRef2 < nuRef1) || (T1 < T2 && nuRef1 < nuRef2))
        return QStringLiteral("Invalid input. Viscosity must decrease with higher temperature.");
    return QString();
}

TemperatureRange plotRange(TemperatureRange selection, double T1, double T2)
{
    const double hi = std::max({selection.max, selection.min, T1, T2});
    const double lo = std::min({selection.max, selection.min, T1, T2});
    const double margin = (hi - lo) * 0.02;
    return {lo - margin, hi + margin};
}

MappingCurves mappingCurves(const MappingParameters &p, TemperatureRange range)
{
    MappingCurves curves;
    curves.T.reserve(mappingCurvePoints);
    curves.nuFit.reserve(mappingCurvePoints);
    curves.nuCal.reserve(mappingCurvePoints);
    for (int i = 0; i < mappingCurvePoints; ++i) {
        const double T = range.min + i * (range.max - range.min) / mappingCurvePoints;
        const double nuFit = vogelViscosity(p.A, p.B, p.C, T);
        curves.T.append(T);
        curves.nuFit.append(nuFit);
        curves.nuCal.append(mappedViscosity(nuFit, p.k, p.alpha));
    }
    return curves;
}

RecordRange selectRecords(const QVector<QDateTime> &timestamps, const QDateTime &left,
                          const QDateTime &right)
{
    const auto first = timestamps.cbegin();
    const auto afterLeft = std::upper_bound(first, timestamps.cend(), left);
    const auto fromRight = std::lower_bound(first, timestamps.cend(), right);
    const int start = afterLeft == first ? 0 : int(afterLeft - first) - 1;
    const int end = fromRight == first ? 0 : int(fromRight - first) - 1;
    return {start, end};
}

QVector<uint16_t> mappingRegisterValues(const MappingParameters &p)
{
    QVector<uint16_t> values;
    values.reserve(mappingBlockSize);
    for (const double value : {p.k, p.alpha, p.A, p.B, p.C})
        values += Modbus::fromFloat(float(value));
    return values;
}

bool readBackMatches(const MappingParameters &written, const QVector<uint16_t> &readBack)
{
    if (readBack.size() != mappingBlockSize)
        return false;
    const auto stored = [&readBack](int index) { return Modbus::toFloat(readBack.mid(2 * index, 2)); };

    if (stored(0) != float(written.k) || stored(1) != float(written.alpha))
        return false;
    const double model[] = {written.A, written.B, written.C};
    for (int i = 0; i < 3; ++i) {
        if (!std::isnan(model[i]) && stored(2 + i) != float(model[i]))
            return false;
    }
    return true;
}
