#include "mapping/mappingmodel.h"

#include "modbus/frames.h"

#include <QDebug>

#include <boost/numeric/ublas/lu.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace ublas = boost::numeric::ublas;

namespace {

// Start value of C for every fit, in °C: with C held, a and B follow from a linear least-squares
// problem, which gives the iteration a start near the data of the liquids the sensor sees
// (water, oils, glycerol: C between about 90 and 125 °C).
constexpr double startC = 120.0;
// The cap on trial values of C, each one three passes over the samples. Good data converge in 4
// to 10; a fit still going after 100 chases an optimum the data do not pin down (C running off
// to infinity on a short span), and more trials would not change the answer.
constexpr int maxEvaluations = 100;
// Converged when a step moves C by less than this fraction of it, or lowers the sum of squares
// (or promises to) by less than sumTolerance of it: about what the rounding of the samples'
// logarithms allows.
constexpr double stepTolerance = 1e-10;
constexpr double sumTolerance = 1e-13;
// The result must be a stationary point: the cosine between the residuals and every column of
// the Jacobian at most this. A fit stopped by a pole or by the cap has a clear gradient left.
constexpr double gradientTolerance = 1e-6;
constexpr double roundingFloor = 1e3 * std::numeric_limits<double>::epsilon();
// Damping of the step in C: none (Gauss-Newton) while steps succeed; a refused step is tried
// again at half its length, then a tenth of that, and so on. Beyond the maximum no step of any
// length lowers the sum of squares, so the point is a minimum as far as doubles go.
constexpr double firstDamping = 1.0;
constexpr double maxDamping = 1e16;
// Where C is taken to run off: liquids have C of tens to a few hundred °C, and beyond this the
// model is a plain exponential in T over any selection, its curvature below the noise. A fit
// heading there has found no curvature in the data (a short span, mostly), and a = ln A heads
// for underflow. Steps beyond it are refused, so such a fit ends without a stationary point.
constexpr double maxC = 1e4;
// Narrower selections than this that still fail are told to widen the range.
constexpr double wideSpan = 30.0;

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

// The samples of a fit with their logarithms, and the fit's state at one value of C. a and B
// enter the model linearly, so for every C they follow from a linear least-squares problem;
// the fit moves C only and solves a and B afresh for each trial (variable projection). Moving
// all three by the linearised step instead crawls: a, B and C trade against each other along a
// narrow curved valley, and a damped step along it gains little per pass.
struct Samples
{
    std::vector<double> T, lnNu;
    double meanLnNu = 0.0;
    std::vector<double> u; // 1 / (T + C) of the last projection
};

// At one C: the optimal a and B, the sum of squares there, and the QR of the full Jacobian with
// rows (1, u, w), u = 1 / (T + C), w = -B u^2, with Q^T r.
struct Projection
{
    double a = 0, b = 0, c = 0;
    double sumOfSquares = 0;
    double meanU = 0, meanW = 0, meanR = 0;
    double uu = 0, uw = 0, ur = 0; // sums over the centred columns
    double R[3][3] = {};
    double qtr[3] = {};
};

// Solves a and B for c and sums what the QR needs: three passes over the samples. False when a
// value is not finite.
bool project(Samples &samples, double c, Projection &at)
{
    const std::size_t n = samples.T.size();
    const double count = double(n);
    const double *T = samples.T.data();
    const double *y = samples.lnNu.data();
    double *u = samples.u.data();

    double sumU = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        u[i] = 1.0 / (T[i] + c);
        sumU += u[i];
    }
    // a + B u against ln nu: the constant column's reflection is the subtraction of the means,
    // which leaves one centred column, so B is the ratio of two sums.
    const double meanU = sumU / count;
    const double meanY = samples.meanLnNu;
    double uu = 0.0, uy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double cu = u[i] - meanU;
        uu += cu * cu;
        uy += cu * (y[i] - meanY);
    }
    if (!(uu > 0.0))
        return false;
    const double b = uy / uu;
    const double a = meanY - b * meanU;
    const double meanW = -b * (meanU * meanU + uu / count);
    const double meanR = meanY - a - b * meanU;

    double squares = 0.0, uw = 0.0, ur = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double residual = y[i] - a - b * u[i];
        const double cu = u[i] - meanU;
        squares += residual * residual;
        uw += cu * (-b * u[i] * u[i] - meanW);
        ur += cu * (residual - meanR);
    }
    if (!std::isfinite(squares + uw + ur + a + b))
        return false;
    at.a = a;
    at.b = b;
    at.c = c;
    at.sumOfSquares = squares;
    at.meanU = meanU;
    at.meanW = meanW;
    at.meanR = meanR;
    at.uu = uu;
    at.uw = uw;
    at.ur = ur;
    return true;
}

