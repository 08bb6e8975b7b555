#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <cstdint>
#include <limits>

// The solver counts on uBLAS checking its own triangular solves: that is what turns a system too
// ill-conditioned to solve into a failure (and a fit step into a more damped one) instead of a
// wrong answer. NDEBUG would switch the checks off silently, so the library defines them for
// itself and for everything that links it (mapping/CMakeLists.txt); a translation unit that sees
// uBLAS without them stops here.
#if !BOOST_UBLAS_TYPE_CHECK || !BOOST_UBLAS_CHECK_ENABLE
#error "uBLAS consistency checks are off: define BOOST_UBLAS_TYPE_CHECK=1 and BOOST_UBLAS_CHECK_ENABLE=1 (link tavo)"
#endif

// The viscosity mapping nu' = k * nu^alpha and the fluid model behind it,
// nu(T) = A * exp(B / (T + C)) (Vogel), with T in °C and nu in cSt. Plain computation: the
// Viscosity Mapping tab owns the values, reads its widgets once and passes them in here.

using UblasMatrix = boost::numeric::ublas::matrix<double>;
using UblasVector = boost::numeric::ublas::vector<double>;

// One mapping: the reference points it was made from, the fitted fluid model and the power law.
// The reference values have no default of their own: the tab starts them at its input boxes.
struct MappingParameters
{
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();

    double T1 = 0.0;     // °C
    double T2 = 0.0;     // °C
    double nuRef1 = 0.0; // cSt, reference viscosity at T1
    double nuRef2 = 0.0; // cSt, reference viscosity at T2
    // NaN while no model has been fitted.
    double A = none; // cSt
    double B = none; // °C
    double C = none; // °C
    // The identity mapping until a fit succeeds.
    double k = 1.0;
    double alpha = 1.0;
    // Mean of |nu - model| / nu over the fitted points, a fraction; NaN until a fit succeeds.
    double relFitError = none;

    // Back to no model and the identity mapping; the reference values stay.
    void resetResults();
};

// Least-squares solution of M x ≈ b by Householder QR: the normal equations would square the
// condition number, which is what made fits over short temperature spans fail. The triangular
// solve is uBLAS's, whose check multiplies the result back; a failed check means the system is
// too ill-conditioned to trust. False, with a warning in the log, when M has fewer rows than
// columns or a diagonal element of R is negligible against the largest ("matrix is singular"),
// or when the check fails ("backsubstitute failed"); x is then left alone. On success x has as
// many elements as M has columns.
bool solvePinv(const UblasMatrix &M, const UblasVector &b, UblasVector &x);

// Whether a recorded sample can enter the fit: both values finite and the viscosity above 0, as
// its logarithm is fitted. A sensor without a reading records NaN.
bool usableSample(double T, double nu);

// A fit of the Vogel model to recorded samples, with what the user needs to hear about it.
struct VogelFit
{
    bool ok = false;
    // Set only when ok: finite, with T + C > 0 over every sample used.
    double A = MappingParameters::none; // cSt
    double B = MappingParameters::none; // °C
    double C = MappingParameters::none; // °C
    double relFitError = MappingParameters::none; // over the samples used
    double sumOfSquares = MappingParameters::none; // of ln nu - ln model, over the samples used
    int used = 0;    // samples that entered the fit
    int leftOut = 0; // samples without a finite value or with nu <= 0
    double span = 0.0; // °C between the coldest and the hottest sample used
    int evaluations = 0; // values of C tried, refused ones included
    // Why the fit failed and what helps, for the user; empty when ok.
    QString problem;
};

// Fits ln nu = a + B / (T + C), A = exp(a), by least squares over the usable samples, taken in
// pairs up to the shorter vector. Start: C = 120 °C with a and B by linear least squares; then
// damped (Levenberg-Marquardt) steps in C, each from a QR of the three-column Jacobian, with a
// and B solved afresh for each C, until the step or the decrease of the sum of squares is
// negligible, within a fixed number of trials. A step that does not lower the sum of squares, or
// that would put the pole T = -C among the samples, is refused and the damping raised. The
// result counts only when it is a stationary point with finite parameters and fit error and no
// pole among the samples.
VogelFit fitVogel(const QVector<double> &T, const QVector<double> &nu);

