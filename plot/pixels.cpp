#include "plot/pixels.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Far outside any screen, yet well inside the paint engine's coordinate range.
constexpr double pixelLimit = 1 << 20;

// 2000 points of a 2 pixel pen take about 9 ms as one polyline and a third of that in pieces of
// 16 to 32 points. Longer pieces give the gain away; shorter ones add seams where two pieces' end
// caps overlap instead of joining.
constexpr int pieceLength = 32;

} // namespace

int toPixel(double v)
{
    if (std::isnan(v))
        return 0;
    return int(std::clamp(v, -pixelLimit, pixelLimit));
}

void drawPolylineInPieces(QPainter &painter, const QVector<QPoint> &points)
{
    const int count = points.size();
    if (count == 1) {
        painter.drawPolyline(points.constData(), 1);
        return;
    }
    for (int begin = 0; begin + 1 < count; begin += pieceLength - 1)
        painter.drawPolyline(points.constData() + begin, std::min(pieceLength, count - begin));
}
