#include "plot/timeplotwidget.h"

#include "modbus/registermap.h"
#include "plot/axisticks.h"
#include "plot/pixels.h"

#include <QDebug>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QColor background(255, 255, 255);
const QColor faultShade(255, 228, 184);
const QColor selectionShade(254, 213, 138);
const QColor gridColor(191, 191, 191);
const QColor curveColor(30, 144, 255);
const QColor cursorColor(255, 165, 0); // orange

// Bit 9 of the state word has no display text and marks no fault: it is never shaded.
constexpr uint16_t shadedStateMask = 0xFDFF;

constexpr int bandTitleX = 100;
constexpr int bandTitleBaseline = 20;
// Value labels closer than this to a band's top would run into its title.
constexpr int valueLabelClearance = 15;
constexpr int valueTicksPerBand = 5;

// Milliseconds since the epoch that QDateTime can hold comfortably (about +-270 000 years).
constexpr double msLimit = 8.64e15;

// Converting a local QDateTime to milliseconds since the epoch goes through the C library's
// mktime on every call, about 1.3 us with a stat of the zone file, a sixth of a whole paint over
// 2000 samples. The wall-clock reading is plain arithmetic, and the offset from UTC changes only at
// daylight-saving transitions. So the exact conversion is done at both ends of a run of samples
// and, while the offsets there differ or the run spans more than a day, at its middle; inside a
// run with equal offsets at both ends every sample shares that offset.
constexpr qint64 msPerDay = 86'400'000;
constexpr qint64 unixEpochJulianDay = 2'440'588;

qint64 wallClockMs(const QDateTime &t)
{
    if (!t.isValid())
        return 0;
    return (t.date().toJulianDay() - unixEpochJulianDay) * msPerDay
        + t.time().msecsSinceStartOfDay();
}

QVector<qint64> epochMs(const QVector<QDateTime> &timestamps, const QVector<int> &indices)
{
    const int count = indices.size();
    QVector<qint64> wall(count);
    for (int k = 0; k < count; ++k)
        wall[k] = wallClockMs(timestamps[indices[k]]);
    QVector<qint64> epoch(count);
    if (count == 0)
        return epoch;
    auto exact = [&](int k) { epoch[k] = timestamps[indices[k]].toMSecsSinceEpoch(); };
    exact(0);
    exact(count - 1);

    // Runs [a, b] whose ends are converted; a stack instead of recursion.
    QVector<std::pair<int, int>> runs{{0, count - 1}};
    while (!runs.isEmpty()) {
        const auto [a, b] = runs.takeLast();
        if (b - a <= 1)
            continue;
        const qint64 offset = wall[a] - epoch[a];
        if (offset == wall[b] - epoch[b] && wall[b] - wall[a] <= msPerDay) {
            for (int k = a + 1; k < b; ++k)
                epoch[k] = wall[k] - offset;
            continue;
        }
        const int m = a + (b - a) / 2;
        exact(m);
        runs.append({a, m});
        runs.append({m, b});
    }
    return epoch;
}

QString timeLabelFormat(qint64 stepMs)
{
    if (stepMs < 60'000)
        return QStringLiteral("HH:mm:ss");
    if (stepMs < 86'400'000)
        return QStringLiteral("HH:mm");
    return QStringLiteral("yyyy-MM-dd");
}

} // namespace

