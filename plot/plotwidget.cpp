#include "plot/plotwidget.h"

#include "plot/axisticks.h"
#include "plot/picturefile.h"
#include "plot/pixels.h"

#include <QAction>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QColor background(255, 255, 255);
const QColor gridColor(191, 191, 191);

// About 80 pixels stay free on every side for tick labels, titles and the legend.
constexpr int margin = 160;
constexpr int ticksPerAxis = 10;

constexpr int firstHue = 240; // blue, then round the colour circle in equal steps
constexpr int legendBaseline = 20;
constexpr int firstLegendX = 50;
// The legend's sample of a series, left of its label: a line from 30 to 10 pixels before it, or
// a point 30 pixels before it.
constexpr int legendSampleStart = 30;
constexpr int legendSampleEnd = 10;

// Tick labels: the y axis's 75 pixels left of the box and 5 below the grid line; the x axis's
// upright, reading upward, ending 75 pixels below the box.
constexpr int tickLabelOffset = 75;
constexpr int tickLabelBaseline = 5;
// Axis titles: the y title reads upward 70 pixels from the left edge, the x title's baseline
// 65 pixels above the bottom edge.
constexpr int yTitleX = 70;
constexpr int xTitleFromBottom = 65;

constexpr int lineWidth = 2;
constexpr int pointDiameter = 10;

constexpr double infinity = std::numeric_limits<double>::infinity();

bool isFinite(double x, double y)
{
    return std::isfinite(x) && std::isfinite(y);
}

} // namespace

PlotWidget::PlotWidget(QWidget *parent)
    : QWidget(parent)
    , xMin(infinity)
    , xMax(-infinity)
    , yMin(infinity)
    , yMax(-infinity)
{
    auto *save = new QAction(QStringLiteral("Save Picture..."), this);
    save->setShortcut(QKeySequence::Save);
    connect(save, &QAction::triggered, this, &PlotWidget::savePictureAs);
    addAction(save);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

bool PlotWidget::savePicture(const QString &fileName)
{
    return savePictureFile(*this, fileName).isEmpty();
}

void PlotWidget::savePictureAs()
{
    ::savePictureAs(*this);
}

void PlotWidget::setXLabel(QString label)
{
    xLabel = label;
}

void PlotWidget::setYLabel(QString label)
{
    yLabel = label;
}

void PlotWidget::plot(QVector<double> xData, QVector<double> yData, PlotStyle plotStyle,
                      QString label, bool isoView)
{
    if (xData.size() != yData.size())
        return;

    xDataList.append(xData);
    yDataList.append(yData);
    styles.append(plotStyle);
    labels.append(label);
    if (isoView)
        this->isoView = true;
    // NaN never wins a comparison, so a missing value leaves the box alone.
    for (const double x : xData) {
        xMin = std::min(xMin, x);
        xMax = std::max(xMax, x);
    }
    for (const double y : yData) {
        yMin = std::min(yMin, y);
        yMax = std::max(yMax, y);
    }
    show();
    update();
}

void PlotWidget::clear()
{
    xDataList.clear();
    yDataList.clear();
    styles.clear();
    labels.clear();
    xMin = yMin = infinity;
    xMax = yMax = -infinity;
    isoView = false;
    update();
}

QPoint PlotWidget::mapToPixel(double x, double y) const
{
    const int w = width();
    const int h = height();
    double sx = xMax == xMin ? 1.0 : (w - margin) / (xMax - xMin);
    double sy = yMax == yMin ? 1.0 : (h - margin) / (yMax - yMin);
    if (isoView)
        sx = sy = std::min(sx, sy);
    return QPoint(toPixel((x - (xMin + xMax) / 2) * sx + w / 2),
                  toPixel(((yMin + yMax) / 2 - y) * sy + h / 2));
}

void PlotWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), background);
    paintGrid(painter);
    paintAxisTitles(painter);
    // Colours spread evenly round the hue circle, so adding a series recolours the others.
    const int n = xDataList.size();
    for (int i = 0; i < n; ++i)
        paintSeries(painter, i, QColor::fromHsv((firstHue + i * (360 / n)) % 360, 255, 200, 255),
                    firstLegendX + i * (width() / n));
}

void PlotWidget::paintGrid(QPainter &painter) const
{
    // The zero line is solid so that the axis stands out among the dashed grid lines.
    QPen gridPen(gridColor, 1);
    auto gridStyleFor = [&gridPen](double tick) {
        gridPen.setStyle(tick == 0 ? Qt::SolidLine : Qt::DashLine);
        return gridPen;
    };

    for (const double v : niceTicks(yMin, yMax, ticksPerAxis)) {
        painter.setPen(gridStyleFor(v));
        const QPoint left = mapToPixel(xMin, v);
        painter.drawLine(left, mapToPixel(xMax, v));
        painter.drawText(left + QPoint(-tickLabelOffset, tickLabelBaseline), formatAxisNumber(v));
    }
    for (const double v : niceTicks(xMin, xMax, ticksPerAxis)) {
        painter.setPen(gridStyleFor(v));
        const QPoint bottom = mapToPixel(v, yMin);
        painter.drawLine(bottom, mapToPixel(v, yMax));
        painter.save();
        painter.translate(bottom);
        painter.rotate(-90);
        painter.drawText(-tickLabelOffset, tickLabelBaseline, formatAxisNumber(v));
        painter.restore();
    }
}

void PlotWidget::paintAxisTitles(QPainter &painter) const
{
    // In the grid's colour, left by the grid.
    painter.save();
    painter.translate(yTitleX, height() / 2);
    painter.rotate(-90);
    painter.drawText(0, 0, yLabel);
    painter.restore();
    painter.drawText(width() / 2, height() - xTitleFromBottom, xLabel);
}

void PlotWidget::paintSeries(QPainter &painter, int i, const QColor &colour, int legendX) const
{
    QPen pen(colour);
    painter.setPen(pen);

    // A point without a finite coordinate has no place in the box; a line breaks there.
    const QVector<double> &xs = xDataList[i];
    const QVector<double> &ys = yDataList[i];
    QVector<QVector<QPoint>> runs(1);
    for (int j = 0; j < xs.size(); ++j) {
        if (!isFinite(xs[j], ys[j])) {
            if (!runs.last().isEmpty())
                runs.append(QVector<QPoint>());
            continue;
        }
        runs.last().append(mapToPixel(xs[j], ys[j]));
    }

    const bool hasLegend = !labels[i].isEmpty();
    if (hasLegend)
        painter.drawText(legendX, legendBaseline, labels[i]);

    switch (styles[i]) {
    case PlotStyle::Points:
        pen.setCapStyle(Qt::RoundCap);
        pen.setWidth(pointDiameter);
        painter.setPen(pen);
        for (const QVector<QPoint> &run : runs)
            painter.drawPoints(run.constData(), run.size());
        if (hasLegend)
            painter.drawPoint(legendX - legendSampleStart, legendBaseline);
        break;
    case PlotStyle::Line:
        pen.setWidth(lineWidth);
        pen.setStyle(Qt::SolidLine);
        painter.setPen(pen);
        for (const QVector<QPoint> &run : runs) {
            if (!run.isEmpty())
                drawPolylineInPieces(painter, run);
        }
        if (hasLegend)
            painter.drawLine(legendX - legendSampleStart, legendBaseline, legendX - legendSampleEnd,
                             legendBaseline);
        break;
    }
}
