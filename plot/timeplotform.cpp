#include "plot/timeplotform.h"

#include "app/globals.h"
#include "data/measurementdata.h"
#include "ui_timeplotform.h"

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
    QCheckBox *Ui::TimePlotForm::*box;
    uint32_t bit;
    const char *title; // UTF-8
    QVector<double> MeasurementData::*sequence;
    const QString *minRangeKey;
    double defaultMinRange;
};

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

// A value someone typed into the settings file that is not a finite number would leave the band
// without a range; the default serves instead.
double readMinRange(const QSettings &settings, const QString &key, double defaultValue)
{
    bool ok = false;
    const double value = settings.value(key, defaultValue).toDouble(&ok);
    return ok && std::isfinite(value) ? value : defaultValue;
}

} // namespace

int TimePlotForm::visibleTimeUnits(int index)
{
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
    updateTimeRange();

    if (!viscosityMapping)
        ui->checkBox_show_nu_uc->hide();
    for (const Curve &curve : curves)
        connect(ui->*curve.box, &QCheckBox::clicked, this, &TimePlotForm::changeVisableGraphs);
    connect(ui->timePlot, &TimePlotWidget::wheelEventReceived, this,
            &TimePlotForm::on_wheelEventReceived);
    connect(ui->timePlot, &TimePlotWidget::selectionChanged, this, &TimePlotForm::selectionChanged);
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
    changeVisableGraphs();
    updateTimeRange();
}

void TimePlotForm::setVisibleTimeIndex(int index)
{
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

void TimePlotForm::updateTimeRange()
{
    const qint64 windowUnits = visibleTimeUnits(visibleTimeIndex());
    QDateTime first;
    QDateTime last;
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
        if (followNewest)
            scrollBar->setValue(scrollBar->maximum());
    }

    const QDateTime end = first.addMSecs(qint64(scrollBar->value()) * scrollUnitMs);
    ui->timePlot->setVisibleTimeInterval(end.addMSecs(-windowUnits * scrollUnitMs), end);
}

void TimePlotForm::on_comboBox_time_currentIndexChanged(int index)
{
    // A page is one window, a step (one notch of the wheel moves three) a hundredth of it.
    const int windowUnits = visibleTimeUnits(index);
    ui->horizontalScrollBar_time->setPageStep(windowUnits);
    ui->horizontalScrollBar_time->setSingleStep(std::max(1, windowUnits / 100));
    updateTimeRange();
}

void TimePlotForm::on_horizontalScrollBar_time_valueChanged(int value)
{
    followNewest = value == ui->horizontalScrollBar_time->maximum();
    updateTimeRange();
}

void TimePlotForm::on_wheelEventReceived(QWheelEvent *event)
{
    QCoreApplication::sendEvent(ui->horizontalScrollBar_time, event);
}

void TimePlotForm::changeVisableGraphs()
{
    if (store == nullptr)
        return;

    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.beginGroup(settingsGroup);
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
        series.append(&(store->*curve.sequence));
        summaries.append(store->summaryOf(&(store->*curve.sequence)));
        minRanges.append(readMinRange(settings, *curve.minRangeKey, curve.defaultMinRange));
    }
    ui->timePlot->setData(&store->timestamps, titles, series, &store->systemState, minRanges,
                          summaries, &store->stateSummary());
}
