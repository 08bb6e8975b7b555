#include "plot/timeplotwidget.h"

#include "data/calendar.h"
#include "data/currentvalues.h"
#include "modbus/registermap.h"
#include "plot/axisticks.h"
#include "plot/pixels.h"

#include <QDebug>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QColor background(255, 255, 255);
const QColor faultShade(255, 228, 184);
const QColor selectionShade(254, 213, 138);
// The selection's edges, darker than any shading, so that a selection is never taken for a fault
// period.
const QColor selectionEdge(166, 98, 0);
constexpr int selectionEdgeWidth = 2;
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
// mktime on every call, about 1.3 us with a stat of the zone file: far too slow for the few
// thousand records a paint looks at. The wall-clock reading is plain arithmetic, and the offset
// from UTC changes only at daylight-saving transitions. So RecordTimes converts exactly at both
// ends of a range of records and, while the offsets there differ or the range spans more than a
// day, at its middle; inside a range with equal offsets at both ends every record shares that
// offset. The two months of the longest window take about a hundred exact conversions.
using calendar::msPerDay;

// a - b, held at the ends of qint64 where two far-apart instants (a few hundred million years)
// would overflow it.
qint64 difference(qint64 a, qint64 b)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    constexpr qint64 least = std::numeric_limits<qint64>::min();
    if (b < 0 && a > most + b)
        return most;
    if (b > 0 && a < least + b)
        return least;
    return a - b;
}

qint64 wallClockMs(const QDateTime &t)
{
    return t.isValid() ? calendar::wallClockMs(t) : 0;
}

class RecordTimes
{
public:
    // Records [begin, end) of timestamps, which is non-decreasing.
    RecordTimes(const QVector<QDateTime> &timestamps, int begin, int end)
        : times(timestamps.constData())
        , end(end)
    {
        if (end <= begin)
            return;
        struct Range
        {
            int a, b;
            qint64 offsetA, offsetB;
        };
        const auto offsetAt = [this](int i) {
            return wallClockMs(times[i]) - times[i].toMSecsSinceEpoch();
        };
        // Depth first, left half first, so that the runs come out in index order.
        QVector<Range> stack{{begin, end - 1, offsetAt(begin), offsetAt(end - 1)}};
        while (!stack.isEmpty()) {
            const Range r = stack.takeLast();
            const bool shared = r.offsetA == r.offsetB
                && difference(wallClockMs(times[r.b]), wallClockMs(times[r.a])) <= msPerDay;
            if (shared || r.b - r.a <= 1) {
                addRun(r.a, r.offsetA);
                if (r.b == end - 1)
                    addRun(r.b, r.offsetB);
                continue;
            }
            const int m = r.a + (r.b - r.a) / 2;
            const qint64 offsetM = offsetAt(m);
            stack.append({m, r.b, offsetM, r.offsetB});
            stack.append({r.a, m, r.offsetA, offsetM});
        }
    }

    // Milliseconds since the epoch of record i, begin <= i < end.
    qint64 at(int i) const { return wallClockMs(times[i]) - runOf(i).offset; }

    // The first record in [from, to) not earlier than ms, or to; begin <= from <= to <= end.
    // Records are often evenly spaced: the search starts where the spacing from `from` to the
    // end of its run points and widens from there, a few steps for regular records.
    int firstAtOrAfter(qint64 ms, int from, int to) const
    {
        while (from < to) {
            const int r = runIndexOf(from);
            const int runEnd = std::min(to, r + 1 < runs.size() ? runs[r + 1].first : end);
            const qint64 offset = runs[r].offset;
            const auto key = [this, offset](int i) { return wallClockMs(times[i]) - offset; };
            if (key(runEnd - 1) < ms) {
                from = runEnd;
                continue;
            }
            // The answer lies in [from, runEnd - 1].
            int lo = from;
            int hi = runEnd - 1;
            const qint64 first = key(lo);
            if (first >= ms)
                return lo;
            const qint64 last = key(hi);
            int guess = lo + int((double(ms) - double(first)) / (double(last) - double(first))
                                 * double(hi - lo));
            guess = std::clamp(guess, lo + 1, hi);
            // Widen around the guess until the answer is bracketed: key(lo) < ms <= key(hi).
            if (key(guess) < ms) {
                lo = guess;
                for (int step = 1; lo + step < hi; step *= 2) {
                    if (key(lo + step) >= ms) {
                        hi = lo + step;
                        break;
                    }
                    lo += step;
                }
            } else {
                hi = guess;
                for (int step = 1; hi - step > lo; step *= 2) {
                    if (key(hi - step) < ms) {
                        lo = hi - step;
                        break;
                    }
                    hi -= step;
                }
            }
            while (hi - lo > 1) {
                const int mid = lo + (hi - lo) / 2;
                (key(mid) < ms ? lo : hi) = mid;
            }
            return hi;
        }
        return to;
    }

private:
    struct Run
    {
        int first;
        qint64 offset;
    };

