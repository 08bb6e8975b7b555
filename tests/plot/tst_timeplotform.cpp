// The time plot form: the window it hands the plot for each visible-time entry and scroll bar
// position, following the newest record, the curves it builds from the check boxes, and the
// minimum ranges it reads from the settings file. Each test has its own record store; the
// settings file lives in a temporary working directory.

#include "base/globals.h"
#include "data/measurementdata.h"
#include "plot/textline.h"
#include "plot/timeplotform.h"
#include "plot/timeplotwidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

namespace {

// 2024-01-01 00:00:00 UTC.
const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'704'067'200'000);

// Records every 500 ms for the given span, each value its quantity's number: T 1, rho 2, nu 3,
// eta 4, nuUc 5 (so that each band's range is centred on its own number).
void fillStore(MeasurementData &store, qint64 spanMs, const QDateTime &from = t0)
{
    // The loop includes both ends, so it makes spanMs / 500 + 1 records. For example, 30,000 ms
    // gives 61 records, the last at from + 30 s. A failed append fails the test and leaves this
    // helper early.
    for (qint64 ms = 0; ms <= spanMs; ms += 500)
        QVERIFY(store.append(from.addMSecs(ms), 0, 0, 1, 2, 3, 4, 5));
}

// These helpers look children up by object name and type, and return null if none matches.
QScrollBar *scrollBar(TimePlotForm &form)
{
    return form.findChild<QScrollBar *>(QStringLiteral("horizontalScrollBar_time"));
}

TimePlotWidget *plot(TimePlotForm &form)
{
    return form.findChild<TimePlotWidget *>(QStringLiteral("timePlot"));
}

QCheckBox *checkBox(TimePlotForm &form, const char *name)
{
    return form.findChild<QCheckBox *>(QString::fromLatin1(name));
}

// Restores the process-wide viscosity-mapping switch whatever a test did to it.
class MappingSwitch
{
public:
    // Saves the global and sets it on construction. Because the destructor restores it, the
    // restore also happens when a `QCOMPARE` returns early from the test.
    explicit MappingSwitch(bool on) : previous(viscosityMapping) { viscosityMapping = on; }
    ~MappingSwitch() { viscosityMapping = previous; }

private:
    bool previous;
};

// Midpoint of the pair from `bandRange`; for example, 4.5..5.5 gives 5.
double bandCentre(TimePlotWidget *plot, int band)
{
    const auto [min, max] = plot->bandRange(band);
    return (min + max) / 2;
}

// Height of the band; for example, 4.5..5.5 gives 1.
double bandSpan(TimePlotWidget *plot, int band)
{
    const auto [min, max] = plot->bandRange(band);
    return max - min;
}

// The picture is thrown away. The tests call this before reading `bandRange`, with a size of at
// least 100 × 100 so that a widget that was never shown still has room to lay out.
void paint(TimePlotWidget *plot)
{
    QImage image(plot->size().expandedTo(QSize(100, 100)), QImage::Format_ARGB32);
    plot->render(&image);
}

} // namespace

// Each test builds its own store and form. The viscosity-mapping global is set through
// `MappingSwitch` before a form is built where it matters.
class tst_TimePlotForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void layout();
    void windowLength_data();
    void windowLength();
    void lessDataThanOneWindow();
    void scrollingThroughAnHour();
    void followsNewestUntilScrolledBack();
    void windowWithoutData();
    void visibleTimeIndexOutOfRange();
    void wheelScrollsTime();
    void curveMask_data();
    void curveMask();
    void checkBoxClickRebuildsCurves();
    void noStoreKeepsMask();
    void minimumRangesFromSettings_data();
    void minimumRangesFromSettings();
    void selectionPassesThrough();
    void newRecordRepaintsOnlyThePlot();
    void savesThePlotAsPictureOrDrawing();
    void ctrlWheelZoomsAroundThePointer();
    void zoomToSelectionParksAndFollowReturns();

private:
    // Made the current directory in `initTestCase`, so `settingsFileName` and the saved pictures
    // land in it and are removed with it.
    QTemporaryDir workingDir;
};