TimePlotWidget::TimePlotWidget(QWidget *parent)
    : QWidget(parent)
{
    // Move events, and with them the hover read-out, arrive without a button held.
    setAttribute(Qt::WA_MouseTracking);
    // Every paint covers the whole widget with its own background first. Said so, a repaint
    // for a new record stays inside the plot; otherwise each one repaints the backgrounds of
    // every widget behind it as well, the form, the tab pages and the window, seven paints
    // instead of one.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

bool TimePlotWidget::setData(const QVector<QDateTime> *timestamps, QStringList curveNames,
                             QVector<QVector<double> *> series, const QVector<uint16_t> *stateWords,
                             QVector<double> minRanges)
{
    const int count = curveNames.size();
    if (series.size() < count || minRanges.size() < count
        || std::any_of(series.cbegin(), series.cbegin() + count,
                       [](const QVector<double> *s) { return s == nullptr; })) {
        qWarning() << "TimeplotWidget: curve data incomplete";
        return false;
    }

    this->timestamps = timestamps;
    this->stateWords = stateWords;
    this->curveNames = curveNames;
    this->series = series;
    this->minRanges = minRanges;
    curveCount = count;
    curveMin.fill(std::numeric_limits<double>::infinity(), count);
    curveMax.fill(-std::numeric_limits<double>::infinity(), count);
    update();
    return true;
}

bool TimePlotWidget::setVisibleTimeInterval(QDateTime left, QDateTime right)
{
    if (!left.isValid() || !right.isValid() || !(left < right)) {
        qWarning() << "TimeplotWidget: invalid time interval";
        return false;
    }
    visibleStart = left;
    visibleEnd = right;
    visibleStartMs = left.toMSecsSinceEpoch();
    visibleEndMs = right.toMSecsSinceEpoch();
    update();
    return true;
}

int TimePlotWidget::msToX(qint64 ms) const
{
    if (visibleStartMs == visibleEndMs)
        return 0;
    const double x = double(width() - plotLeft) * (double(ms) - double(visibleStartMs))
            / (double(visibleEndMs) - double(visibleStartMs))
        + plotLeft;
    return toPixel(x);
}

int TimePlotWidget::timeToX(const QDateTime &t) const
{
    if (!visibleStart.isValid() || !visibleEnd.isValid() || !t.isValid())
        return 0;
    return msToX(t.toMSecsSinceEpoch());
}

QDateTime TimePlotWidget::xToTime(int x) const
{
    // A plot area of no width has no time at any x.
    if (!visibleStart.isValid() || !visibleEnd.isValid() || visibleStartMs == visibleEndMs
        || width() == plotLeft)
        return QDateTime();
    const double ms = double(visibleStartMs)
        + (double(visibleEndMs) - double(visibleStartMs)) * (x - plotLeft) / (width() - plotLeft);
    if (!(std::fabs(ms) < msLimit))
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(qint64(ms));
}

int TimePlotWidget::valueToY(int band, double v) const
{
    if (band < 0 || band >= curveCount || band >= curveMin.size() || height() <= 0)
        return 0;
    const double min = curveMin[band];
    const double max = curveMax[band];
    if (min == max)
        return 0;
    const double bandHeight = double(height()) / curveCount;
    const int bottom = int(bandHeight * (band + 1));
    const int top = int(bandHeight * band);
    return toPixel(double(top - bottom) * (v - min) / (max - min) + bottom);
}

std::pair<double, double> TimePlotWidget::bandRange(int band) const
{
    if (band < 0 || band >= curveMin.size())
        return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    return {curveMin[band], curveMax[band]};
}

// The samples every sequence has: the store appends to all of them at once, but a paint must not
// read past any of them whatever it was handed.
int TimePlotWidget::sampleCount() const
{
    if (timestamps == nullptr)
        return 0;
    int count = timestamps->size();
    if (stateWords != nullptr)
        count = std::min(count, stateWords->size());
    for (int band = 0; band < curveCount; ++band)
        count = std::min(count, series[band]->size());
    return count;
}

TimePlotWidget::Visit TimePlotWidget::visibleSamples() const
{
    Visit visit;
    const int count = sampleCount();
    if (count == 0)
        return visit;

    // The range runs from the first sample inside the window to the first one beyond its right
    // edge, so that the curves reach the edge.
    const auto begin = timestamps->cbegin();
    const auto end = begin + count;
    const int first = int(std::lower_bound(begin, end, visibleStart) - begin);
    const int last = int(std::upper_bound(begin, end, visibleEnd) - begin);
    const int firstIndex = std::clamp(first, 0, count - 1);
    const int lastIndex = std::clamp(last, 0, count - 1);
    const int stride = std::max(1, (lastIndex - firstIndex) / maxVisitedSamples);

    visit.indices.reserve((lastIndex - firstIndex) / stride + 2);
    // Ends on the last index even when the stride does not divide the range.
    for (int i = firstIndex;; i = std::min(i + stride, lastIndex)) {
        visit.indices.append(i);
        if (i == lastIndex)
            break;
    }
    const QVector<qint64> ms = epochMs(*timestamps, visit.indices);
    visit.xs.reserve(ms.size());
    for (const qint64 t : ms)
        visit.xs.append(msToX(t));
    return visit;
}

void TimePlotWidget::paintStateShading(QPainter &painter, const Visit &visit)
{
    const int h = height();
    bool open = false;
    int openX = 0;
    for (int k = 0; k < visit.indices.size(); ++k) {
        const int i = visit.indices[k];
        const int x = visit.xs[k];
        const uint16_t state = (*stateWords)[i] & shadedStateMask;
        if (state != 0 && !open) {
            open = true;
            openX = x;
        } else if (state == 0 && open) {
            painter.fillRect(QRect(QPoint(openX, 0), QPoint(x - 1, h - 1)), faultShade);
            open = false;
        }
        if (x <= mouseX) {
            hoverIndex = i;
            hoverState = state;
        }
    }
    if (open)
        painter.fillRect(QRect(QPoint(openX, 0), QPoint(width() - 1, h - 1)), faultShade);
}

void TimePlotWidget::paintSelection(QPainter &painter)
{
    if (!selectionStart.isValid() || !selectionEnd.isValid() || selectionStart == selectionEnd)
        return;
    const int left = timeToX(std::min(selectionStart, selectionEnd));
    const int right = timeToX(std::max(selectionStart, selectionEnd));
    painter.fillRect(QRect(QPoint(left, 0), QPoint(right - 1, height() - 1)), selectionShade);
}

void TimePlotWidget::paintTimeGrid(QPainter &painter)
{
    painter.setPen(QPen(gridColor, 1, Qt::DashLine));
    qint64 stepMs = 0;
    const QVector<QDateTime> ticks = timeTicks(visibleStart, visibleEnd, stepMs);
    const QString format = timeLabelFormat(stepMs);
    const int h = height();
    for (const QDateTime &tick : ticks) {
        const int x = timeToX(tick);
        painter.drawLine(x, 0, x, h);
        // Turned to read upward from just above the bottom edge, beside its line.
        painter.save();
        painter.translate(x, h);
        painter.rotate(-90);
        painter.drawText(2, -2, tick.toString(format));
        painter.restore();
    }
}

void TimePlotWidget::paintBand(QPainter &painter, int band, const Visit &visit)
{
    const int w = width();
    const double top = double(height()) / curveCount * band;

    painter.setPen(QPen(Qt::black, 2, Qt::SolidLine));
    painter.drawText(bandTitleX, int(top + bandTitleBaseline), curveNames[band]);
    if (band > 0)
        painter.drawLine(0, int(top), w, int(top));

    // Non-finite values never win: NaN is "no value", and an infinity would leave no range.
    const QVector<double> &values = *series[band];
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    for (const int i : visit.indices) {
        const double v = values[i];
        if (!std::isfinite(v))
            continue;
        min = std::min(min, v);
        max = std::max(max, v);
    }
    // Data fill five sixths of the band; flat data sit in the middle of the minimum range. With
    // no finite value the range is NaN and the band shows neither curve nor grid.
    const double span = std::max(1.2 * (max - min), minRanges[band]);
    const double mid = (max + min) / 2;
    curveMin[band] = mid - span / 2;
    curveMax[band] = mid + span / 2;

    painter.setPen(QPen(curveColor, 2, Qt::SolidLine));
    QVector<QPoint> points;
    points.reserve(visit.indices.size());
    for (int k = 0; k < visit.indices.size(); ++k) {
        const double v = values[visit.indices[k]];
        // A missing value breaks the curve.
        if (!std::isfinite(v)) {
            if (!points.isEmpty())
                drawPolylineInPieces(painter, points);
            points.clear();
            continue;
        }
        points.append(QPoint(visit.xs[k], valueToY(band, v)));
    }
    if (!points.isEmpty())
        drawPolylineInPieces(painter, points);

    painter.setPen(QPen(gridColor, 1, Qt::DashLine));
    for (const double tick : niceTicks(curveMin[band], curveMax[band], valueTicksPerBand)) {
        const int y = valueToY(band, tick);
        painter.drawLine(0, y, w, y);
        if (y - top > valueLabelClearance)
            painter.drawText(2, y - 2, formatAxisNumber(tick));
    }
}

void TimePlotWidget::paintReadOuts(QPainter &painter)
{
    const int w = width();
    const int h = height();
    const bool rightHalf = mouseX > w / 2;

    // Above the pointer, on the side away from the nearer edge.
    if (hoverState != 0) {
        painter.setPen(QPen(Qt::black, 2));
        const QString text = systemStateText(hoverState, true);
        if (rightHalf)
            painter.drawText(QRect(QPoint(0, 0), QPoint(mouseX - 3, mouseY - 1)),
                             Qt::AlignRight | Qt::AlignBottom, text);
        else
            painter.drawText(QRect(QPoint(mouseX, 0), QPoint(mouseX + w - 1, mouseY - 1)),
                             Qt::AlignLeft | Qt::AlignBottom, text);
    }

    // Below the pointer: the value of the band under it.
    if (curveCount == 0 || hoverIndex < 0)
        return;
    const int band = int(qint64(mouseY) * curveCount / h);
    if (band < 0 || band >= curveCount)
        return;
    const double value = (*series[band])[hoverIndex];
    if (std::isnan(value))
        return;
    painter.setPen(QPen(Qt::black, 2));
    const QString text = QString::number(value, 'f', 2);
    if (rightHalf)
        painter.drawText(QRect(QPoint(0, 15), QPoint(mouseX - 3, mouseY + 14)),
                         Qt::AlignRight | Qt::AlignBottom, text);
    else
        painter.drawText(QRect(QPoint(mouseX + 10, 15), QPoint(mouseX + 10 + w - 1, mouseY + 14)),
                         Qt::AlignLeft | Qt::AlignBottom, text);
}

void TimePlotWidget::paintEvent(QPaintEvent *)
{
    // The background and the shadings are whole-pixel rectangles, which come out the same
    // without antialiasing and take the engine's plain fill instead of its rasterizer: some 60 us
    // saved per shaded run, and a two-month window can hold a few hundred runs.
    QPainter painter(this);
    painter.fillRect(rect(), background);
    hoverIndex = -1;
    hoverState = 0;
    if (!visibleStart.isValid() || !visibleEnd.isValid() || width() <= 0 || height() <= 0)
        return;

    const Visit visit = visibleSamples();
    if (!visit.indices.isEmpty() && stateWords != nullptr)
        paintStateShading(painter, visit);
    paintSelection(painter);

    painter.setRenderHint(QPainter::Antialiasing);
    paintTimeGrid(painter);
    if (!visit.indices.isEmpty()) {
        for (int band = 0; band < curveCount; ++band)
            paintBand(painter, band, visit);
    }

    if (mouseX > 0) {
        painter.setPen(QPen(cursorColor, 1, Qt::DotLine));
        painter.drawLine(mouseX, 0, mouseX, height());
    }
    paintReadOuts(painter);
}

void TimePlotWidget::mousePressEvent(QMouseEvent *event)
{
    // Any press starts a new selection and removes the old one's shading.
    selectionStart = xToTime(qRound(event->localPos().x()));
    selectionEnd = QDateTime();
    update();
}

void TimePlotWidget::mouseMoveEvent(QMouseEvent *event)
{
    mouseX = qRound(event->localPos().x());
    mouseY = qRound(event->localPos().y());
    if (event->buttons() & Qt::LeftButton)
        selectionEnd = xToTime(mouseX);
    update();
}

void TimePlotWidget::mouseReleaseEvent(QMouseEvent *)
{
    // A click without a drag leaves no selection to report.
    if (!selectionStart.isValid() || !selectionEnd.isValid() || selectionStart == selectionEnd)
        return;
    emit selectionChanged(std::min(selectionStart, selectionEnd),
                          std::max(selectionStart, selectionEnd));
}

void TimePlotWidget::wheelEvent(QWheelEvent *event)
{
    // The form scrolls time with it.
    emit wheelEventReceived(event);
}
