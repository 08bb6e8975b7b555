#include "plot/axisticks.h"

#include <cmath>
#include <cstdint>

namespace {

struct TimeStep
{
    qint64 spanBelowMs;
    qint64 stepMs;
};

// Roughly 5 to 30 ticks over any window, each step a unit a reader counts in.
constexpr TimeStep timeSteps[] = {
    {30'000, 1'000},               // 1 s
    {120'000, 5'000},              // 5 s
    {300'000, 10'000},             // 10 s
    {1'200'000, 30'000},           // 30 s
    {2'400'000, 60'000},           // 1 min
    {7'200'000, 300'000},          // 5 min
    {14'400'000, 600'000},         // 10 min
    {43'200'000, 1'800'000},       // 30 min
    {86'400'000, 3'600'000},       // 1 h
    {345'600'000, 21'600'000},     // 6 h
    {2'419'200'000, 86'400'000},   // 1 day, up to 28 days
};
constexpr qint64 weekMs = 604'800'000;

qint64 stepForSpan(qint64 spanMs)
{
    for (const TimeStep &row : timeSteps) {
        if (spanMs < row.spanBelowMs)
            return row.stepMs;
    }
    return weekMs;
}

// Rounds toward minus infinity, so a start before 1970 still gets the first multiple after it.
qint64 floorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t powerOfTen(int exponent)
{
    int64_t p = 1;
    for (int i = 0; i < exponent; ++i)
        p *= 10;
    return p;
}

} // namespace

QVector<double> niceTicks(double min, double max, int count)
{
    QVector<double> ticks;
    // A non-finite end (a band of NaN or infinite values) has no sensible grid, and without this
    // guard the step below becomes infinite and the loop never ends.
    if (!(max - min > 0) || !std::isfinite(min) || !std::isfinite(max) || count <= 0)
        return ticks;

    const double raw = (max - min) / count;
    if (!std::isfinite(raw) || raw <= 0)
        return ticks;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    const double r = raw / p;
    const double step = r < 2 ? p : (r < 5 ? 2 * p : 5 * p);
    if (!std::isfinite(step) || step <= 0)
        return ticks;

    double candidate = std::floor(min / step) * step;
    if (candidate > max)
        return ticks;
    const double snapDistance = step / 100;
    for (;;) {
        while (candidate < min) {
            const double next = candidate + step;
            if (next <= candidate)
                return ticks; // the step is below the resolution of the numbers: no progress
            candidate = next;
        }
        if (candidate > max)
            break;
        // Sums of steps drift by an ulp or two; 0 and 1 are where that shows in a label.
        if (std::fabs(candidate) < snapDistance)
            candidate = 0.0;
        else if (std::fabs(candidate - 1.0) < snapDistance)
            candidate = 1.0;
        ticks.append(candidate);
        const double next = candidate + step;
        if (next <= candidate)
            break;
        candidate = next;
    }
    return ticks;
}

QVector<QDateTime> timeTicks(QDateTime start, QDateTime end, qint64 &stepMs)
{
    QVector<QDateTime> ticks;
    stepMs = 0;
    if (!start.isValid() || !end.isValid() || !(start < end))
        return ticks;

    const qint64 startMs = start.toMSecsSinceEpoch();
    const qint64 endMs = end.toMSecsSinceEpoch();
    stepMs = stepForSpan(endMs - startMs);
    // A start exactly on a multiple gets no tick of its own.
    for (qint64 tick = (floorDiv(startMs, stepMs) + 1) * stepMs; tick < endMs; tick += stepMs)
        ticks.append(QDateTime::fromMSecsSinceEpoch(tick));
    return ticks;
}

QString formatAxisNumber(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    if (value == 0)
        return QStringLiteral("0");

    // Finite and non-zero: log10 lies within about -324..309, so the conversions are safe.
    const double magnitude = std::log10(std::fabs(value));
    const int e = int(std::floor(magnitude));
    int k = 0;
    int d = 0; // integer digits of the mantissa
    if (e >= 1 && e <= 4) {
        d = e + 1;
    } else {
        k = int(std::floor(magnitude / 3));
        d = e - 3 * k + 1;
    }

    // Eight significant digits as an integer. The scaling runs in long double so that the product
    // neither overflows for the smallest subnormals nor loses the half that decides the rounding.
    const int64_t m = std::llround(static_cast<long double>(value) * std::pow(10.0L, 7 - e));
    const int64_t divisor = powerOfTen(8 - d);

    QString text = QString::number(m / divisor);
    int64_t rest = m % divisor;
    if (rest < 0)
        rest = -rest;
    if (rest != 0) {
        text += QLatin1Char('.');
        for (int64_t place = divisor / 10; rest != 0 && place > 0; place /= 10) {
            text += QLatin1Char(char('0' + rest / place));
            rest %= place;
        }
    }
    if (k != 0)
        text += QLatin1Char('e') + QString::number(3 * k);
    return text;
}