void tst_TimePlotForm::initTestCase()
{
    QVERIFY(workingDir.isValid());
    QVERIFY(QDir::setCurrent(workingDir.path()));
}

// Runs before every test. Removing the file keeps one test's settings from reaching the next, and
// rows without a file get the defaults.
void tst_TimePlotForm::init()
{
    QFile::remove(settingsFileName);
}

// The names checked here are the ones the lookup helpers above and the other tests rely on.
void tst_TimePlotForm::layout()
{
    TimePlotForm form;
    QCOMPARE(form.windowTitle(), QStringLiteral("Form"));
    QVERIFY(plot(form));
    const QComboBox *combo = form.findChild<QComboBox *>(QStringLiteral("comboBox_time"));
    QVERIFY(combo);
    // Eight entries, indices 0 to 7. `visibleTimeIndexOutOfRange` relies on this count.
    QCOMPARE(combo->count(), 8);
    QCOMPARE(combo->itemText(0), QStringLiteral("10 sec"));
    QCOMPARE(combo->itemText(7), QStringLiteral("2 months"));
    QCOMPARE(form.visibleTimeIndex(), 0);
    for (const char *name : {"checkBox_show_nu", "checkBox_show_nu_uc", "checkBox_show_eta",
                             "checkBox_show_rho", "checkBox_show_T"}) {
        QVERIFY2(checkBox(form, name), name);
        QVERIFY(!checkBox(form, name)->isChecked());
    }
    QVERIFY(form.findChild<QWidget *>(QStringLiteral("groupBox_visableGraphs")));
}

