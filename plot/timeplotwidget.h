#pragma once

#include <QDateTime>
#include <QStringList>
#include <QVector>
#include <QWheelEvent>
#include <QWidget>

#include <cstdint>
#include <utility>

class QMouseEvent;
class QPainter;
class QPaintEvent;

// The Live Data tab's chart: up to five quantities against wall-clock time, each in its own
// horizontal band, with fault periods shaded, a mouse-drawn time selection and a read-out of the
// value and state under the pointer. It owns no data: it reads the record store's sequences in
// place through the pointers given to setData, so a paint always shows the store as it is.
//
// A paint costs the same over ten thousand records as over ten million: the visible range is
// found by bisection and each band visits at most about 2000 samples of it.
class TimePlotWidget : public QWidget
{
    Q_OBJECT

public:
    explicit TimePlotWidget(QWidget *parent = nullptr);

    // Keeps the pointers (not owned; they must outlive the widget's paints) and copies the lists.
    // One band per name, top to bottom, series[i] and minRanges[i] belonging to names[i]. Refuses,
    // with a warning, fewer series or minimum ranges than names, or a null series.
    bool setData(const QVector<QDateTime> *timestamps, QStringList curveNames,
                 QVector<QVector<double> *> series, const QVector<uint16_t> *stateWords,
                 QVector<double> minRanges);

    // Widget pixels from and to the visible window; the plot area starts at x = plotLeft.
    int timeToX(const QDateTime &t) const;
    QDateTime xToTime(int x) const;
    // curveMin of the band lies on its lower edge, curveMax on its upper edge.
    int valueToY(int band, double v) const;

    QDateTime windowStart() const { return visibleStart; }
    QDateTime windowEnd() const { return visibleEnd; }
    int bandCount() const { return curveCount; }
    // The value range mapped onto the band at the last paint: (curveMin, curveMax).
    std::pair<double, double> bandRange(int band) const;

    // The left 75 pixels carry the value labels.
    static constexpr int plotLeft = 75;
    // At most about this many samples are visited per band and paint.
    static constexpr int maxVisitedSamples = 2000;

public slots:
    bool setVisibleTimeInterval(QDateTime left, QDateTime right);

signals:
    void wheelEventReceived(QWheelEvent *event);
    void selectionChanged(QDateTime left, QDateTime right);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // The samples one paint looks at: indices into the sequences and their x.
    struct Visit
    {
        QVector<int> indices;
        QVector<int> xs;
    };

    int msToX(qint64 ms) const;
    int sampleCount() const;
    Visit visibleSamples() const;
    void paintStateShading(QPainter &painter, const Visit &visit);
    void paintSelection(QPainter &painter);
    void paintTimeGrid(QPainter &painter);
    void paintBand(QPainter &painter, int band, const Visit &visit);
    void paintReadOuts(QPainter &painter);

    QDateTime visibleStart;
    QDateTime visibleEnd;
    // The window in milliseconds since the epoch, so that mapping a sample costs one conversion.
    qint64 visibleStartMs = 0;
    qint64 visibleEndMs = 0;

    const QVector<QDateTime> *timestamps = nullptr;
    int curveCount = 0;
    QVector<QVector<double> *> series;
    QStringList curveNames;
    QVector<double> minRanges;
    QVector<double> curveMin;
    QVector<double> curveMax;
    const QVector<uint16_t> *stateWords = nullptr;

    int mouseX = 0;
    int mouseY = 0;
    QDateTime selectionStart;
    QDateTime selectionEnd;

    // Chosen while shading, used by the read-outs of the same paint: the last visited sample at or
    // left of the pointer (-1 for none) and its state word without bit 9.
    int hoverIndex = -1;
    uint16_t hoverState = 0;
};
