#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

// Grid and label rules shared by the time plot and the XY plot. Plain functions: values in,
// values out, no widgets.

// Tick values from min to max (both included) at a step of 1, 2 or 5 times a power of ten, about
// `count` intervals apart. Empty when the range is empty, not finite or count is not positive.
QVector<double> niceTicks(double min, double max, int count);

// Ticks strictly after start and strictly before end, at whole multiples of a step chosen from the
// span (1 s up to 7 days) counted from the Unix epoch, so day ticks sit at 00:00 UTC. The step
// comes back in stepMs, 0 when the interval is empty or invalid.
QVector<QDateTime> timeTicks(QDateTime start, QDateTime end, qint64 &stepMs);

// Eight significant digits without trailing zeros; plain for magnitudes 10 up to below 100000,
// engineering notation (exponent a multiple of 3) otherwise: 1234.5678, 50e-3, 100e3.
QString formatAxisNumber(double value);