// Completes the QR of the Jacobian at the last projection: J = Q R with Q's first column the
// constant one over root n (the centring), the others a modified Gram-Schmidt of the centred u
// and w, carried out together with the residuals. Gram-Schmidt on the columns with the
// right-hand side is as backward stable for least squares as Householder (Björck 1967) and
// reads the samples once here; nothing is squared, unlike M^T M. False when w is a multiple of
// u (R's last diagonal element 0).
bool triangulate(const Samples &samples, Projection &at)
{
    const std::size_t n = samples.T.size();
    const double *y = samples.lnNu.data();
    const double *u = samples.u.data();
    const double r11 = std::sqrt(at.uu);
    const double r12 = at.uw / r11;
    const double wAlongU = at.uw / at.uu;
    const double rAlongU = at.ur / at.uu;
    const double a = at.a, b = at.b;

    double ww = 0.0, wr = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double cu = u[i] - at.meanU;
        const double cw = (-b * u[i] * u[i] - at.meanW) - wAlongU * cu;
        const double cr = (y[i] - a - b * u[i] - at.meanR) - rAlongU * cu;
        ww += cw * cw;
        wr += cw * cr;
    }
    const double r22 = std::sqrt(ww);
    if (!(r22 > 0.0) || !std::isfinite(wr))
        return false;
    const double root = std::sqrt(double(n));
    at.R[0][0] = root;
    at.R[0][1] = root * at.meanU;
    at.R[0][2] = root * at.meanW;
    at.R[1][1] = r11;
    at.R[1][2] = r12;
    at.R[2][2] = r22;
    at.R[1][0] = at.R[2][0] = at.R[2][1] = 0.0;
    at.qtr[0] = root * at.meanR;
    at.qtr[1] = at.ur / r11;
    at.qtr[2] = wr / r22;
    return true;
}

// The damped step from the QR of the Jacobian: min |R delta - qtr|^2 + lambda (scale delta_C)^2,
// the least-squares problem [R; (0, 0, sqrt(lambda) scale)] delta ≈ [qtr; 0]. Only C is damped:
// a and B are solved afresh for whatever C the step reaches, so its C part is all that counts,
// and with scale the largest |R_CC| seen, lambda = 1 halves a Gauss-Newton step in C. False
// when the solver refuses the system.
bool dampedStep(const double R[3][3], const double qtr[3], double scale, double lambda,
                double &deltaC)
{
    UblasMatrix M(4, 3, 0.0);
    UblasVector rhs(4, 0.0);
    for (int i = 0; i < 3; ++i) {
        for (int j = i; j < 3; ++j)
            M(i, j) = R[i][j];
        rhs(i) = qtr[i];
    }
    M(3, 2) = std::sqrt(lambda) * scale;
    UblasVector delta;
    if (!solvePinv(M, rhs, delta))
        return false;
    deltaC = delta(2);
    return true;
}

// The single-precision number the sensor keeps for value. The language leaves converting a
// double beyond the float range undefined; the sensor's float of it is infinity, as IEEE 754
// rounds it, so that is spelt out here. A fit can reach such an A when B < 0.
float singlePrecision(double value)
{
    constexpr double largest = double(std::numeric_limits<float>::max());
    if (std::abs(value) > largest)
        return value > 0 ? std::numeric_limits<float>::infinity()
                         : -std::numeric_limits<float>::infinity();
    return float(value);
}