    void addRun(int first, qint64 offset)
    {
        if (!runs.isEmpty() && (runs.last().offset == offset || runs.last().first == first))
            return;
        runs.append({first, offset});
    }

    int runIndexOf(int i) const
    {
        const auto before = [](int index, const Run &run) { return index < run.first; };
        const auto it = std::upper_bound(runs.cbegin(), runs.cend(), i, before);
        return int(it - runs.cbegin()) - 1;
    }
    const Run &runOf(int i) const { return runs[runIndexOf(i)]; }

    const QDateTime *times;
    int end;
    QVector<Run> runs;
};

// Fills the rectangles, edges included, with the colour; without antialiasing, as one call: a
// two-month window holds hundreds of shaded runs and thousands of bars, and each fillRect()
// call costs about as much as filling its few hundred pixels.
void fillRects(QPainter &painter, const std::vector<QRect> &rects, const QColor &color)
{
    if (rects.empty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRects(rects.data(), int(rects.size()));
    painter.restore();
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
                             QVector<double> minRanges, QVector<const ValueSummary *> summaries,
                             const StateSummary *stateSummary)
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
    summaries.resize(count);
    givenSummaries = summaries;
    givenStateSummary = stateSummary;
    // Built afresh at the next paint, for what may be other sequences now.
    ownSummaries.clear();
    ownSummaries.resize(size_t(count));
    ownStateSummary.clear();
    forgetColumns();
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

bool TimePlotWidget::isGap(qint64 dtMs, std::vector<qint64> &neighbourSpacingsMs)
{
    if (dtMs <= minGapMs)
        return false;
    // Two records alone have no typical spacing to compare with: theirs is the typical one.
    if (neighbourSpacingsMs.empty())
        return false;
    // The upper median: where imported records a minute apart meet live ones half a second apart,
    // the minutes count, and the hole between the two is measured against them.
    const auto median = neighbourSpacingsMs.begin() + neighbourSpacingsMs.size() / 2;
    std::nth_element(neighbourSpacingsMs.begin(), median, neighbourSpacingsMs.end());
    return double(dtMs) > double(gapFactor) * double(*median);
}

TimePlotWidget::Columns TimePlotWidget::locateColumns(int count) const
{
    Columns columns;
    if (count == 0)
        return columns;

    // The bands' ranges: from the first record inside the window to the first one beyond its right
    // edge, both clamped to the records there are, so that a window after the last record still
    // shows that record's value.
    const auto begin = timestamps->cbegin();
    const auto end = begin + count;
    const int first = int(std::lower_bound(begin, end, visibleStart) - begin);
    const int atEnd = int(std::lower_bound(first + begin, end, visibleEnd) - begin);
    const int beyond = int(std::upper_bound(atEnd + begin, end, visibleEnd) - begin);
    columns.rangeFirst = std::clamp(first, 0, count - 1);
    columns.rangeLast = std::clamp(beyond, 0, count - 1);

    // Times of the records in the window, of the one on either side and of the neighbours that
    // tell whether those are a gap apart.
    const int timesBegin = std::max(0, first - 1 - gapNeighbours);
    const int timesEnd = int(std::min<qint64>(count, qint64(atEnd) + 1 + gapNeighbours));
    const RecordTimes times(*timestamps, timesBegin, timesEnd);

    const int plotWidth = std::max(0, width() - plotLeft);
    columns.count = plotWidth;
    columns.starts.resize(size_t(plotWidth) + 1);
    columns.joined.resize(size_t(plotWidth) + 1);
    columns.held.resize(size_t(plotWidth));
    // Column k holds the records from its first millisecond, visibleStart + k x span / width
    // rounded up, which are exactly those that timeToX puts on its x.
    const double span = double(visibleEndMs) - double(visibleStartMs);
    const auto columnStartMs = [&](int k) {
        const double ms = double(visibleStartMs) + std::ceil(double(k) * span / plotWidth);
        return qint64(std::clamp(ms, -msLimit, msLimit));
    };
    columns.starts[0] = first;
    columns.starts[size_t(plotWidth)] = atEnd;
    for (int k = 1; k < plotWidth; ++k)
        columns.starts[size_t(k)] =
            times.firstAtOrAfter(columnStartMs(k), columns.starts[size_t(k - 1)], atEnd);

    // Empty columns between two records share their pair: it is judged once.
    int judged = -1;
    bool judgedJoined = false;
    std::vector<qint64> spacings;
    const auto joinedAfter = [&](int p) {
        if (p < 0 || p + 1 >= count)
            return false;
        if (p == judged)
            return judgedJoined;
        judged = p;
        const qint64 dt = difference(times.at(p + 1), times.at(p));
        // Most pairs are close; their neighbours need no look.
        if (dt <= minGapMs) {
            judgedJoined = true;
            return true;
        }
        spacings.clear();
        const int from = std::max(timesBegin, p - gapNeighbours);
        const int to = std::min(timesEnd - 1, p + 1 + gapNeighbours);
        for (int j = from; j < to; ++j) {
            if (j != p)
                spacings.push_back(difference(times.at(j + 1), times.at(j)));
        }
        judgedJoined = !isGap(dt, spacings);
        return judgedJoined;
    };
    for (int k = 0; k <= plotWidth; ++k) {
        const int next = columns.starts[size_t(k)];
        columns.joined[size_t(k)] = joinedAfter(next - 1);
        // The record before goes on until the next one, which may start this very column.
        if (k < plotWidth)
            columns.held[size_t(k)] =
                columns.joined[size_t(k)] && times.at(next) > columnStartMs(k);
    }
    if (first > 0)
        columns.beforeX = msToX(times.at(first - 1));
    if (atEnd < count)
        columns.afterX = msToX(times.at(atEnd));
    return columns;
}

void TimePlotWidget::updateOwnSummaries(int count)
{
    for (int band = 0; band < curveCount; ++band) {
        if (givenSummaries[band] == nullptr)
            ownSummaries[size_t(band)].update(series[band]->constData(), count);
    }
    if (stateWords != nullptr && givenStateSummary == nullptr)
        ownStateSummary.update(stateWords->constData(), count);
}

std::vector<uint64_t> TimePlotWidget::summaryStamps() const
{
    std::vector<uint64_t> stamps;
    for (int band = 0; band < curveCount; ++band)
        stamps.push_back(summaryOfBand(band).stamp());
    if (stateWords == nullptr)
        stamps.push_back(0);
    else
        stamps.push_back((givenStateSummary != nullptr ? *givenStateSummary : ownStateSummary).stamp());
    return stamps;
}

void TimePlotWidget::forgetColumns()
{
    memo = ColumnMemo();
    located = LocatedColumns();
    memoStamps.clear();
}

TimePlotWidget::Columns TimePlotWidget::findColumns(int count)
{
    std::vector<uint64_t> stamps = summaryStamps();
    if (stamps != memoStamps) {
        forgetColumns();
        memoStamps = std::move(stamps);
    }
    // Only a summary tells that the records are still those they were: without one, the columns
    // are found anew.
    const bool stamped = std::any_of(memoStamps.cbegin(), memoStamps.cend(),
                                     [](uint64_t stamp) { return stamp != 0; });
    Columns columns;
    if (stamped && located.startMs == visibleStartMs && located.endMs == visibleEndMs
        && located.width == width() && located.count == count) {
        columns = located.columns;
    } else {
        columns = locateColumns(count);
        located = {visibleStartMs, visibleEndMs, width(), count, columns};
    }
    summariseColumns(columns);
    return columns;
}

void TimePlotWidget::summariseColumns(Columns &columns)
{
    using Curve = ColumnMemo::Curve;
    const size_t n = size_t(columns.count);
    const size_t bands = size_t(curveCount);
    const StateSummary *state = nullptr;
    const uint16_t *words = nullptr;
    if (stateWords != nullptr) {
        state = givenStateSummary != nullptr ? givenStateSummary : &ownStateSummary;
        words = stateWords->constData();
    }

    // Column after column rather than band after band: the walk through the summaries' levels
    // depends only on the records and on how many are summarised, so it is worked out once and
    // taken in every curve's summary and the state's.
    const int walked = curveCount > 0 ? summaryOfBand(0).summarised()
                                      : (state != nullptr ? state->summarised() : 0);
    const auto summarise = [&](int from, int to, Curve *curves, ValueExtremes Curve::*into,
                               uint16_t *stateBits) {
        const SummaryWalk walk =
            curveCount > 0 ? summaryOfBand(0).walk(from, to) : state->walk(from, to);
        for (size_t band = 0; band < bands; ++band) {
            const ValueSummary &summary = summaryOfBand(int(band));
            const double *values = series[int(band)]->constData();
            curves[band].*into = summary.summarised() == walked ? summary.take(values, walk)
                                                                : summary.query(values, from, to);
        }
        if (state != nullptr)
            *stateBits = state->summarised() == walked ? state->take(words, walk)
                                                       : state->query(words, from, to);
    };

    constexpr int block = ValueSummary::leafBlock;
    static_assert(block == StateSummary::leafBlock, "the summaries share their walks");
    ColumnMemo next;
    next.bands = bands;
    next.entries.reserve(n);
    next.curves.reserve(n * bands);
    columns.found.assign(n, -1);
    size_t byFirst = 0; // memo entries before it start before the column
    size_t byBlocks = 0; // likewise for the first whole block
    for (size_t k = 0; k < n; ++k) {
        const int a = columns.starts[k];
        const int z = columns.starts[k + 1];
        if (a == z)
            continue;
        const int ia = (a + block - 1) / block * block;
        const int iz = std::max(ia, z / block * block);
        columns.found[k] = int(next.entries.size());

        while (byFirst < memo.entries.size() && memo.entries[byFirst].first < a)
            ++byFirst;
        while (byBlocks < memo.entries.size() && memo.entries[byBlocks].blocksFirst < ia)
            ++byBlocks;
        const auto knownCurves = [&](size_t e) { return memo.curves.cbegin() + ptrdiff_t(e * bands); };
        if (byFirst < memo.entries.size() && memo.entries[byFirst].first == a
            && memo.entries[byFirst].end == z) {
            next.entries.push_back(memo.entries[byFirst]);
            next.curves.insert(next.curves.end(), knownCurves(byFirst), knownCurves(byFirst + 1));
            continue;
        }

        ColumnMemo::Entry entry{a, z, ia, iz};
        next.curves.resize(next.curves.size() + bands);
        Curve *curves = next.curves.data() + next.curves.size() - bands;
        if (iz == ia) {
            // Not one whole block: its few records are all it takes.
            summarise(a, z, curves, &Curve::whole, &entry.state);
        } else {
            const size_t e = byBlocks;
            if (e < memo.entries.size() && memo.entries[e].blocksFirst == ia
                && memo.entries[e].blocksEnd == iz) {
                for (size_t band = 0; band < bands; ++band)
                    curves[band].blocks = knownCurves(e)[ptrdiff_t(band)].blocks;
                entry.blocksState = memo.entries[e].blocksState;
            } else {
                summarise(ia, iz, curves, &Curve::blocks, &entry.blocksState);
            }
            // The records at the ends, outside the whole blocks.
            for (size_t band = 0; band < bands; ++band) {
                const double *values = series[int(band)]->constData();
                curves[band].whole = curves[band].blocks;
                ValueExtremesTraits::scan(curves[band].whole, values, a, ia);
                ValueExtremesTraits::scan(curves[band].whole, values, iz, z);
            }
            if (state != nullptr) {
                entry.state = entry.blocksState;
                StateBitsTraits::scan(entry.state, words, a, ia);
                StateBitsTraits::scan(entry.state, words, iz, z);
            }
        }
        for (size_t band = 0; band < bands; ++band) {
            curves[band].first = (*series[int(band)])[a];
            curves[band].last = (*series[int(band)])[z - 1];
        }
        if (state != nullptr)
            entry.lastState = words[z - 1];
        next.entries.push_back(entry);
    }
    memo = std::move(next);
}

const ValueSummary &TimePlotWidget::summaryOfBand(int band) const
{
    return givenSummaries[band] != nullptr ? *givenSummaries[band] : ownSummaries[size_t(band)];
}

void TimePlotWidget::paintStateShading(QPainter &painter, const Columns &columns, int count)
{
    const uint16_t *words = stateWords->constData();
    const int h = height();
    // A column is shaded when it holds a faulty record, or when the record before it is faulty and
    // its state lasts into the column, up to the next record.
    int runStart = -1;
    std::vector<QRect> runs;
    // The memo's entry of the last column with records: its last record is the one before each
    // column after it.
    int previous = -1;
    for (int k = 0; k <= columns.count; ++k) {
        bool shaded = false;
        if (k < columns.count) {
            const int a = columns.starts[size_t(k)];
            const int found = columns.found[size_t(k)];
            const uint16_t inside = found >= 0 ? memo.entries[size_t(found)].state : 0;
            const uint16_t before = previous >= 0 ? memo.entries[size_t(previous)].lastState
                : (columns.held[size_t(k)] ? words[a - 1] : 0);
            shaded = (inside & shadedStateMask) != 0
                || (columns.held[size_t(k)] && (before & shadedStateMask) != 0);
            if (found >= 0)
                previous = found;
        }
        if (shaded && runStart < 0)
            runStart = k;
        if (!shaded && runStart >= 0) {
            runs.push_back(QRect(QPoint(plotLeft + runStart, 0), QPoint(plotLeft + k - 1, h - 1)));
            runStart = -1;
        }
    }
    fillRects(painter, runs, faultShade);

    // The read-outs show the last record in the pointer's column, or the one held into it.
    const int k = mouseX - plotLeft;
    if (k < 0 || k >= columns.count)
        return;
    const int a = columns.starts[size_t(k)];
    const int z = columns.starts[size_t(k) + 1];
    if (z > a)
        hoverIndex = z - 1;
    else if (columns.held[size_t(k)])
        hoverIndex = a - 1;
    if (hoverIndex >= 0 && hoverIndex < count)
        hoverState = words[hoverIndex] & shadedStateMask;
    else
        hoverIndex = -1;
}

void TimePlotWidget::paintSelection(QPainter &painter)
{
    if (!selectionStart.isValid() || !selectionEnd.isValid() || selectionStart == selectionEnd)
        return;
    const int left = timeToX(std::min(selectionStart, selectionEnd));
    const int right = timeToX(std::max(selectionStart, selectionEnd));
    painter.fillRect(QRect(QPoint(left, 0), QPoint(right - 1, height() - 1)), selectionShade);
    painter.fillRect(QRect(left, 0, selectionEdgeWidth, height()), selectionEdge);
    painter.fillRect(QRect(right - selectionEdgeWidth, 0, selectionEdgeWidth, height()), selectionEdge);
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

void TimePlotWidget::paintBand(QPainter &painter, int band, const Columns &columns, int count)
{
    const int w = width();
    const int h = height();
    const double top = double(h) / curveCount * band;

    painter.setPen(QPen(Qt::black, 2, Qt::SolidLine));
    painter.drawText(bandTitleX, int(top + bandTitleBaseline), curveNames[band]);
    if (band > 0)
        painter.drawLine(0, int(top), w, int(top));

    const double *values = series[band]->constData();
    const ValueSummary &summary = summaryOfBand(band);
    // Data fill five sixths of the band; flat data sit in the middle of the minimum range. With
    // no finite value the range is NaN and the band shows neither curve nor grid.
    const ValueExtremes extremes = summary.query(values, columns.rangeFirst, columns.rangeLast + 1);
    const double span = std::max(1.2 * (extremes.max - extremes.min), minRanges[band]);
    const double mid = (extremes.max + extremes.min) / 2;
    curveMin[band] = mid - span / 2;
    curveMax[band] = mid + span / 2;

    // Each column with values gets a bar from its smallest to its largest value, 2 pixels wide
    // like the pen, which the records' line would cover anyway. A line joins records in columns
    // at least two pixels apart; between neighbouring columns the bar takes the join in. Bars are
    // plain fills: a dense zig-zag stroked as lines with a wide antialiased pen costs far more
    // and covers the same pixels.
    std::vector<QRect> bars;
    std::vector<QLine> lines;
    bars.reserve(size_t(columns.count));
    const auto finite = [](double v) { return std::isfinite(v); };
    // Where the last column with records was, and its memo entry, which holds its last value: the
    // record before each column after it. Before the first, the record before the window.
    int lastX = columns.beforeX;
    int previous = -1;
    const auto valueBefore = [&](int a) {
        return previous >= 0 ? memo.curve(previous, band).last : values[a - 1];
    };
    for (int k = 0; k < columns.count; ++k) {
        const int found = columns.found[size_t(k)];
        if (found < 0)
            continue;
        const int a = columns.starts[size_t(k)];
        const int x = plotLeft + k;
        const ColumnMemo::Curve &curve = memo.curve(found, band);
        const ValueExtremes &column = curve.whole;
        int yTop = column.hasValue() ? valueToY(band, column.max) : 0;
        int yBottom = column.hasValue() ? valueToY(band, column.min) : 0;
        bool bar = column.hasValue();
        if (columns.joined[size_t(k)]) {
            const double from = valueBefore(a);
            const double to = curve.first;
            if (finite(from) && finite(to)) {
                const int fromY = valueToY(band, from);
                if (x - lastX <= 1) {
                    yTop = std::min(yTop, fromY);
                    yBottom = std::max(yBottom, fromY);
                } else {
                    lines.push_back(QLine(lastX, fromY, x, valueToY(band, to)));
                }
            }
        }
        if (bar)
            bars.push_back(QRect(QPoint(x - 1, yTop - 1), QPoint(x, yBottom)));
        lastX = x;
        previous = found;
    }
    // On to the first record at or beyond the right edge, which may be the only one left of it.
    const int after = columns.starts[size_t(columns.count)];
    if (after < count && columns.joined[size_t(columns.count)]) {
        const double from = valueBefore(after);
        if (finite(from) && finite(values[after]))
            lines.push_back(QLine(lastX, valueToY(band, from), columns.afterX,
                                  valueToY(band, values[after])));
    }

    painter.save();
    // Joins from a record left of the window stop at the value labels.
    painter.setClipRect(QRect(plotLeft - 1, 0, w - plotLeft + 1, h));
    fillRects(painter, bars, curveColor);
    painter.setPen(QPen(curveColor, 2, Qt::SolidLine));
    // Separate lines, not a polyline: the stroker fills a polyline as one outline, and a zig-zag's
    // overlapping outline costs tens of times as much as the same lines one by one.
    if (!lines.empty())
        painter.drawLines(lines.data(), int(lines.size()));
    painter.restore();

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

    const int count = sampleCount();
    updateOwnSummaries(count);
    const Columns columns = findColumns(count);
    if (count > 0 && stateWords != nullptr)
        paintStateShading(painter, columns, count);
    paintSelection(painter);

    painter.setRenderHint(QPainter::Antialiasing);
    paintTimeGrid(painter);
    if (count > 0) {
        for (int band = 0; band < curveCount; ++band)
            paintBand(painter, band, columns, count);
    }

    if (mouseX > 0) {
        painter.setPen(QPen(cursorColor, 1, Qt::DotLine));
        painter.drawLine(mouseX, 0, mouseX, height());
    }
    paintReadOuts(painter);
    updatePointerReadOut();
}

QString TimePlotWidget::readOutText(int index) const
{
    if (index < 0 || timestamps == nullptr || index >= sampleCount())
        return QString();
    QStringList lines{(*timestamps)[index].toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))};
    for (int band = 0; band < curveCount; ++band) {
        // "kin. Viscosity (cSt)": the name, then the unit after the value.
        QString name = curveNames.value(band);
        QString unit;
        const int open = name.lastIndexOf(QLatin1String(" ("));
        if (open > 0 && name.endsWith(QLatin1Char(')'))) {
            unit = name.mid(open + 2, name.size() - open - 3);
            name.truncate(open);
        }
        // A title without a unit leaves no blank after the value.
        const QString value = valueWithUnit((*series[band])[index], 2, unit).trimmed();
        lines << QStringLiteral("%1: %2").arg(name, value);
    }
    const uint16_t state = stateWords != nullptr && index < stateWords->size()
        ? uint16_t((*stateWords)[index] & shadedStateMask)
        : uint16_t(0);
    if (state != 0)
        lines << systemStateText(state, false);
    return lines.join(QLatin1Char('\n'));
}

void TimePlotWidget::updatePointerReadOut()
{
    // Only while the pointer is over the plot: the painted read-outs stay where it was last seen,
    // a box would cover what the user went on to look at. The text is made only for a box shown.
    const QString pointerReadOut = underMouse() ? readOutText(hoverIndex) : QString();
    if (pointerReadOut.isEmpty()) {
        if (shownReadOut) {
            QToolTip::hideText();
            shownReadOut = false;
        }
        return;
    }
    // Below the painted read-outs, on their side of the pointer, which is away from the nearer
    // edge.
    constexpr int below = 20;
    constexpr int aside = 10;
    QPoint at(mouseX + aside, mouseY + below);
    if (mouseX > width() / 2) {
        const QFontMetrics metrics(QToolTip::font());
        const int boxWidth = metrics.boundingRect(QRect(), 0, pointerReadOut).width() + 2 * aside;
        at.setX(mouseX - aside - boxWidth);
    }
    QToolTip::showText(mapToGlobal(at), pointerReadOut, this, rect());
    shownReadOut = true;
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
