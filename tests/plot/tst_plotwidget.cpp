// The XY plot: which series it takes, the box it maps them into, and what it paints where. The
// plot is 800 x 400, so the data box is 640 x 240 pixels centred at (400, 200), from x = 80 to
// 720 and from y = 80 to 320. Probes stay off text, so fonts do not matter.

#include "plot/plotwidget.h"
#include "tests/support/dialogs.h"

#include <QAction>
#include <QImage>
#include <QImageReader>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const QColor white(255, 255, 255);

QImage rendered(PlotWidget &plot)
{
    QImage image(plot.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    plot.render(&image);
    return image;
}

int whitePixelsInRow(const QImage &image, int y, int fromX, int toX)
{
    int count = 0;
    for (int x = fromX; x <= toX; ++x)
        count += image.pixelColor(x, y) == white;
    return count;
}

int whitePixelsInColumn(const QImage &image, int x, int fromY, int toY)
{
    int count = 0;
    for (int y = fromY; y <= toY; ++y)
        count += image.pixelColor(x, y) == white;
    return count;
}

} // namespace

class tst_PlotWidget : public QObject
{
    Q_OBJECT

private slots:
    void unequalLengthsAddNothing();
    void emptyPlotIsBlank();
    void mapsBoundingBoxOntoCentredArea();
    void equalXValuesUseOnePixelPerUnit();
    void isoViewUntilClear();
    void huesAndLegendPositions_data();
    void huesAndLegendPositions();
    void zeroGridLinesSolid();
    void missingValueBreaksLine();
    void savesPictureAsPng();
};

void tst_PlotWidget::unequalLengthsAddNothing()
{
    PlotWidget plot;
    plot.plot({1, 2, 3}, {1, 2}, PlotStyle::Line, QStringLiteral("short"));
    QCOMPARE(plot.seriesCount(), 0);
    QVERIFY(!plot.isVisible());

    plot.plot({1, 2}, {1, 2}, PlotStyle::Line);
    QCOMPARE(plot.seriesCount(), 1);
    QVERIFY(plot.isVisible());
}

void tst_PlotWidget::emptyPlotIsBlank()
{
    // No series: no box, so no ticks; no titles either.
    PlotWidget plot;
    plot.resize(800, 400);
    const QImage image = rendered(plot);
    for (int y = 0; y < image.height(); ++y)
        QCOMPARE(whitePixelsInRow(image, y, 0, image.width() - 1), image.width());
}

void tst_PlotWidget::mapsBoundingBoxOntoCentredArea()
{
    PlotWidget plot;
    plot.resize(800, 400);
    plot.plot({0, 10}, {0, 2}, PlotStyle::Points);
    plot.plot({5, 20}, {-1, 1}, PlotStyle::Line); // box now 0..20 x -1..2
    QCOMPARE(plot.mapToPixel(0, -1), QPoint(80, 320));
    QCOMPARE(plot.mapToPixel(20, 2), QPoint(720, 80));
    QCOMPARE(plot.mapToPixel(10, 0.5), QPoint(400, 200));
    // 32 pixels a unit across, 80 up; y grows upward.
    QCOMPARE(plot.mapToPixel(1, 0), QPoint(112, 240));
}

void tst_PlotWidget::equalXValuesUseOnePixelPerUnit()
{
    PlotWidget plot;
    plot.resize(800, 400);
    plot.plot({3, 3, 3}, {0, 1, 2}, PlotStyle::Points);
    QCOMPARE(plot.mapToPixel(3, 1), QPoint(400, 200));
    QCOMPARE(plot.mapToPixel(4, 1), QPoint(401, 200));
    QCOMPARE(plot.mapToPixel(3, 2), QPoint(400, 80));
}

void tst_PlotWidget::isoViewUntilClear()
{
    // A square box of 10 x 10: 64 pixels a unit across and 24 up, or 24 both ways in iso view.
    PlotWidget plot;
    plot.resize(800, 400);
    plot.plot({0, 10}, {0, 10}, PlotStyle::Line, QString(), true);
    QCOMPARE(plot.mapToPixel(10, 10), QPoint(520, 80));
    plot.plot({0, 10}, {0, 10}, PlotStyle::Points, QString(), false);
    QCOMPARE(plot.mapToPixel(10, 10), QPoint(520, 80));

    plot.clear();
    QCOMPARE(plot.seriesCount(), 0);
    plot.plot({0, 10}, {0, 10}, PlotStyle::Line);
    QCOMPARE(plot.mapToPixel(10, 10), QPoint(720, 80));

    // clear also forgets the old box.
    plot.clear();
    plot.plot({100, 110}, {0, 10}, PlotStyle::Line);
    QCOMPARE(plot.mapToPixel(100, 0), QPoint(80, 320));
}

void tst_PlotWidget::huesAndLegendPositions_data()
{
    QTest::addColumn<int>("style");
    QTest::newRow("lines") << int(PlotStyle::Line);
    QTest::newRow("points") << int(PlotStyle::Points);
}

