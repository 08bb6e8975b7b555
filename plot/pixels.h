#pragma once

#include <QPoint>
#include <QVector>

class QPainter;

// Pixel work shared by the plots.

// A pixel coordinate from a computed double: truncated toward zero like a plain conversion, but
// NaN becomes 0 and values beyond about a million pixels are clamped, where the conversion to int
// would be undefined and the paint engine's fixed-point coordinates would overflow.
int toPixel(double v);

// Draws the same line as QPainter::drawPolyline, with the current pen, in pieces of a few points
// that each start where the previous one ended. The raster engine strokes a wide antialiased
// polyline in time that grows faster than its point count; pieces keep it linear.
void drawPolylineInPieces(QPainter &painter, const QVector<QPoint> &points);
