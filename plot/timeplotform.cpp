/*
 * Keeps the time plot's window in step with a scroll bar counted in 100 ms units: its value is the
 * window's right edge measured from the first record, its minimum one window length, its maximum
 * the recorded span. updateTimeRange is where the entry or zoom length, the store's timestamps and
 * followNewest become the plot's interval and the texts above it. showWindow and the zoom paths
 * set zoomUnits first, then the scroll steps, then the range, then the scroll bar's place.
 * changeVisableGraphs gathers the checked curves from the curves table and hands the plot pointers
 * to their series with titles, summaries and minimum ranges.
 */
#include "plot/timeplotform.h"

#include "base/globals.h"
#include "data/currentvalues.h"
#include "data/measurementdata.h"
#include "plot/picturefile.h"
#include "ui_timeplotform.h"

#include <QAction>
#include <QCoreApplication>
#include <QSettings>
#include <QSignalBlocker>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

const QString TimePlotForm::settingsGroup = QStringLiteral("plot");
const QString TimePlotForm::nuMinRangeKey = QStringLiteral("nuMinRange");
const QString TimePlotForm::etaMinRangeKey = QStringLiteral("etaMinRange");
const QString TimePlotForm::rhoMinRangeKey = QStringLiteral("rhoMinRange");
const QString TimePlotForm::TMinRangeKey = QStringLiteral("TMinRange");