// fitVogel for callers that need only the parameters: true and A, B, C written when the fit
// succeeds; false, with the reason in the debug log and A, B, C untouched, when it fails.
bool estVCM(const QVector<double> &T, const QVector<double> &nu, double &A, double &B, double &C);

// The note on a successful fit that left samples out, for the tab's message line; empty when
// every sample was used.
QString leftOutNote(const VogelFit &fit);

// Why the sensor must not be given this mapping, as the text the user sees; empty when it may.
// The sensor keeps k and alpha as single-precision numbers, so k must be positive and a normal
// single-precision number, and alpha must lie within mappingAlphaMin..mappingAlphaMax.
QString mappingParameterProblem(double k, double alpha);
// Both reference methods measure the same viscosity, so their log-log slope stays near 1; a
// tenfold distortion either way comes from swapped or mistyped references or a broken file, not
// from a difference between measuring principles.
constexpr double mappingAlphaMin = 0.1;
constexpr double mappingAlphaMax = 10.0;

// The fluid model's viscosity at T.
double vogelViscosity(double A, double B, double C, double T);
// The sensor's mapping applied to a viscosity.
double mappedViscosity(double nu, double k, double alpha);

// Mean relative deviation of the model from the points, as a fraction (0.01 is 1 %). Every point
// counts: pass the usable ones.
double relativeFitError(const QVector<double> &T, const QVector<double> &nu, double A, double B,
                        double C);

struct PowerLaw
{
    double k;
    double alpha;
};

// The mapping that takes the model's viscosity at the reference temperatures onto the reference
// viscosities: with T1 == T2 a pure factor (alpha = 1), otherwise the power law through both
// points in log-log form.
PowerLaw deriveMapping(const MappingParameters &parameters);

// Which of the reference inputs' rules they break, as the text the user sees; empty when they
// form one reference point (equal temperatures and viscosities) or two (both different), with
// no zero viscosity and the viscosity falling as the temperature rises.
QString referenceInputProblem(double T1, double T2, double nuRef1, double nuRef2);

struct TemperatureRange
{
    double min;
    double max;

    bool covers(double T) const { return T >= min && T <= max; }
};

// The range the result plot spans: the selected data and both reference temperatures, with 2 %
// of that span added on either side.
TemperatureRange plotRange(TemperatureRange selection, double T1, double T2);

// The curves of the result plot on 500 temperatures from range.min, one step apart, the last one
// step short of range.max: the model and the mapped model.
struct MappingCurves
{
    QVector<double> T;
    QVector<double> nuFit;
    QVector<double> nuCal;
};
constexpr int mappingCurvePoints = 500;
MappingCurves mappingCurves(const MappingParameters &parameters, TemperatureRange range);

// Records picked by a time selection on the Live Data plot, start inclusive, end exclusive:
// start is the last record not later than left, end the last record earlier than right (0 when
// there is none), so the record at end is left out. Empty (end <= start) when the selection
// falls between two records. timestamps must be in time order, as the store keeps them.
struct RecordRange
{
    int start;
    int end;

    int count() const { return end > start ? end - start : 0; }
};
RecordRange selectRecords(const QVector<QDateTime> &timestamps, const QDateTime &left,
                          const QDateTime &right);

// The sensor's mapping registers 192..201: k, alpha, A, B, C as single-precision floats, two
// registers each, high word first. The sensor applies k and alpha and keeps A, B and C beside
// them.
constexpr uint8_t mappingFirstReg = 192;
constexpr uint8_t mappingLastReg = 201;
constexpr int mappingBlockSize = mappingLastReg - mappingFirstReg + 1;

QVector<uint16_t> mappingRegisterValues(const MappingParameters &parameters);

// Whether the sensor holds what was written, compared in single precision: k and alpha must be
// equal (a NaN never is), A, B and C too unless they are NaN here, since "no model" may be stored
// in any form. readBack must hold mappingBlockSize values.
bool readBackMatches(const MappingParameters &written, const QVector<uint16_t> &readBack);
