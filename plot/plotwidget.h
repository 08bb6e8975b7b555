#pragma once

#include <QList>
#include <QPoint>
#include <QString>
#include <QVector>
#include <QWidget>

class QPainter;

class QPaintEvent;

// How a series is drawn: each point a round dot, or the points joined by a line.
enum class PlotStyle {
    Points = 0,
    Line = 1,
};

// A small chart of y against x for several series, with a grey grid, tick labels on both axes,
// axis titles and a legend across the top. Series accumulate until clear(); the box they are
// drawn in is the bounding box of all their points, centred in the widget with about 80 pixels
// free on every side. Its context menu (and Ctrl+S) saves the picture as a PNG or SVG file.
class PlotWidget : public QWidget
{
    Q_OBJECT

public:
    explicit PlotWidget(QWidget *parent = nullptr);

    // The pixel of a data point in the current box; points off the box map outside it.
    QPoint mapToPixel(double x, double y) const;

    int seriesCount() const { return xDataList.size(); }
    // The legend entries, in the order the series were added.
    QList<QString> seriesLabels() const { return labels; }
    QString xTitle() const { return xLabel; }
    QString yTitle() const { return yLabel; }

    // The chart as it shows now, at the widget's size, into a PNG file (an SVG drawing for a
    // name ending in .svg). False when the file could not be written.
    bool savePicture(const QString &fileName);

public slots:
    // Titles; they show with the next repaint.
    void setXLabel(QString label);
    void setYLabel(QString label);
    // Adds a series and shows the widget, which opens as a window of its own without a parent.
    // Vectors of different lengths add nothing. isoView true switches equal scales on for good,
    // until clear().
    void plot(QVector<double> xData, QVector<double> yData, PlotStyle plotStyle,
              QString label = QString(), bool isoView = false);
    // Removes every series and the iso view; the axis titles stay.
    void clear();
    // Asks for a PNG or SVG file name (".png" appended when neither) and saves the picture there.
    void savePictureAs();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The parts of a paint, in their order: the grid with its tick labels, the axis titles, and
    // each series with its legend entry.
    void paintGrid(QPainter &painter) const;
    void paintAxisTitles(QPainter &painter) const;
    void paintSeries(QPainter &painter, int i, const QColor &colour, int legendX) const;

    QList<QVector<double>> xDataList;
    QList<QVector<double>> yDataList;
    QList<PlotStyle> styles;
    QList<QString> labels;
    QString xLabel;
    QString yLabel;
    double xMin;
    double xMax;
    double yMin;
    double yMax;
    bool isoView = false;
};
