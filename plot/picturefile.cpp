/*
 * Saves a widget as a PNG picture or an SVG drawing. savePictureAs asks for a file name and adds a
 * suffix from the chosen filter when the name has neither. It shows a warning when saving fails.
 * savePictureFile does the writing through QSaveFile and returns an error sentence, or an empty
 * string on success.
 */
#include "plot/picturefile.h"

#include "base/globals.h"
#include "data/exporttarget.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QWidget>

namespace {
const QString caption = QStringLiteral("Save Picture");
const QString pngFilter = QStringLiteral("PNG pictures (*.png)");
const QString svgFilter = QStringLiteral("SVG drawings (*.svg)");

bool isSvgName(const QString &fileName)
{
    // The suffix is compared without regard to case, so "plot.SVG" is saved as SVG. Any other
    // name, one without a suffix included, is saved as PNG.
    return QFileInfo(fileName).suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0;
}
} // namespace

QString savePictureFile(QWidget &widget, const QString &fileName)
{
    const QString refusal = exportTargetProblem(fileName);
    // A refusal stops the save before any file is opened, so nothing is created.
    if (!refusal.isEmpty())
        return refusal;
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();

    bool drawn = false;
    if (isSvgName(fileName)) {
        // The widget paints itself into the drawing as onto the screen: lines and texts stay
        // lines and texts, at any zoom.
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(widget.size());
        svg.setViewBox(widget.rect());
        svg.setTitle(widget.window()->windowTitle());
        QPainter painter;
        drawn = painter.begin(&svg);
        if (drawn) {
            widget.render(&painter);
            drawn = painter.end();
        }
    } else {
        // grab() paints the widget into a pixmap at its current size, and that pixmap is written
        // as PNG into the save file.
        drawn = widget.grab().save(&file, "PNG");
    }
    if (!drawn) {
        // Cancelling makes the coming destruction discard the temporary file, so an existing file
        // of that name stays as it was.
        file.cancelWriting();
        return file.error() != QFileDevice::NoError ? file.errorString()
                                                     : QStringLiteral("the picture could not be drawn");
    }
    // Only commit() puts the new file in place of the target name. A failure here also leaves the
    // old file.
    if (!file.commit())
        return file.errorString();
    return QString();
}

QString savePictureAs(QWidget &widget)
{
    QString chosenFilter;
    const QString chosen = QFileDialog::getSaveFileName(&widget, caption, workingDir(),
                                                        pngFilter + QStringLiteral(";;") + svgFilter,
                                                        &chosenFilter);
    if (chosen.isEmpty())
        return QString();
    // The directory is remembered even if the save then fails.
    rememberWorkingDir(chosen);
    QString fileName = chosen;
    const QString suffix = QFileInfo(chosen).suffix().toLower();
    // A name such as "plot.jpg" has neither suffix and becomes "plot.jpg.png", or "plot.jpg.svg"
    // when the SVG filter was chosen.
    if (suffix != QLatin1String("png") && suffix != QLatin1String("svg"))
        fileName += chosenFilter == svgFilter ? QStringLiteral(".svg") : QStringLiteral(".png");
    const QString problem = savePictureFile(widget, fileName);
    if (!problem.isEmpty()) {
        QMessageBox::warning(&widget, caption,
                             QStringLiteral("The picture could not be saved to %1:\n%2").arg(fileName, problem));
        // A failure returns the same empty string as a cancelled dialog, after the warning has
        // already been shown.
        return QString();
    }
    return fileName;
}
