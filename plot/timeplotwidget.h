#pragma once

#include <QDateTime>
#include <QStringList>
#include <QVector>
#include <QWheelEvent>
#include <QWidget>

#include <cstdint>
#include <utility>
#include <vector>

#include "data/blocksummary.h"

class QMouseEvent;
class QPainter;
class QPaintEvent;

// The Live Data tab's chart: up to five quantities against wall-clock time, each in its own
// horizontal band, with fault periods shaded, a mouse-drawn time selection and a read-out of the
// value and state under the pointer. It owns no data: it reads the record store's sequences in
// place through the pointers given to setData, so a paint always shows the store as it is.
//
// Each band draws, in every pixel column, the extremes of the records that fall into it, so that
// no record's extreme is lost at any window, and joins neighbouring records with a line where
// they lie close enough in time; fault shading covers every column that holds a faulty record.
// Records further apart than an outage's worth of time (isGap) are not joined: the curve breaks,
// the shading and the read-outs stop at the last record before the gap.
//
// A paint costs the same over ten thousand records as over ten million: bisection finds where
// each column begins, and the extremes of a column come from block summaries of the sequences
// (the store's own, or the widget's where none is handed over), not from a visit of each record.
// Even so, over millions of records each column's ends lie far apart in memory, and fetching them
// is most of a paint's cost; so each paint keeps what it found per column, and the next one, for
// the pointer's read-out or a window moved on by a record, reads again only what changed.
class TimePlotWidget : public QWidget
{
    Q_OBJECT

public:
    explicit TimePlotWidget(QWidget *parent = nullptr);

    // Keeps the pointers (not owned; they must outlive the widget's paints) and copies the lists.
    // One band per name, top to bottom, series[i] and minRanges[i] belonging to names[i]. Refuses,
    // with a warning, fewer series or minimum ranges than names, or a null series.
    //
    // summaries[i], where given and not null, is kept up to date with series[i] by its owner (the
    // record store does); likewise stateSummary with stateWords. For a series without one the
    // widget keeps its own, brought up to date at each paint, which needs the series to change
    // only by growing at its end between paints (or to be handed over again).
    bool setData(const QVector<QDateTime> *timestamps, QStringList curveNames,
                 QVector<QVector<double> *> series, const QVector<uint16_t> *stateWords,
                 QVector<double> minRanges, QVector<const ValueSummary *> summaries = {},
                 const StateSummary *stateSummary = nullptr);

    // Widget pixels from and to the visible window; the plot area starts at x = plotLeft.
    int timeToX(const QDateTime &t) const;
    QDateTime xToTime(int x) const;
    // curveMin of the band lies on its lower edge, curveMax on its upper edge.
    int valueToY(int band, double v) const;

    QDateTime windowStart() const { return visibleStart; }
    QDateTime windowEnd() const { return visibleEnd; }
    int bandCount() const { return curveCount; }
    // What the box at the pointer shows, as of the last paint: the time of the record under the
    // pointer and every band's value there with its unit, and the state's text while faulty. Empty
    // where no record is, in a gap or outside the records.
    QString pointerReadOutText() const { return readOutText(hoverIndex); }
    // The value range mapped onto the band at the last paint: (curveMin, curveMax).
    std::pair<double, double> bandRange(int band) const;