QString spanText(double span)
{
    return QString::number(span, 'f', 1);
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
    const std::size_t rows = M.size1();
    const std::size_t columns = M.size2();
    if (rows < columns || columns == 0) {
        qWarning("solvePinv: matrix is singular");
        return false;
    }

    // Householder QR in place: column j's reflection maps its part from row j down onto
    // -sign * norm * e_j and is applied to the columns right of it and to b.
    UblasMatrix A = M;
    UblasVector qtb = b;
    UblasVector v(rows);
    for (std::size_t j = 0; j < columns; ++j) {
        double norm = 0.0;
        for (std::size_t i = j; i < rows; ++i)
            norm = std::hypot(norm, A(i, j));
        if (norm == 0.0)
            continue; // a zero column: the diagonal stays 0 and counts as singular below
        const double alpha = A(j, j) > 0 ? -norm : norm;
        for (std::size_t i = j; i < rows; ++i)
            v(i) = A(i, j);
        v(j) -= alpha;
        double vv = 0.0;
        for (std::size_t i = j; i < rows; ++i)
            vv += v(i) * v(i);
        for (std::size_t k = j + 1; k < columns; ++k) {
            double dot = 0.0;
            for (std::size_t i = j; i < rows; ++i)
                dot += v(i) * A(i, k);
            const double factor = 2.0 * dot / vv;
            for (std::size_t i = j; i < rows; ++i)
                A(i, k) -= factor * v(i);
        }
        double dot = 0.0;
        for (std::size_t i = j; i < rows; ++i)
            dot += v(i) * qtb(i);
        const double factor = 2.0 * dot / vv;
        for (std::size_t i = j; i < rows; ++i)
            qtb(i) -= factor * v(i);
        A(j, j) = alpha;
        for (std::size_t i = j + 1; i < rows; ++i)
            A(i, j) = 0.0;
    }

    // Numerical rank: a diagonal element at rounding level of the largest one means a column
    // that the others make up. Solving on would only amplify rounding.
    UblasMatrix R(columns, columns, 0.0);
    double largest = 0.0;
    for (std::size_t i = 0; i < columns; ++i) {
        for (std::size_t j = i; j < columns; ++j)
            R(i, j) = A(i, j);
        largest = std::max(largest, std::abs(R(i, i)));
    }
    const double negligible = double(rows) * std::numeric_limits<double>::epsilon() * largest;
    for (std::size_t i = 0; i < columns; ++i) {
        if (!(std::abs(R(i, i)) > negligible)) {
            qWarning("solvePinv: matrix is singular");
            return false;
        }
    }

    // R with zeros below the diagonal is its own LU factorisation (L = I), so uBLAS's checked
    // substitution solves R x = Q^T b and multiplies the result back. Its checks throw; those are
    // the only exceptions the application handles.
    UblasVector solution(columns);
    for (std::size_t i = 0; i < columns; ++i)
        solution(i) = qtb(i);
    const ublas::permutation_matrix<std::size_t> noInterchanges(columns);
    try {
        ublas::lu_substitute(R, noInterchanges, solution);
    } catch (const ublas::internal_logic &) {
        qWarning("solvePinv: backsubstitute failed");
        return false;
    } catch (const ublas::singular &) {
        qWarning("solvePinv: backsubstitute failed");
        return false;
    }
    x.swap(solution);
    return true;
}

bool usableSample(double T, double nu)
{
    return std::isfinite(T) && std::isfinite(nu) && nu > 0.0;
}