void tst_PlotWidget::huesAndLegendPositions()
{
    QFETCH(int, style);

    PlotWidget plot;
    plot.resize(800, 400);
    for (int i = 0; i < 4; ++i)
        plot.plot({0, 1}, {0, double(i)}, PlotStyle(style), QStringLiteral("series %1").arg(i));
    const QImage image = rendered(plot);

    // Hues 240, 330, 60 and 150; legend entries from 50 on, 800 / 4 = 200 apart. A line mark runs
    // from 30 to 10 pixels left of its entry, a point mark sits 30 pixels left of it.
    const int hues[] = {240, 330, 60, 150};
    for (int i = 0; i < 4; ++i) {
        const int legendX = 50 + 200 * i;
        const QColor expected = QColor::fromHsv(hues[i], 255, 200, 255).toRgb();
        const int markX = PlotStyle(style) == PlotStyle::Line ? legendX - 20 : legendX - 30;
        QCOMPARE(image.pixelColor(markX, 19), expected);
        QCOMPARE(image.pixelColor(markX, 20), expected);
        QCOMPARE(image.pixelColor(legendX - 40, 20), white);
    }
}

void tst_PlotWidget::zeroGridLinesSolid()
{
    // Ticks at every whole number of -5..5; the zero lines run through (400, 200). A 1 pixel
    // line on a pixel boundary tints the rows (or columns) on both sides.
    PlotWidget plot;
    plot.resize(800, 400);
    plot.plot({-5, 5}, {-5, 5}, PlotStyle::Points);
    QCOMPARE(plot.mapToPixel(0, 0), QPoint(400, 200));
    QCOMPARE(plot.mapToPixel(1, 1), QPoint(464, 176));
    const QImage image = rendered(plot);

    // Between the corner dots, away from the box's edges.
    QCOMPARE(whitePixelsInRow(image, 200, 90, 710), 0);
    QCOMPARE(whitePixelsInColumn(image, 400, 90, 310), 0);
    QVERIFY(whitePixelsInRow(image, 176, 90, 710) > 50);
    QVERIFY(whitePixelsInColumn(image, 464, 90, 310) > 20);
}

void tst_PlotWidget::missingValueBreaksLine()
{
    // The box ignores the NaN, and the line from (0, 0) to (10, 10) breaks at it: nothing is
    // drawn at (5.5, 5.5) on the diagonal, off the grid lines.
    PlotWidget plot;
    plot.resize(800, 400);
    plot.plot({0, 5, 10}, {0, notANumber, 10}, PlotStyle::Line);
    QCOMPARE(plot.mapToPixel(0, 0), QPoint(80, 320));
    QCOMPARE(plot.mapToPixel(10, 10), QPoint(720, 80));
    const QImage image = rendered(plot);
    const QPoint onDiagonal = plot.mapToPixel(5.5, 5.5);
    QCOMPARE(onDiagonal, QPoint(432, 188));
    QCOMPARE(image.pixelColor(onDiagonal), white);

    plot.clear();
    plot.plot({0, 5, 10}, {0, 5, 10}, PlotStyle::Line);
    QVERIFY(rendered(plot).pixelColor(onDiagonal) != white);
}

void tst_PlotWidget::savesPictureAsPng()
{
    QTemporaryDir dir;
    PlotWidget plot;
    plot.resize(800, 400);
    plot.setXLabel(QStringLiteral("Temperature (°C)"));
    plot.plot({0, 10}, {0, 10}, PlotStyle::Line, QStringLiteral("fit"));

    // The file holds what the widget shows: a PNG of its size, with the same pixels.
    const QString named = dir.filePath(QStringLiteral("named.png"));
    QVERIFY(plot.savePicture(named));
    QCOMPARE(QImageReader(named).format(), QByteArray("png"));
    const QImage saved(named);
    QCOMPARE(saved.size(), QSize(800, 400));
    const QImage shown = rendered(plot);
    for (const QPoint probe : {plot.mapToPixel(5, 5), QPoint(30, 20), QPoint(400, 335)})
        QCOMPARE(saved.pixelColor(probe), shown.pixelColor(probe));
    QVERIFY(!plot.savePicture(QStringLiteral("/proc/picture.png")));

    // Through the dialog, as Ctrl+S and the context menu run it: the suffix comes with it.
    QCOMPARE(plot.actions().size(), 1);
    QCOMPARE(plot.actions().first()->shortcut(), QKeySequence(QKeySequence::Save));
    chooseFile(dir.filePath(QStringLiteral("chosen")));
    plot.actions().first()->trigger();
    QCOMPARE(QImageReader(dir.filePath(QStringLiteral("chosen.png"))).format(), QByteArray("png"));
}

QTEST_MAIN(tst_PlotWidget)
#include "tst_plotwidget.moc"