    // The left 75 pixels carry the value labels.
    static constexpr int plotLeft = 75;
    // Two records more than minGapMs apart are not joined (the curve breaks, the shading and the
    // read-out stop) when they also lie more than gapFactor times as far apart as is typical
    // around them: the upper median of the gapNeighbours spacings on either side. Live records
    // come every 500 ms, and a lost reply or two, each waited for 3 s, must not break the
    // curve: 5 s is ten poll periods. Imported or older records may be minutes apart; there the
    // typical spacing decides, so an hour's hole in one-minute records breaks, a minute does not.
    static constexpr qint64 minGapMs = 5'000;
    static constexpr int gapFactor = 4;
    static constexpr int gapNeighbours = 4;
    // Whether a record dtMs after the one before it is cut off from it, given the spacings of
    // the records around the two (in any order; modified).
    static bool isGap(qint64 dtMs, std::vector<qint64> &neighbourSpacingsMs);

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
    // Where the records lie among the plot area's pixel columns; built once per paint.
    struct Columns
    {
        int count = 0; // pixel columns of the plot area, column k at x = plotLeft + k
        // count + 1 entries: the first record at or after the start of each column; the last, the
        // first record at or after the window's end.
        std::vector<int> starts;
        // count + 1 entries: records starts[k] - 1 and starts[k] both exist and are no gap apart.
        std::vector<bool> joined;
        // count entries: the record before column k goes on into it (it is joined to the next
        // record, which comes after the column's start).
        std::vector<bool> held;
        // x of the record just before the window and of the one at or after its end.
        int beforeX = 0;
        int afterX = 0;
        // The records that set the bands' ranges, both included; -1 with no record.
        int rangeFirst = -1;
        int rangeLast = -1;
        // count entries: what the memo holds of each column, an index of its entries; -1 for a
        // column without records.
        std::vector<int> found;
    };

    int msToX(qint64 ms) const;
    int sampleCount() const;
    Columns locateColumns(int count) const;
    void updateOwnSummaries(int count);
    Columns findColumns(int count);
    void forgetColumns();
    void summariseColumns(Columns &columns);
    std::vector<uint64_t> summaryStamps() const;
    const ValueSummary &summaryOfBand(int band) const;
    void paintStateShading(QPainter &painter, const Columns &columns, int count);
    void paintSelection(QPainter &painter);
    void paintTimeGrid(QPainter &painter);
    void paintBand(QPainter &painter, int band, const Columns &columns, int count);
    void paintReadOuts(QPainter &painter);
    QString readOutText(int index) const;
    // The box at the pointer, from the record the paint found under it.
    void updatePointerReadOut();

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
    // Handed over with the data, or null; the widget's own stand in for the missing ones.
    QVector<const ValueSummary *> givenSummaries;
    const StateSummary *givenStateSummary = nullptr;
    std::vector<ValueSummary> ownSummaries;
    StateSummary ownStateSummary;

    // What the last paint found in its columns, for the next one: a column over the same records
    // is taken from here, and one whose ends moved by a few records, as they do while the window
    // follows the newest record, reads only the records at its ends again. It holds while every
    // summary keeps its stamp, as the records are then only ever appended to.
    struct ColumnMemo
    {
        struct Entry
        {
            int first; // the column's records [first, end)
            int end;
            int blocksFirst; // the whole blocks of the summaries among them, [blocksFirst, blocksEnd)
            int blocksEnd;
            uint16_t state = 0; // every state bit set among the records, and among the blocks
            uint16_t blocksState = 0;
            uint16_t lastState = 0; // of the last record
        };
        // One band's part of an entry.
        struct Curve
        {
            ValueExtremes whole; // of the column's values
            ValueExtremes blocks; // of those in its whole blocks
            double first = 0;
            double last = 0;
        };
        const Curve &curve(int entry, int band) const { return curves[size_t(entry) * bands + size_t(band)]; }

        size_t bands = 0;
        std::vector<Entry> entries; // in record order
        std::vector<Curve> curves; // bands per entry
    };
    ColumnMemo memo;
    // The last paint's columns, and the window, width and records they were found for: a repaint
    // of the same window over the same records, as for each move of the pointer, takes them
    // without a look at the records' times.
    struct LocatedColumns
    {
        qint64 startMs = 0;
        qint64 endMs = 0;
        int width = -1;
        int count = -1;
        Columns columns;
    };
    LocatedColumns located;
    // The summaries' stamps that both were made with: the curves', then the state's (0 without).
    std::vector<uint64_t> memoStamps;

    int mouseX = 0;
    int mouseY = 0;
    QDateTime selectionStart;
    QDateTime selectionEnd;

    // Chosen while shading, used by the read-outs of the same paint: the last record in the
    // pointer's column, or the one held into it (-1 for none), and its state word without bit 9.
    int hoverIndex = -1;
    uint16_t hoverState = 0;
    bool shownReadOut = false;
};