VogelFit fitVogel(const QVector<double> &T, const QVector<double> &nu)
{
    VogelFit fit;
    const int pairs = std::min(T.size(), nu.size());

    // Only usable samples enter: one NaN or non-positive viscosity would make every sum NaN.
    std::vector<double> temperature, viscosity, lnNu;
    temperature.reserve(std::size_t(pairs));
    viscosity.reserve(std::size_t(pairs));
    lnNu.reserve(std::size_t(pairs));
    double coldest = std::numeric_limits<double>::infinity();
    double hottest = -coldest;
    for (int i = 0; i < pairs; ++i) {
        if (!usableSample(T.at(i), nu.at(i)))
            continue;
        temperature.push_back(T.at(i));
        viscosity.push_back(nu.at(i));
        lnNu.push_back(std::log(nu.at(i)));
        coldest = std::min(coldest, T.at(i));
        hottest = std::max(hottest, T.at(i));
    }
    const std::size_t n = temperature.size();
    fit.used = int(n);
    fit.leftOut = pairs - fit.used;
    fit.span = n > 0 ? hottest - coldest : 0.0;

    if (n == 0) {
        fit.problem = QStringLiteral(
            "The selection holds no usable sample: each one lacks a value or has a viscosity of 0 "
            "or less.");
        return fit;
    }
    // Three parameters need three temperatures; with fewer the problem has no unique answer.
    if (distinctTemperatures(temperature.data(), int(n)) < 3) {
        fit.problem = QStringLiteral(
            "The selection holds fewer than three different temperatures; select a stretch in "
            "which the temperature changes.");
        return fit;
    }
    // The pole T = -C must stay below every sample.
    if (coldest + startC <= 0.0) {
        fit.problem = QStringLiteral("The selection reaches %1 °C, below what the viscosity "
                                     "model can describe.")
                          .arg(spanText(coldest));
        return fit;
    }

    const auto narrowOr = [&fit](const QString &otherwise) {
        return fit.span < wideSpan
                   ? QStringLiteral("The selection spans only %1 °C; select a wider temperature "
                                    "range.")
                         .arg(spanText(fit.span))
                   : otherwise;
    };

    Samples samples;
    double sumLnNu = 0.0;
    for (const double y : lnNu)
        sumLnNu += y;
    samples.meanLnNu = sumLnNu / double(n);
    samples.T = std::move(temperature);
    samples.lnNu = std::move(lnNu);
    samples.u.resize(n);

    // Start: C at its start value, a and B solved for it.
    Projection current;
    bool converged = false;
    ++fit.evaluations;
    if (project(samples, startC, current) && triangulate(samples, current)) {
        double scale = 0.0;
        double lambda = 0.0;
        while (fit.evaluations < maxEvaluations) {
            // The linearised model promises at most qtr_C^2 less; when that is negligible, a
            // further pass could not change the answer.
            if (current.qtr[2] * current.qtr[2] <= sumTolerance * current.sumOfSquares) {
                converged = true;
                break;
            }
            scale = std::max(scale, std::abs(current.R[2][2]));
            // The C part of the damped linearised step is a descent step for the sum of squares
            // with a and B solved, since its gradient with respect to a and B is zero there.
            double deltaC = 0.0;
            bool refused = !dampedStep(current.R, current.qtr, scale, lambda, deltaC);
            const double trialC = current.c + deltaC;
            // The pole T = -C must stay below every sample.
            refused = refused || !(coldest + trialC > 0.0) || !(trialC <= maxC);
            Projection trial;
            if (!refused) {
                ++fit.evaluations;
                refused = !project(samples, trialC, trial)
                          || !(trial.sumOfSquares < current.sumOfSquares);
            }
            if (refused) {
                if (lambda >= maxDamping) {
                    // No step of any length helps: a minimum, if the gradient agrees below.
                    converged = true;
                    break;
                }
                lambda = lambda == 0.0 ? firstDamping : lambda * 10.0;
                continue;
            }

            const double previous = current.sumOfSquares;
            const double step = std::abs(deltaC);
            converged = step <= stepTolerance * std::abs(trialC)
                        || previous - trial.sumOfSquares <= sumTolerance * previous;
            current = trial;
            if (!triangulate(samples, current)) {
                // B = 0: viscosities that do not change with temperature leave C undetermined.
                converged = false;
                break;
            }
            lambda = lambda <= firstDamping ? 0.0 : lambda / 10.0;
            if (converged)
                break;
        }
        if (converged) {
            // Stationary: J^T r = R^T Q^T r, compared with |J_j| |r|. Data that the model
            // reproduces exactly leave residuals of rounding noise, whose direction means
            // nothing: the rounding of ln nu sets a floor.
            double lnNuSquares = 0.0;
            for (const double y : samples.lnNu)
                lnNuSquares += y * y;
            const double floor = roundingFloor * std::sqrt(lnNuSquares);
            const double residualNorm = std::sqrt(current.sumOfSquares);
            for (int j = 0; j < 3 && converged; ++j) {
                double gradient = 0.0, column = 0.0;
                for (int i = 0; i <= j; ++i) {
                    gradient += current.R[i][j] * current.qtr[i];
                    column = std::hypot(column, current.R[i][j]);
                }
                converged =
                    std::abs(gradient) <= column * (gradientTolerance * residualNorm + floor);
            }
        }
    }

    const double a = current.a, b = current.b, c = current.c;
    const double sumOfSquares = current.sumOfSquares;
    const double A = std::exp(a);
    if (!converged || !std::isfinite(A) || !std::isfinite(b) || !std::isfinite(c)
        || !(coldest + c > 0.0)) {
        qDebug() << "fitVogel: no fit after" << fit.evaluations << "trials, at A" << A << "B" << b
                 << "C" << c;
        fit.problem = narrowOr(QStringLiteral(
            "The data do not follow the viscosity model; check the selection for jumps or "
            "outliers."));
        return fit;
    }

    double error = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        error += std::abs(viscosity[i] - vogelViscosity(A, b, c, samples.T[i])) / viscosity[i];
    error /= double(n);
    if (!std::isfinite(error)) {
        fit.problem = narrowOr(QStringLiteral(
            "The data do not follow the viscosity model; check the selection for jumps or "
            "outliers."));
        return fit;
    }

    fit.ok = true;
    fit.A = A;
    fit.B = b;
    fit.C = c;
    fit.relFitError = error;
    fit.sumOfSquares = sumOfSquares;
    return fit;
}

