/*
 * Finds the data files the program reads at run time and turns picture files into pixmaps. Every
 * lookup goes through locateFile, which tries a usual folder first and then the installed data
 * folder found from the executable's own folder. loadPicture hands any file other than SVG
 * straight to QPixmap and renders SVG files itself.
 */
#include "base/datafiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QSvgRenderer>

#ifndef TAVO_DATA_DIR_FROM_BINDIR
// A folder relative to the executable's folder; a build may define another before this point.
#define TAVO_DATA_DIR_FROM_BINDIR "../share/tavo-rarivazi"
#endif

QString installedDataDir()
{
    // cleanPath folds the "..", so "/usr/bin/../share/tavo-rarivazi" becomes
    // "/usr/share/tavo-rarivazi".
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/')
                           + QStringLiteral(TAVO_DATA_DIR_FROM_BINDIR));
}

QString locateFile(const QString &fileName, const QString &firstDir, const QString &fallbackDir)
{
    const QString first = QDir(firstDir).filePath(fileName);
    if (QFileInfo(first).isFile())
        return first;
    const QString fallback = QDir(fallbackDir).filePath(fileName);
    if (QFileInfo(fallback).isFile())
        return fallback;
    return first;
}

QString workingDirOrInstalledFile(const QString &fileName)
{
    // Relative on purpose: the label reads the picture from whatever folder the program runs in.
    return locateFile(fileName, QStringLiteral("."), installedDataDir());
}

QString programDirOrInstalledFile(const QString &fileName)
{
    return locateFile(fileName, QCoreApplication::applicationDirPath(), installedDataDir());
}

QPixmap loadPicture(const QString &fileName, qreal devicePixelRatio)
{
    const QFileInfo file(fileName);
    if (file.suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) != 0)
        return QPixmap(fileName);
    // Missing is a normal case (the label stays empty), not one for the renderer's warning.
    if (!file.isFile())
        return QPixmap();
    QSvgRenderer renderer(fileName);
    const QSize size = renderer.defaultSize();
    if (!renderer.isValid() || size.isEmpty())
        return QPixmap();
    // A ratio of zero or below would make an empty pixmap, so 1.0 is used instead.
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // A default size of 100 x 40 at ratio 2 gives 200 x 80 device pixels, shown at 100 x 40 once
    // the ratio is set below.
    QPixmap picture(size * ratio);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        renderer.render(&painter);
    }
    picture.setDevicePixelRatio(ratio);
    return picture;
}
