// Both plots on a screen of twice the pixel density (run with QT_SCALE_FACTOR=2): drawn at the
// screen's density rather than drawn small and enlarged, so lines keep their logical width and
// place and stay sharp. "Sharp" is probed on plots made only of horizontal and vertical lines on
// whole logical pixels: at density 2 every such line covers whole device pixels, so away from
// text each pixel has one of the plot's own colours; a plot drawn at density 1 and enlarged
// shows the blended edges of its 1 pixel lines instead, which the control case checks.

#include "plot/plotwidget.h"
#include "plot/timeplotwidget.h"

#include <QImage>
#include <QPixmap>
#include <QtTest>

#include <cstdlib>

namespace {

const QColor white(255, 255, 255);
const QColor black(0, 0, 0);
const QColor gridGrey(191, 191, 191);
const QColor curveBlue(30, 144, 255);

// Pixels inside box whose colour is none of the given ones; a few steps of rounding allowed.
int blendedPixels(const QImage &image, const QRect &box, const QVector<QColor> &colours)
{
    auto near = [](const QColor &a, const QColor &b) {
        return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4
            && std::abs(a.blue() - b.blue()) <= 4;
    };
    int count = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += std::none_of(colours.begin(), colours.end(),
                                  [&](const QColor &own) { return near(c, own); });
        }
    }
    return count;
}

// What the widget shows on its screen, in device pixels.
QImage grabbed(QWidget &widget)
{
    const QPixmap pixmap = widget.grab();
    [&] {
        QCOMPARE(pixmap.devicePixelRatio(), 2.0);
        QCOMPARE(pixmap.size(), widget.size() * 2);
    }();
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

// The same widget drawn at density 1, as it would look enlarged from a plain pixmap.
QImage atDensityOne(QWidget &widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    widget.render(&image);
    return image;
}

QRect doubled(const QRect &logical)
{
    return QRect(logical.topLeft() * 2, logical.size() * 2);
}

} // namespace

class tst_HighDpiPlots : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void timePlotSharpAtDensityTwo();
    void xyPlotSharpAtDensityTwo();
};

void tst_HighDpiPlots::initTestCase()
{
    QWidget probe;
    if (probe.devicePixelRatioF() != 2.0)
        QFAIL("the screen's density is not 2: run with QT_SCALE_FACTOR=2");
}

void tst_HighDpiPlots::timePlotSharpAtDensityTwo()
{
    // Two bands of a constant value, one sample a second over a 400 s window from a multiple of
    // 30 s: horizontal curves, the band separator, dashed value and time grid lines, all on
    // whole pixels. 0.03 in a band of range 1 keeps the value grid off the band edges.
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'010'000);
    QVector<QDateTime> timestamps;
    QVector<double> first;
    QVector<double> second;
    QVector<uint16_t> states;
    for (int i = 0; i <= 400; ++i) {
        timestamps.append(t0.addSecs(i));
        first.append(0.03);
        second.append(0.03);
        states.append(0);
    }
    TimePlotWidget plot;
    plot.resize(475, 300);
    QVERIFY(plot.setData(&timestamps, {QStringLiteral("first"), QStringLiteral("second")},
                         {&first, &second}, &states, {1.0, 1.0}));
    QVERIFY(plot.setVisibleTimeInterval(t0, t0.addSecs(400)));

    // Right of the band titles and value labels, above the upright time labels.
    const QRect clearOfText(200, 0, 270, 200);
    const QVector<QColor> own{white, black, gridGrey, curveBlue};
    const QImage image = grabbed(plot);
    QCOMPARE(blendedPixels(image, doubled(clearOfText), own), 0);
    QVERIFY(blendedPixels(atDensityOne(plot), clearOfText, own) > 100);

    // The 2 pixel separator between the bands, at y = 150, keeps its place and width: four
    // device rows 298..301, with no black above or below.
    const int x = 2 * 215 + 1;
    for (int y = 298; y <= 301; ++y)
        QCOMPARE(image.pixelColor(x, y), black);
    QVERIFY(image.pixelColor(x, 297) != black);
    QVERIFY(image.pixelColor(x, 302) != black);
}

void tst_HighDpiPlots::xyPlotSharpAtDensityTwo()
{
    // Ticks at every whole number of -5..5 and the solid zero lines through (400, 200); the only
    // series is two dots in the corners of the box, outside the probed part.
    PlotWidget plot;
    plot.resize(800, 400);
    plot.plot({-5, 5}, {-5, 5}, PlotStyle::Points);
    QCOMPARE(plot.mapToPixel(0, 0), QPoint(400, 200));

    const QRect insideTheBox(100, 100, 600, 200);
    const QVector<QColor> own{white, gridGrey};
    const QImage image = grabbed(plot);
    QCOMPARE(blendedPixels(image, doubled(insideTheBox), own), 0);
    QVERIFY(blendedPixels(atDensityOne(plot), insideTheBox, own) > 100);

    // The 1 pixel zero line covers exactly two device rows at full strength, between two 5 s
    // grid columns.
    const int x = 2 * 432;
    QCOMPARE(image.pixelColor(x, 398), white);
    QCOMPARE(image.pixelColor(x, 399), gridGrey);
    QCOMPARE(image.pixelColor(x, 400), gridGrey);
    QCOMPARE(image.pixelColor(x, 401), white);
}

QTEST_MAIN(tst_HighDpiPlots)
#include "tst_highdpiplots.moc"
