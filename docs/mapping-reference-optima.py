#!/usr/bin/python3
# Reference optima for tests/mapping/tst_mappingmodel.cpp, computed once with SciPy's
# least_squares and copied into the test as numbers. Run with Debian's python3-scipy:
#   /usr/bin/python3 docs/mapping-reference-optima.py
# The samples are made exactly as the test makes them: T evenly spaced from the first to the last
# temperature, nu from the Vogel model times (1 + noise * (2u - 1)), u from a 64-bit LCG.
import math
import numpy as np
from scipy.optimize import least_squares

def lcg(seed):
    state = seed
    while True:
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        yield (state >> 11) * 2.0**-53

def samples(A, B, C, first, last, count, noise, seed):
    u = lcg(seed)
    T = [first + (last - first) * i / (count - 1) for i in range(count)]
    nu = [A * math.exp(B / (t + C)) * (1.0 + noise * (2.0 * next(u) - 1.0)) for t in T]
    return np.array(T), np.array(nu)

def fit(T, nu):
    keep = np.isfinite(T) & np.isfinite(nu) & (nu > 0)
    T, y = T[keep], np.log(nu[keep])
    res = lambda p: y - (p[0] + p[1] / (T + p[2]))
    # The fit's own start: C = 120, a and B by linear least squares.
    M = np.column_stack([np.ones_like(T), 1.0 / (T + 120.0)])
    a, b = np.linalg.lstsq(M, y, rcond=None)[0]
    best = None
    for method in ("lm", "trf"):
        r = least_squares(res, [a, b, 120.0], method=method, x_scale="jac",
                          ftol=1e-15, xtol=1e-15, gtol=1e-15, max_nfev=100000)
        if best is None or r.cost < best.cost:
            best = r
    ssq = 2.0 * best.cost
    return best.x, ssq, T.min(), keep.size - keep.sum()

# A selection with samples the sensor did not measure or measured nonsense for.
def damage(T, nu):
    nu[10] = math.nan
    nu[50] = 0.0
    nu[90] = -1.0
    T[130] = math.nan
    T[170] = math.inf

ROWS = [
    # name, A, B, C, first, last, count, noise, seed, damaged
    ("water", 0.0294, 507.9, 123.85, 80.0, 20.0, 200, 0.002, 1, False),
    ("ISO VG46 oil", 0.0921, 838.77, 95.0, 100.0, 20.0, 200, 0.005, 2, False),
    ("glycerol", 0.01432, 1345.2, 99.24, 95.0, 25.0, 200, 0.01, 3, False),
    ("oil, 20 °C", 0.0921, 838.77, 95.0, 50.0, 30.0, 200, 0.002, 4, False),
    ("oil, 15 °C", 0.0921, 838.77, 95.0, 50.0, 35.0, 200, 0.002, 5, False),
    ("oil, 10 °C", 0.0921, 838.77, 95.0, 50.0, 40.0, 200, 0.002, 6, False),
    ("water, 10 °C, 1 %", 0.0294, 507.9, 123.85, 70.0, 60.0, 200, 0.01, 12, False),
    ("C = 40", 0.05, 600.0, 40.0, 80.0, 20.0, 200, 0.001, 7, False),
    ("C = 10", 0.05, 600.0, 10.0, 80.0, 20.0, 200, 0.001, 8, False),
    ("damaged water", 0.0294, 507.9, 123.85, 80.0, 20.0, 200, 0.002, 9, True),
    ("no curvature", 0.0294, 507.9, 123.85, 70.0, 60.0, 20, 0.01, 103, False),
    ("pole above", 0.05, 600.0, -120.0, 80.0, 20.0, 200, 0.001, 10, False),
]

for name, A, B, C, first, last, count, noise, seed, damaged in ROWS:
    T, nu = samples(A, B, C, first, last, count, noise, seed)
    if damaged:
        damage(T, nu)
    x, ssq, tmin, dropped = fit(T, nu)
    print(f"{name:18s} a {x[0]:.17g} B {x[1]:.17g} C {x[2]:.17g} ssq {ssq:.17g} "
          f"A {math.exp(x[0]):.6g} Tmin+C {tmin + x[2]:.6g} left out {dropped}")
