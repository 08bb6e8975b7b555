// What the mapping fit costs against the least it could: every one of its eleven solves has to
// read all points once to form the 3 x 3 normal system, so the floor is that pass (M^T M and
// M^T b for an n x 3 matrix already in memory, six products and three right-hand sides per row)
// done eleven times. The fit is what Calculate Mapping runs: estVCM, the relative fit error and
// the mapping from two reference points.
//
// The points are a cool-down from 100 to 20 °C of the fluid nu = exp(500 / (T + 100)) with 0.5 %
// of deterministic ripple on nu, so that the fit has residuals to work on. Both sides run
// alternately. Times are the thread's CPU time, so that other processes on the machine only show
// through the caches they share; the best run of each side is the figure to compare, the median
// shows how steady it was.
//
//   bench_mappingmodel [points] [runs]   (default 100000 points, 31 runs)

#include "mapping/mappingmodel.h"

#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

} // namespace

int main(int argc, char *argv[])
{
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
        if (!estVCM(T, nu, p.A, p.B, p.C)) {
            std::fprintf(stderr, "the fit failed\n");
            return 1;
        }
        p.relFitError = relativeFitError(T, nu, p.A, p.B, p.C);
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
    std::printf("fit (estVCM, fit error, mapping)   %8.3f ms   %8.3f ms\n",
                best(fitSeconds) * 1e3, median(fitSeconds) * 1e3);
    std::printf("floor (11 normal-system passes)    %8.3f ms   %8.3f ms\n",
                best(floorSeconds) * 1e3, median(floorSeconds) * 1e3);
    std::printf("fit / floor                        %8.2f      %8.2f\n",
                best(fitSeconds) / best(floorSeconds), median(fitSeconds) / median(floorSeconds));
    std::printf("A %.6g  B %.6g  C %.6g  k %.6g  alpha %.6g  fit error %.3g %%  (%g)\n", p.A, p.B,
                p.C, deriveMapping(p).k, deriveMapping(p).alpha, p.relFitError * 100, sink);
    return 0;
}