void tst_TimePlotForm::windowLength_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("10 sec") << 0 << qint64(10);
    QTest::newRow("1 min") << 1 << qint64(60);
    QTest::newRow("10 min") << 2 << qint64(600);
    QTest::newRow("1 hour") << 3 << qint64(3'600);
    QTest::newRow("6 hours") << 4 << qint64(21'600);
    QTest::newRow("2 days") << 5 << qint64(172'800);
    QTest::newRow("2 weeks") << 6 << qint64(1'209'600);
    // 56 days × 86,400 s = 4,838,400 s.
    QTest::newRow("2 months is 56 days") << 7 << qint64(4'838'400);
}

void tst_TimePlotForm::windowLength()
{
    QFETCH(int, index);
    QFETCH(qint64, seconds);

    MeasurementData store;
    // Two hours of records, so every window ends on the last record, even the 56-day one.
    fillStore(store, 7'200'000);
    TimePlotForm form;
    form.setMeasurementData(&store);
    form.setVisibleTimeIndex(index);
    QCOMPARE(form.visibleTimeIndex(), index);
    QCOMPARE(plot(form)->windowEnd(), store.lastTime());
    QCOMPARE(plot(form)->windowStart().secsTo(plot(form)->windowEnd()), seconds);
}

void tst_TimePlotForm::lessDataThanOneWindow()
{
    // 30 s of records under "1 min": the window reaches 30 s back before the first record, and
    // the scroll bar has nowhere to go.
    MeasurementData store;
    fillStore(store, 30'000);
    TimePlotForm form;
    form.setMeasurementData(&store);
    form.setVisibleTimeIndex(1);

    // The last record is at t0+30 s, and the 60 s window reaches back to t0-30 s.
    QCOMPARE(plot(form)->windowStart(), t0.addSecs(-30));
    QCOMPARE(plot(form)->windowEnd(), t0.addSecs(30));
    // The bar counts 100 ms units from the first record to the window's end, so 300 is t0+30 s.
    // Its minimum would be the window length of 600 units, which is past the data's 300, so both
    // ends sit at 300.
    QCOMPARE(scrollBar(form)->minimum(), 300);
    QCOMPARE(scrollBar(form)->maximum(), 300);
    QCOMPARE(scrollBar(form)->value(), 300);
}

void tst_TimePlotForm::scrollingThroughAnHour()
{
    MeasurementData store;
    fillStore(store, 3'600'000);
    TimePlotForm form;
    form.setMeasurementData(&store);
    form.setVisibleTimeIndex(2); // 10 min

    QScrollBar *bar = scrollBar(form);
    // A 10 min window is 6,000 units, the minimum and the page step. An hour of data puts the end
    // at 36,000. One single step of 60 units is 6 s.
    QCOMPARE(bar->minimum(), 6'000);
    QCOMPARE(bar->maximum(), 36'000);
    QCOMPARE(bar->value(), 36'000);
    QCOMPARE(bar->pageStep(), 6'000);
    QCOMPARE(bar->singleStep(), 60);
    QCOMPARE(plot(form)->windowStart(), t0.addSecs(3'000));
    QCOMPARE(plot(form)->windowEnd(), t0.addSecs(3'600));

    // Value 6,000 puts the end at t0+600 s, so the window starts on the first record. Value 20,000
    // below puts the end at t0+2,000 s.
    bar->setValue(6'000);
    QCOMPARE(plot(form)->windowStart(), t0);
    QCOMPARE(plot(form)->windowEnd(), t0.addSecs(600));
    bar->setValue(20'000);
    QCOMPARE(plot(form)->windowStart(), t0.addSecs(1'400));
    QCOMPARE(plot(form)->windowEnd(), t0.addSecs(2'000));
}

void tst_TimePlotForm::followsNewestUntilScrolledBack()
{
    MeasurementData store;
    fillStore(store, 3'600'000);
    TimePlotForm form;
    form.setMeasurementData(&store);
    form.setVisibleTimeIndex(2);

    // At the right end each new record moves the window along.
    fillStore(store, 60'000, t0.addSecs(3'601));
    form.updateTimeRange();
    QCOMPARE(plot(form)->windowEnd(), store.lastTime());
    QCOMPARE(scrollBar(form)->value(), scrollBar(form)->maximum());

    // Scrolled back, the window keeps its place as records arrive.
    scrollBar(form)->setValue(20'000);
    fillStore(store, 60'000, t0.addSecs(3'662));
    form.updateTimeRange();
    // 20,000 units is t0+2,000 s, the same place as before the records arrived.
    QCOMPARE(plot(form)->windowEnd(), t0.addSecs(2'000));
    QCOMPARE(scrollBar(form)->value(), 20'000);

    // Brought back to the end, it follows again.
    scrollBar(form)->setValue(scrollBar(form)->maximum());
    // The batches start 1 s after the previous last record, so their times never repeat.
    fillStore(store, 60'000, t0.addSecs(3'723));
    form.updateTimeRange();
    QCOMPARE(plot(form)->windowEnd(), store.lastTime());
}

void tst_TimePlotForm::windowWithoutData()
{
    // No store, then an empty one: the window ends at the present moment.
    for (const bool withStore : {false, true}) {
        MeasurementData store;
        // Taking the clock before and after the form is built bounds the window's end without
        // depending on how fast the test runs.
        const QDateTime before = QDateTime::currentDateTime();
        TimePlotForm form;
        if (withStore)
            form.setMeasurementData(&store);
        form.setVisibleTimeIndex(3);
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY(plot(form)->windowEnd() >= before && plot(form)->windowEnd() <= after);
        // Index 3 is 1 hour, so the window still spans 3,600 s with no records.
        QCOMPARE(plot(form)->windowStart().secsTo(plot(form)->windowEnd()), qint64(3'600));
    }
}

void tst_TimePlotForm::visibleTimeIndexOutOfRange()
{
    TimePlotForm form;
    form.setVisibleTimeIndex(4);
    // 8 is one past the last entry, and -1 below the first. Both are ignored, and index 4 stays.
    form.setVisibleTimeIndex(8);
    QCOMPARE(form.visibleTimeIndex(), 4);
    form.setVisibleTimeIndex(-1);
    QCOMPARE(form.visibleTimeIndex(), 4);
}

void tst_TimePlotForm::wheelScrollsTime()
{
    MeasurementData store;
    fillStore(store, 3'600'000);
    TimePlotForm form;
    form.setMeasurementData(&store);
    form.setVisibleTimeIndex(2);
    QScrollBar *bar = scrollBar(form);
    bar->setValue(20'000);

    // One notch over the plot moves the scroll bar by whole single steps (60 units, 6 s) and the
    // window with it.
    QWheelEvent notch(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(plot(form), &notch);
    const int moved = bar->value() - 20'000;
    QVERIFY2(moved != 0 && moved % 60 == 0, qPrintable(QString::number(moved)));
    // The window's end is t0 + value × 100 ms; for example, 20,060 gives t0+2,006 s.
    QCOMPARE(plot(form)->windowEnd(), t0.addMSecs(qint64(bar->value()) * 100));
}

void tst_TimePlotForm::curveMask_data()
{
    // Mask bits as the rows use them: T 1, rho 2, nu 4, eta 8, nuUc 16, so 31 is all five.
    // `resultingMask` is what `visibleGraphs` reports once a store is set.
    QTest::addColumn<bool>("mapping");
    QTest::addColumn<uint>("mask");
    QTest::addColumn<uint>("resultingMask");
    QTest::addColumn<QVector<double>>("bandCentres");

    // Bands top to bottom: nu (3), nuUc (5), eta (4), rho (2), T (1).
    QTest::newRow("all with mapping") << true << 31u << 31u << QVector<double>{3, 5, 4, 2, 1};
    QTest::newRow("all without mapping: the mapped curve does not survive")
        << false << 31u << 15u << QVector<double>{3, 4, 2, 1};
    QTest::newRow("density and temperature") << false << 3u << 3u << QVector<double>{2, 1};
    QTest::newRow("mapped viscosity alone") << true << 16u << 16u << QVector<double>{5};
    // 0xFFF1 keeps only bit 1 (T) and bit 16 (nuUc) of the five known bits, which gives 17.
    QTest::newRow("unknown bits dropped") << true << 0xFFF1u << 17u << QVector<double>{5, 1};
    QTest::newRow("none") << true << 0u << 0u << QVector<double>{};
}

void tst_TimePlotForm::curveMask()
{
    QFETCH(bool, mapping);
    QFETCH(uint, mask);
    QFETCH(uint, resultingMask);
    QFETCH(QVector<double>, bandCentres);

    const MappingSwitch mappingSwitch(mapping);
    MeasurementData store;
    fillStore(store, 10'000);
    TimePlotForm form;
    QCOMPARE(checkBox(form, "checkBox_show_nu_uc")->isHidden(), !mapping);
    // The mask is set before the store. The boxes follow it at once, but nuUc stays unchecked
    // while mapping is off.
    form.setVisibleGraphs(mask);
    QCOMPARE(checkBox(form, "checkBox_show_nu_uc")->isChecked(), mapping && (mask & 16) != 0);
    QCOMPARE(checkBox(form, "checkBox_show_T")->isChecked(), (mask & 1) != 0);
    form.setMeasurementData(&store);
    // Only once the store is set does the mask lose the mapped curve; `noStoreKeepsMask` shows
    // that 31 survives without a store.
    QCOMPARE(form.visibleGraphs(), resultingMask);

    TimePlotWidget *timePlot = plot(form);
    QCOMPARE(timePlot->bandCount(), bandCentres.size());
    // Painted before the band ranges are read, as in `minimumRangesFromSettings`.
    paint(timePlot);
    for (int band = 0; band < bandCentres.size(); ++band)
        QCOMPARE(bandCentre(timePlot, band), bandCentres[band]);
}

void tst_TimePlotForm::checkBoxClickRebuildsCurves()
{
    MeasurementData store;
    fillStore(store, 10'000);
    TimePlotForm form;
    form.setMeasurementData(&store);
    // A new form has no box checked, so it has no bands.
    QCOMPARE(plot(form)->bandCount(), 0);

    checkBox(form, "checkBox_show_rho")->click();
    checkBox(form, "checkBox_show_nu")->click();
    // rho 2 + nu 4 = 6. Clicking rho again clears its bit and leaves nu alone.
    QCOMPARE(form.visibleGraphs(), 6u);
    QCOMPARE(plot(form)->bandCount(), 2);
    checkBox(form, "checkBox_show_rho")->click();
    QCOMPARE(form.visibleGraphs(), 4u);
    QCOMPARE(plot(form)->bandCount(), 1);
}

void tst_TimePlotForm::noStoreKeepsMask()
{
    const MappingSwitch mappingSwitch(false);
    TimePlotForm form;
    form.setVisibleGraphs(31);
    QCOMPARE(form.visibleGraphs(), 31u);
    QCOMPARE(plot(form)->bandCount(), 0);
    // A null store keeps the mask at 31 even with mapping off. With a real store, the same mask
    // drops to 15.
    form.setMeasurementData(nullptr);
    QCOMPARE(form.visibleGraphs(), 31u);
}

void tst_TimePlotForm::minimumRangesFromSettings_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QVector<double>>("spans");

    // Flat data: each band is exactly as tall as its minimum range. Bands: nu, nuUc, eta, rho, T.
    QTest::newRow("no file: defaults") << QByteArray() << QVector<double>{1, 1, 1, 10, 1};
    // nuUc takes its height from `nuMinRange`, so it reads 2 here. Data that are flat at rho = 2
    // with a range of 50 span 50.
    QTest::newRow("all keys")
        << QByteArray("[plot]\nnuMinRange=2\netaMinRange=3\nrhoMinRange=50\nTMinRange=0.5\n")
        << QVector<double>{2, 2, 3, 50, 0.5};
    QTest::newRow("other groups do not count")
        << QByteArray("[currentData]\nrhoMinRange=50\n") << QVector<double>{1, 1, 1, 10, 1};
    // A value that does not parse, such as "dense", and the value "nan" both fall back to the
    // default.
    QTest::newRow("not a number gives the default")
        << QByteArray("[plot]\nrhoMinRange=dense\nTMinRange=nan\n")
        << QVector<double>{1, 1, 1, 10, 1};
}

void tst_TimePlotForm::minimumRangesFromSettings()
{
    QFETCH(QByteArray, settings);
    QFETCH(QVector<double>, spans);

    // An empty row writes no file, and `init` has already removed any old one. The file closes at
    // the end of this block, before the form reads it.
    if (!settings.isEmpty()) {
        QFile file(settingsFileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings);
    }
    // Mapping is on and the mask is 31, so all five bands exist in the order the row's spans list
    // them.
    const MappingSwitch mappingSwitch(true);
    MeasurementData store;
    fillStore(store, 10'000);
    TimePlotForm form;
    form.setVisibleGraphs(31);
    form.setMeasurementData(&store);
    paint(plot(form));
    for (int band = 0; band < spans.size(); ++band)
        QCOMPARE(bandSpan(plot(form), band), spans[band]);
}

void tst_TimePlotForm::selectionPassesThrough()
{
    TimePlotForm form;
    QSignalSpy selection(&form, &TimePlotForm::selectionChanged);
    // The form passes the plot's signal on with the same two times.
    emit plot(form)->selectionChanged(t0, t0.addSecs(5));
    QCOMPARE(selection.count(), 1);
    QCOMPARE(selection.at(0).at(0).toDateTime(), t0);
    QCOMPARE(selection.at(0).at(1).toDateTime(), t0.addSecs(5));
}

void tst_TimePlotForm::newRecordRepaintsOnlyThePlot()
{
    MeasurementData store;
    // A minute of records ending 10 s ago, so the form follows data near the present when it is
    // shown.
    fillStore(store, 60'000, QDateTime::currentDateTime().addSecs(-70));
    TimePlotForm form;
    form.setMeasurementData(&store);
    form.resize(800, 600);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // What the form paints itself: only its own background, wherever a child does not cover it.
    struct PaintWatch : QObject
    {
        QObject *plotWidget = nullptr;
        int plotPaints = 0;
        QRegion formPainted;
        bool eventFilter(QObject *object, QEvent *event) override
        {
            if (event->type() != QEvent::Paint)
                return false;
            if (object == plotWidget)
                ++plotPaints;
            else
                formPainted += static_cast<QPaintEvent *>(event)->region();
            // The filter only counts. Returning false lets each paint event reach its widget.
            return false;
        }
    } watch;
    watch.plotWidget = plot(form);
    // The wait lets the first paints after showing finish before the filters go in, so only paints
    // caused by the update below are counted.
    QTest::qWait(100);
    form.installEventFilter(&watch);
    plot(form)->installEventFilter(&watch);

    // What the Live Data tab does for each new measurement, once a second: the plot paints
    // itself over, and nothing behind it needs painting first.
    QVERIFY(store.append(QDateTime::currentDateTime(), 0, 0, 1, 2, 3, 4, 5));
    form.updateTimeRange();
    QTRY_VERIFY(watch.plotPaints > 0);
    // A short extra wait so that a form paint arriving after the plot's paint is still seen.
    QTest::qWait(50);
    const QRect plotArea(plot(form)->mapTo(&form, QPoint(0, 0)), plot(form)->size());
    // The form may paint elsewhere, but not inside the plot's rectangle, mapped to form
    // coordinates.
    QVERIFY(!watch.formPainted.intersects(plotArea));
}

void tst_TimePlotForm::savesThePlotAsPictureOrDrawing()
{
    MeasurementData store;
    fillStore(store, 60000);
    TimePlotForm form;
    form.resize(900, 600);
    form.setMeasurementData(&store);
    // Only the temperature curve, whose title the drawing is searched for below.
    form.setVisibleGraphs(TimePlotForm::temperatureBit);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // A picture of the plot alone, at its size on the screen.
    const QString png = workingDir.filePath(QStringLiteral("plot.png"));
    // `savePicture` returns an empty string on success and a non-empty message on failure. The
    // suffix picks PNG or SVG.
    QCOMPARE(form.savePicture(png), QString());
    // The picture has the plot widget's size, not the form's 900 × 600.
    QCOMPARE(QImage(png).size(), plot(form)->size());

    // A drawing whose texts stay texts.
    const QString svg = workingDir.filePath(QStringLiteral("plot.svg"));
    QCOMPARE(form.savePicture(svg), QString());
    QFile drawing(svg);
    QVERIFY(drawing.open(QIODevice::ReadOnly));
    const QByteArray xml = drawing.readAll();
    QVERIFY(xml.startsWith("<?xml"));
    QVERIFY(xml.contains("<svg"));
    QVERIFY(QString::fromUtf8(xml).contains(QStringLiteral("Temperature (°C)")));

    // A write-protected file stays as it was.
    const QString kept = workingDir.filePath(QStringLiteral("kept.png"));
    {
        QFile file(kept);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("an older picture");
    }
    // The file is made read-only for the owner, so the write must fail.
    QVERIFY(QFile::setPermissions(kept, QFileDevice::ReadOwner | QFileDevice::ReadUser));
    QVERIFY(!form.savePicture(kept).isEmpty());
    QFile old(kept);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("an older picture"));
}

void tst_TimePlotForm::ctrlWheelZoomsAroundThePointer()
{
    MeasurementData store;
    fillStore(store, 3'600'000);
    TimePlotForm form;
    form.resize(900, 600);
    form.setMeasurementData(&store);
    form.setVisibleTimeIndex(2); // 10 min
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    scrollBar(form)->setValue(20'000);
    TimePlotWidget *widget = plot(form);
    auto *reset = form.findChild<QPushButton *>(QStringLiteral("pushButton_resetZoom"));
    // Reset stays disabled until the window differs from the entry's own.
    QVERIFY(reset && !reset->isEnabled());

    // Two notches towards the screen: 0.8 × 0.8 of the window, the time under the pointer kept.
    const int x = widget->width() * 3 / 4;
    const QDateTime under = widget->xToTime(x);
    // Angle delta 240 is two notches of 120. 6,000 × 0.8 × 0.8 = 3,840 units, which is 384 s.
    QWheelEvent zoomIn(QPointF(x, 50), QPointF(widget->mapToGlobal(QPoint(x, 50))), QPoint(), QPoint(0, 240),
                       Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &zoomIn);
    QCOMPARE(form.windowUnits(), qint64(3'840));
    QCOMPARE(widget->windowStart().secsTo(widget->windowEnd()), qint64(384));
    // The time under x = three quarters of the width may move by at most 1 s. The message prints
    // both times.
    QVERIFY2(std::abs(widget->xToTime(x).msecsTo(under)) <= 1'000,
             qPrintable(widget->xToTime(x).toString(Qt::ISODateWithMs) + QLatin1Char(' ') + under.toString(Qt::ISODateWithMs)));
    QVERIFY(reset->isEnabled());
    // Zooming in leaves the right end, so the form stops following.
    QVERIFY(!form.isFollowing());

    // Back to the entry's window, ending where the zoomed one did.
    const QDateTime end = widget->windowEnd();
    // Reset restores the 10 min entry's 6,000 units but keeps the zoomed window's end.
    reset->click();
    QCOMPARE(form.windowUnits(), qint64(6'000));
    QCOMPARE(widget->windowEnd(), end);
    QVERIFY(!reset->isEnabled());

    // Far out it stops at the longest window, far in at a second.
    QWheelEvent zoomOut(QPointF(x, 50), QPointF(widget->mapToGlobal(QPoint(x, 50))), QPoint(), QPoint(0, -120 * 60),
                        Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &zoomOut);
    QCOMPARE(form.windowUnits(), TimePlotForm::maxZoomUnits());
    QWheelEvent farIn(QPointF(x, 50), QPointF(widget->mapToGlobal(QPoint(x, 50))), QPoint(), QPoint(0, 120 * 80),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &farIn);
    QCOMPARE(form.windowUnits(), TimePlotForm::minZoomUnits);
}

void tst_TimePlotForm::zoomToSelectionParksAndFollowReturns()
{
    MeasurementData store;
    fillStore(store, 3'600'000);
    TimePlotForm form;
    form.setMeasurementData(&store);
    form.setVisibleTimeIndex(3); // 1 hour
    auto *zoom = form.findChild<QPushButton *>(QStringLiteral("pushButton_zoomSelection"));
    auto *follow = form.findChild<QPushButton *>(QStringLiteral("pushButton_follow"));
    auto *state = form.findChild<QLabel *>(QStringLiteral("label_viewState"));
    auto *window = form.findChild<TextLine *>(QStringLiteral("label_window"));
    auto *selection = form.findChild<TextLine *>(QStringLiteral("label_selection"));
    QVERIFY(zoom && follow && state && window && selection);
    // Both buttons start disabled, with no selection and the window following.
    QVERIFY(!zoom->isEnabled() && !follow->isEnabled());
    QCOMPARE(state->text(), QStringLiteral("Following newest"));

    const QDateTime from = t0.addSecs(600);
    const QDateTime to = t0.addSecs(900);
    emit plot(form)->selectionChanged(from, to);
    // From t0+600 s to t0+900 s is 300 s, shown as "5 min 0 s". The end date is omitted and only
    // its time appears.
    QCOMPARE(selection->text(), QStringLiteral("Selection: ") + from.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                    + QStringLiteral(" to ") + to.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" (5 min 0 s)"));
    QVERIFY(zoom->isEnabled());
    zoom->click();
    // Zooming to the selection makes the window exactly the selection and parks it.
    QCOMPARE(plot(form)->windowStart(), from);
    QCOMPARE(plot(form)->windowEnd(), to);
    QVERIFY(window->text().startsWith(from.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" to ")));
    QVERIFY(window->text().endsWith(QStringLiteral("(zoomed to 5 min 0 s)")));
    QCOMPARE(state->text(), QStringLiteral("Parked"));
    QVERIFY(follow->isEnabled());

    // Parked, new records leave the window where it is; Follow brings the newest back.
    fillStore(store, 10'000, t0.addSecs(3'601));
    form.updateTimeRange();
    QCOMPARE(plot(form)->windowEnd(), to);
    follow->click();
    // Follow puts the end back on the newest record and disables itself.
    QCOMPARE(plot(form)->windowEnd(), store.lastTime());
    QCOMPARE(state->text(), QStringLiteral("Following newest"));
    QVERIFY(!follow->isEnabled());
}

QTEST_MAIN(tst_TimePlotForm)
#include "tst_timeplotform.moc"