bool estVCM(const QVector<double> &T, const QVector<double> &nu, double &A, double &B, double &C)
{
    const VogelFit fit = fitVogel(T, nu);
    if (!fit.ok) {
        qDebug("estVCM: %s", qUtf8Printable(fit.problem));
        return false;
    }
    A = fit.A;
    B = fit.B;
    C = fit.C;
    return true;
}

QString leftOutNote(const VogelFit &fit)
{
    if (fit.leftOut == 0)
        return QString();
    return QStringLiteral("%1 of %2 samples were left out of the fit: no value, or a viscosity "
                          "of 0 or less.")
        .arg(fit.leftOut)
        .arg(fit.leftOut + fit.used);
}

QString mappingParameterProblem(double k, double alpha)
{
    // The sensor stores both as single-precision numbers: a k outside their normal range would
    // arrive as 0 or infinity.
    if (!std::isfinite(k) || !(k > 0.0) || k < double(std::numeric_limits<float>::min())
        || k > double(std::numeric_limits<float>::max()))
        return QStringLiteral("The mapping factor k = %1 is not usable: it must be a positive "
                              "number from %2 to %3.")
            .arg(k, 0, 'g', 6)
            .arg(double(std::numeric_limits<float>::min()), 0, 'g', 3)
            .arg(double(std::numeric_limits<float>::max()), 0, 'g', 3);
    if (!(alpha >= mappingAlphaMin && alpha <= mappingAlphaMax))
        return QStringLiteral("The mapping exponent α = %1 is not plausible: it must lie between "
                              "%2 and %3.")
            .arg(alpha, 0, 'g', 6)
            .arg(mappingAlphaMin)
            .arg(mappingAlphaMax);
    return QString();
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
        values += ModbusFrames::fromFloat(singlePrecision(value));
    return values;
}

bool readBackMatches(const MappingParameters &written, const QVector<uint16_t> &readBack)
{
    if (readBack.size() != mappingBlockSize)
        return false;
    const auto stored = [&readBack](int index) { return ModbusFrames::toFloat(readBack.mid(2 * index, 2)); };

    if (stored(0) != singlePrecision(written.k) || stored(1) != singlePrecision(written.alpha))
        return false;
    const double model[] = {written.A, written.B, written.C};
    for (int i = 0; i < 3; ++i) {
        if (!std::isnan(model[i]) && stored(2 + i) != singlePrecision(model[i]))
            return false;
    }
    return true;
}