namespace {

struct VisibleTime
{
    const char *caption;
    int units; // of 100 ms
};

// In the order of the combo box entries added by the constructor; "1 hour" is 36'000 units of 100
// ms, 3.6 million ms.
constexpr VisibleTime visibleTimes[TimePlotForm::visibleTimeCount] = {
    {"10 sec", 100},
    {"1 min", 600},
    {"10 min", 6'000},
    {"1 hour", 36'000},
    {"6 hours", 216'000},
    {"2 days", 1'728'000},
    {"2 weeks", 12'096'000},
    {"2 months", 48'384'000}, // 56 days
};

// The curves in band order, top to bottom.
struct Curve
{
    // Pointers to members: ui->*box is this curve's check box, store->*sequence its values.
    QCheckBox *Ui::TimePlotForm::*box;
    uint32_t bit;
    const char *title; // UTF-8
    QVector<double> MeasurementData::*sequence;
    // Points at one of the static key strings; both kinematic viscosity curves share
    // nuMinRangeKey.
    const QString *minRangeKey;
    double defaultMinRange;
};

// Titles and series reach the plot in this order.
const Curve curves[] = {
    {&Ui::TimePlotForm::checkBox_show_nu, TimePlotForm::kinematicViscosityBit,
     "kin. Viscosity (cSt)", &MeasurementData::nu, &TimePlotForm::nuMinRangeKey,
     TimePlotForm::defaultNuMinRange},
    {&Ui::TimePlotForm::checkBox_show_nu_uc, TimePlotForm::mappedViscosityBit,
     "kin. Viscosity mapped (cSt)", &MeasurementData::nuUc, &TimePlotForm::nuMinRangeKey,
     TimePlotForm::defaultNuMinRange},
    {&Ui::TimePlotForm::checkBox_show_eta, TimePlotForm::dynamicViscosityBit,
     "dyn. Viscosity (mPas)", &MeasurementData::eta, &TimePlotForm::etaMinRangeKey,
     TimePlotForm::defaultEtaMinRange},
    {&Ui::TimePlotForm::checkBox_show_rho, TimePlotForm::densityBit, "Density (kg/m³)",
     &MeasurementData::rho, &TimePlotForm::rhoMinRangeKey, TimePlotForm::defaultRhoMinRange},
    {&Ui::TimePlotForm::checkBox_show_T, TimePlotForm::temperatureBit, "Temperature (°C)",
     &MeasurementData::T, &TimePlotForm::TMinRangeKey, TimePlotForm::defaultTMinRange},
};

// One notch of the wheel with Ctrl held shows a fifth less time, or a quarter more.
constexpr double zoomStep = 1.25;

const QString windowDateTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString windowTimeFormat = QStringLiteral("HH:mm:ss");

// "2026-12-13 08:00:00 to 09:00:00", the date written again only when it changes.
QString rangeText(const QDateTime &from, const QDateTime &to)
{
    return QStringLiteral("%1 to %2")
        .arg(from.toString(windowDateTimeFormat),
             to.toString(from.date() == to.date() ? windowTimeFormat : windowDateTimeFormat));
}

// A value someone typed into the settings file that is not a finite number would leave the band
// without a range; the default serves instead.
double readMinRange(const QSettings &settings, const QString &key, double defaultValue)
{
    bool ok = false;
    // A missing key yields the default; a stored value that does not convert leaves ok false.
    const double value = settings.value(key, defaultValue).toDouble(&ok);
    return ok && std::isfinite(value) ? value : defaultValue;
}

} // namespace

int TimePlotForm::visibleTimeUnits(int index)
{
    // An index outside the table takes the nearest entry: -1 gives 100 units, 8 gives 48'384'000.
    return visibleTimes[std::clamp(index, 0, visibleTimeCount - 1)].units;
}

TimePlotForm::TimePlotForm(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::TimePlotForm)
{
    ui->setupUi(this);

    // No slot call for the first entry: the scroll bar keeps its steps until the entry changes.
    {
        const QSignalBlocker blocker(ui->comboBox_time);
        for (const VisibleTime &entry : visibleTimes)
            ui->comboBox_time->addItem(QString::fromLatin1(entry.caption));
    }
    // Before any store is set, this places a window of the first entry's length ending at the
    // current time.
    updateTimeRange();

    // When mapping is off the box stays hidden, and setVisibleGraphs never checks it.
    if (!viscosityMapping)
        ui->checkBox_show_nu_uc->hide();
    for (const Curve &curve : curves)
        connect(ui->*curve.box, &QCheckBox::clicked, this, &TimePlotForm::changeVisableGraphs);
    connect(ui->timePlot, &TimePlotWidget::wheelEventReceived, this,
            &TimePlotForm::on_wheelEventReceived);
    connect(ui->timePlot, &TimePlotWidget::selectionChanged, this, &TimePlotForm::selectionChanged);
    // A second handler of the same signal: keeps the selection for the zoom button and shows it
    // with its length in whole seconds.
    connect(ui->timePlot, &TimePlotWidget::selectionChanged, this,
            [this](const QDateTime &left, const QDateTime &right) {
                selectedFrom = left;
                selectedTo = right;
                ui->label_selection->setText(QStringLiteral("Selection: %1 (%2)")
                                                 .arg(rangeText(left, right),
                                                      durationText(left.msecsTo(right) / 1000)));
                ui->pushButton_zoomSelection->setEnabled(true);
            });

    // Parented to the plot, which owns the action.
    auto *save = new QAction(QStringLiteral("Save Picture..."), ui->timePlot);
    connect(save, &QAction::triggered, this, &TimePlotForm::savePictureAs);
    ui->timePlot->addAction(save);
    ui->timePlot->setContextMenuPolicy(Qt::ActionsContextMenu);
}

QString TimePlotForm::savePicture(const QString &fileName)
{
    return savePictureFile(*ui->timePlot, fileName);
}

void TimePlotForm::savePictureAs()
{
    ::savePictureAs(*ui->timePlot);
}

TimePlotForm::~TimePlotForm()
{
    delete ui;
}

void TimePlotForm::setMeasurementData(MeasurementData *data)
{
    if (data == nullptr)
        return;
    store = data;
    // The curves first, so the plot has its data when the range places the window.
    changeVisableGraphs();
    updateTimeRange();
}

void TimePlotForm::setVisibleTimeIndex(int index)
{
    // The combo box calls its slot only when the index differs, so the range is recomputed here as
    // well.
    if (index >= 0 && index < visibleTimeCount)
        ui->comboBox_time->setCurrentIndex(index);
    updateTimeRange();
}

int TimePlotForm::visibleTimeIndex() const
{
    return ui->comboBox_time->currentIndex();
}

void TimePlotForm::setVisibleGraphs(uint32_t mask)
{
    // Set before the boxes, so visibleGraphs returns the request while no store is set; with a
    // store changeVisableGraphs recomputes it from the boxes.
    visibleGraphMask = mask;
    for (const Curve &curve : curves) {
        QCheckBox *box = ui->*curve.box;
        const bool available = box != ui->checkBox_show_nu_uc || viscosityMapping;
        box->setChecked(available && (mask & curve.bit) != 0);
    }
    changeVisableGraphs();
}

uint32_t TimePlotForm::visibleGraphs() const
{
    return visibleGraphMask;
}

qint64 TimePlotForm::windowUnits() const
{
    return zoomUnits > 0 ? zoomUnits : visibleTimeUnits(visibleTimeIndex());
}

void TimePlotForm::follow()
{
    followNewest = true;
    updateTimeRange();
}

void TimePlotForm::updateTimeRange()
{
    const qint64 windowUnits = this->windowUnits();
    QDateTime first;
    QDateTime last;
    // Without records the window ends now: the span equals the window length, minimum and maximum
    // meet, and the value maps back to the current time.
    if (store == nullptr || store->timestamps.isEmpty()) {
        last = QDateTime::currentDateTime();
        first = last.addMSecs(-windowUnits * scrollUnitMs);
    } else {
        first = store->timestamps.constFirst();
        last = store->timestamps.constLast();
    }

    // The scroll bar counts in int: 6.8 years of 100 ms. Records further back than that from the
    // newest cannot be scrolled to, rather than the count wrapping round.
    qint64 spanUnits = first.msecsTo(last) / scrollUnitMs;
    if (spanUnits > std::numeric_limits<int>::max()) {
        spanUnits = std::numeric_limits<int>::max();
        // first moves forward so that value zero still stands for first.
        first = last.addMSecs(-spanUnits * scrollUnitMs);
    }

    // The scroll bar's value is the window's right edge counted from the first record. With less
    // data than one window the maximum falls below the minimum, which pulls the minimum down to
    // it: the window then ends at the newest record and reaches back before the first.
    QScrollBar *scrollBar = ui->horizontalScrollBar_time;
    {
        const QSignalBlocker blocker(scrollBar);
        scrollBar->setMinimum(int(windowUnits));
        scrollBar->setMaximum(int(spanUnits));
        // Parked, the value stays where it was unless the new range clamps it.
        if (followNewest)
            scrollBar->setValue(scrollBar->maximum());
    }

    // A value of 36'000 puts the right edge one hour after the first record.
    const QDateTime end = first.addMSecs(qint64(scrollBar->value()) * scrollUnitMs);
    ui->timePlot->setVisibleTimeInterval(end.addMSecs(-windowUnits * scrollUnitMs), end);
    updateWindowTexts();
}

void TimePlotForm::setScrollSteps()
{
    // A page is one window, a step (one notch of the wheel moves three) a hundredth of it.
    const int units = int(windowUnits());
    ui->horizontalScrollBar_time->setPageStep(units);
    // A 1-minute window of 600 units steps 6 units, 0.6 s; windows under 100 units step one unit.
    ui->horizontalScrollBar_time->setSingleStep(std::max(1, units / 100));
}

void TimePlotForm::on_comboBox_time_currentIndexChanged(int)
{
    // Choosing an entry ends a zoom.
    zoomUnits = 0;
    setScrollSteps();
    updateTimeRange();
}

void TimePlotForm::on_horizontalScrollBar_time_valueChanged(int value)
{
    // Reaching the maximum, by hand or by a wheel event sent here, resumes following; any other
    // value parks the window.
    followNewest = value == ui->horizontalScrollBar_time->maximum();
    updateTimeRange();
}

void TimePlotForm::on_wheelEventReceived(QWheelEvent *event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        zoomAround(event);
        event->accept();
        return;
    }
    // Delivered at once; the scroll bar moves and its valueChanged slot moves the window.
    QCoreApplication::sendEvent(ui->horizontalScrollBar_time, event);
}

void TimePlotForm::zoomAround(QWheelEvent *event)
{
    // A notch is 120 in angleDelta; positive notches shrink the window, negative ones widen it.
    const double notches = event->angleDelta().y() / 120.0;
    const QDateTime start = ui->timePlot->windowStart();
    const QDateTime end = ui->timePlot->windowEnd();
    if (notches == 0 || !start.isValid() || !end.isValid() || !(start < end))
        return;
    const qint64 units = windowUnits();
    // One notch on a 600-unit window gives round(600 / 1.25) = 480 units.
    const qint64 zoomed = std::clamp<qint64>(std::llround(double(units) * std::pow(zoomStep, -notches)),
                                             minZoomUnits, maxZoomUnits());
    // At a limit the length no longer changes and the window stays where it is.
    if (zoomed == units)
        return;
    // The time under the pointer stays under it.
    QDateTime anchor = ui->timePlot->xToTime(qRound(event->position().x()));
    // Without a time under the pointer the right edge is the anchor, so share is 1 and the end
    // stays put.
    if (!anchor.isValid())
        anchor = end;
    // share is the anchor's place across the window, 0 at its start, 1 at its end; the new end
    // lies (1 - share) of the new length after the anchor. An anchor in the middle with 480 units
    // zoomed puts the end 24 s after it.
    const double share = std::clamp(double(start.msecsTo(anchor)) / double(start.msecsTo(end)), 0.0, 1.0);
    showWindow(zoomed, anchor.addMSecs(std::llround((1.0 - share) * double(zoomed * scrollUnitMs))));
}

void TimePlotForm::showWindow(qint64 units, const QDateTime &end)
{
    zoomUnits = units;
    setScrollSteps();
    // First the scroll bar's range for the new length, then its place.
    followNewest = false;
    updateTimeRange();
    QScrollBar *scrollBar = ui->horizontalScrollBar_time;
    if (store != nullptr && !store->timestamps.isEmpty() && end.isValid()) {
        // The maximum stands for the newest record.
        const qint64 back = end.msecsTo(store->timestamps.constLast()) / scrollUnitMs;
        const qint64 value = std::clamp<qint64>(qint64(scrollBar->maximum()) - back,
                                                scrollBar->minimum(), scrollBar->maximum());
        // Blocked so the value-changed slot does not decide following; the line below does.
        const QSignalBlocker blocker(scrollBar);
        scrollBar->setValue(int(value));
    }
    followNewest = scrollBar->value() >= scrollBar->maximum();
    updateTimeRange();
}

void TimePlotForm::on_pushButton_zoomSelection_clicked()
{
    if (!selectedFrom.isValid() || !selectedTo.isValid())
        return;
    // A 0.5 s selection is 5 units, clamped up to 10: a 1 s window ending at selectedTo.
    showWindow(std::clamp<qint64>(selectedFrom.msecsTo(selectedTo) / scrollUnitMs, minZoomUnits,
                                  maxZoomUnits()),
               selectedTo);
}

void TimePlotForm::on_pushButton_resetZoom_clicked()
{
    // Following, dropping the zoom is enough, since the window stays at the newest record; parked,
    // the window keeps its right edge and takes the entry's length.
    if (followNewest) {
        zoomUnits = 0;
        setScrollSteps();
        updateTimeRange();
    } else {
        showWindow(0, ui->timePlot->windowEnd());
    }
}

void TimePlotForm::on_pushButton_follow_clicked()
{
    follow();
}

void TimePlotForm::updateWindowTexts()
{
    const QDateTime start = ui->timePlot->windowStart();
    const QDateTime end = ui->timePlot->windowEnd();
    QString window;
    if (start.isValid() && end.isValid()) {
        window = rangeText(start, end);
        if (zoomUnits > 0)
            window += QStringLiteral(" (zoomed to %1)").arg(durationText(zoomUnits * scrollUnitMs / 1000));
    }
    ui->label_window->setText(window);
    ui->label_viewState->setText(followNewest ? QStringLiteral("Following newest")
                                              : QStringLiteral("Parked"));
    ui->pushButton_follow->setEnabled(!followNewest);
    ui->pushButton_resetZoom->setEnabled(zoomUnits > 0);
}

void TimePlotForm::changeVisableGraphs()
{
    if (store == nullptr)
        return;

    // Read again at each call, so an edit to the file takes effect at the next change of curves.
    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.beginGroup(settingsGroup);
    // Rebuilt from the boxes, so bits of curves whose box is unchecked or hidden drop out.
    visibleGraphMask = 0;
    QStringList titles;
    QVector<QVector<double> *> series;
    QVector<double> minRanges;
    QVector<const ValueSummary *> summaries;
    for (const Curve &curve : curves) {
        if (!(ui->*curve.box)->isChecked())
            continue;
        visibleGraphMask |= curve.bit;
        titles.append(QString::fromUtf8(curve.title));
        // The plot gets the address of the store's vector, not a copy of its values.
        series.append(&(store->*curve.sequence));
        summaries.append(store->summaryOf(&(store->*curve.sequence)));
        minRanges.append(readMinRange(settings, *curve.minRangeKey, curve.defaultMinRange));
    }
    ui->timePlot->setData(&store->timestamps, titles, series, &store->systemState, minRanges,
                          summaries, &store->stateSummary());
    // Emitted at every call, also when the mask is unchanged.
    emit visibleGraphsChanged(visibleGraphMask);
}
