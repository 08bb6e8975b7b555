// What the mapping fit costs against a fixed floor: forming the 3 x 3 normal system of an n x 3
// matrix already in memory (six products and three right-hand sides per row) eleven times, the
// least the fit could pay when it made eleven normal-equation solves. The floor is kept as it
// was so that the figure compares with earlier ones. The fit now solves a and B afresh for each
// value of C it tries, three passes over the points, and one more for the QR of an accepted
// step; a cool-down like this one takes about five values. The fit is what Calculate Mapping
// runs: fitVogel with its relative fit error, and the mapping from two reference points.
//
// The points are a cool-down from 100 to 20 °C of the fluid nu = exp(500 / (T + 100)) with 0.5 %
// of deterministic ripple on nu, so that the fit has residuals to work on. Both sides run
// alternately. Times are the thread's CPU time, so that other processes on the machine only show
// through the caches they share; the best run of each side is the figure to compare, the median
// shows how steady it was.
//
//   bench_mappingmodel [points] [runs]   (default 100000 points, 31 runs)
//
// With "narrow" it measures instead how often the fit fails, or claims success with a pole in
// the data or a non-finite value, on short stretches of a cool-down: water, an ISO VG46 mineral
// oil and glycerol, selections spanning 10 to 15 °C somewhere between 20 and 100 °C (80 °C for
// water), 100 to 1000 points, relative noise on nu of 0.05 to 1 %. The random numbers come from a
// fixed seed, so every build sees the same selections.
//
//   bench_mappingmodel narrow [selections] [minSpan] [maxSpan]   (default 1000, 10, 15)

#include "mapping/mappingmodel.h"

#include <QString>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace {

double threadSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double best(const std::vector<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct NormalSystem
{
    double n00, n10, n11, n20, n21, n22;
    double r0, r1, r2;
};

// One pass over the rows, as plain as it gets.
NormalSystem formNormalSystem(const std::vector<double> &M, const std::vector<double> &b)
{
    NormalSystem s{};
    const std::size_t rows = b.size();
    for (std::size_t k = 0; k < rows; ++k) {
        const double m0 = M[3 * k];
        const double m1 = M[3 * k + 1];
        const double m2 = M[3 * k + 2];
        s.n00 += m0 * m0;
        s.n10 += m1 * m0;
        s.n11 += m1 * m1;
        s.n20 += m2 * m0;
        s.n21 += m2 * m1;
        s.n22 += m2 * m2;
        s.r0 += m0 * b[k];
        s.r1 += m1 * b[k];
        s.r2 += m2 * b[k];
    }
    return s;
}

struct Fluid
{
    const char *name;
    double A, B, C; // Vogel parameters, cSt and °C
    double hottest; // °C
};

// Kinematic viscosities from handbook tables, fitted with the Vogel model.
const Fluid fluids[] = {
    {"water", 0.0294, 507.9, 123.85, 80.0},
    {"ISO VG46 oil", 0.0921, 838.77, 95.0, 100.0},
    {"glycerol", 0.01432, 1345.2, 99.24, 100.0},
};

int narrowSelections(int selections, double minSpan, double maxSpan)
{
    std::mt19937_64 random(20261213);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);

    int failed = 0;
    int badSuccess = 0;
    int perFluid[3][2] = {};
    for (int s = 0; s < selections; ++s) {
        const int f = s % 3;
        const Fluid &fluid = fluids[f];
        const double span = minSpan + (maxSpan - minSpan) * unit(random);
        const double coldest = 20.0 + (fluid.hottest - 20.0 - span) * unit(random);
        const int points = 100 + int(900 * unit(random));
        const double noise = 0.0005 * std::pow(20.0, unit(random)); // 0.05 % to 1 %

        QVector<double> T(points), nu(points);
        for (int i = 0; i < points; ++i) {
            T[i] = coldest + span - span * i / (points - 1);
            nu[i] = vogelViscosity(fluid.A, fluid.B, fluid.C, T[i]) * (1.0 + noise * gauss(random));
        }
        double A = MappingParameters::none, B = A, C = A;
        ++perFluid[f][0];
        if (!estVCM(T, nu, A, B, C)) {
            ++failed;
            ++perFluid[f][1];
            continue;
        }
        bool pole = false;
        for (const double t : qAsConst(T))
            pole = pole || !(t + C > 0.0);
        const double error = relativeFitError(T, nu, A, B, C);
        if (pole || !std::isfinite(A) || !std::isfinite(B) || !std::isfinite(C)
            || !std::isfinite(error))
            ++badSuccess;
    }
    std::printf("%d selections spanning %g to %g °C\n", selections, minSpan, maxSpan);
    for (int f = 0; f < 3; ++f)
        std::printf("  %-14s %4d failed of %d\n", fluids[f].name, perFluid[f][1], perFluid[f][0]);
    std::printf("failed: %d (%.1f %%), success with a pole or a non-finite value: %d\n", failed,
                100.0 * failed / selections, badSuccess);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "narrow") == 0) {
        // The fit's own reasons go to the debug log; only the counts matter here.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return narrowSelections(argc > 2 ? std::atoi(argv[2]) : 1000,
                                argc > 3 ? std::atof(argv[3]) : 10.0,
                                argc > 4 ? std::atof(argv[4]) : 15.0);
    }
    const int points = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 31;
    if (points < 3 || runs < 1) {
        std::fprintf(stderr, "usage: bench_mappingmodel [points >= 3] [runs >= 1]\n");
        return 2;
    }

    QVector<double> T(points), nu(points);
    for (int i = 0; i < points; ++i) {
        T[i] = 100.0 - 80.0 * i / (points - 1);
        nu[i] = vogelViscosity(1.0, 500.0, 100.0, T[i]) * (1.0 + 0.005 * std::sin(0.01 * i));
    }

    // The floor's matrix: the Jacobian rows of the fit at its solution, and the residuals.
    std::vector<double> M(3 * std::size_t(points)), b(points);
    for (int i = 0; i < points; ++i) {
        const double inverse = 1.0 / (T[i] + 100.0);
        M[3 * i] = 1.0;
        M[3 * i + 1] = inverse;
        M[3 * i + 2] = -500.0 * inverse * inverse;
        b[i] = std::log(nu[i]) - 500.0 * inverse;
    }

    MappingParameters p;
    p.T1 = 40.0;
    p.nuRef1 = 1.1 * vogelViscosity(1.0, 500.0, 100.0, 40.0);
    p.T2 = 90.0;
    p.nuRef2 = 0.9 * vogelViscosity(1.0, 500.0, 100.0, 90.0);

    std::vector<double> fitSeconds, floorSeconds;
    double sink = 0.0;
    for (int run = 0; run < runs; ++run) {
        double start = threadSeconds();
        const VogelFit fit = fitVogel(T, nu);
        if (!fit.ok) {
            std::fprintf(stderr, "the fit failed\n");
            return 1;
        }
        p.A = fit.A;
        p.B = fit.B;
        p.C = fit.C;
        p.relFitError = fit.relFitError;
        const PowerLaw mapping = deriveMapping(p);
        fitSeconds.push_back(threadSeconds() - start);
        sink += mapping.k + mapping.alpha + p.relFitError;

        start = threadSeconds();
        for (int solve = 0; solve < 11; ++solve) {
            const NormalSystem s = formNormalSystem(M, b);
            sink += s.n00 + s.n10 + s.n11 + s.n20 + s.n21 + s.n22 + s.r0 + s.r1 + s.r2;
        }
        floorSeconds.push_back(threadSeconds() - start);
    }

    std::printf("%d points, %d runs, thread CPU time       best        median\n", points, runs);
    std::printf("fit (fitVogel, mapping)            %8.3f ms   %8.3f ms\n",
                best(fitSeconds) * 1e3, median(fitSeconds) * 1e3);
    std::printf("floor (11 normal-system passes)    %8.3f ms   %8.3f ms\n",
                best(floorSeconds) * 1e3, median(floorSeconds) * 1e3);
    std::printf("fit / floor                        %8.2f      %8.2f\n",
                best(fitSeconds) / best(floorSeconds), median(fitSeconds) / median(floorSeconds));
    std::printf("values of C tried: %d\n", fitVogel(T, nu).evaluations);
    std::printf("A %.6g  B %.6g  C %.6g  k %.6g  alpha %.6g  fit error %.3g %%  (%g)\n", p.A, p.B,
                p.C, deriveMapping(p).k, deriveMapping(p).alpha, p.relFitError * 100, sink);
    return 0;
}
