#pragma once

#include <QPixmap>
#include <QString>

// The pictures the application reads at run time are plain files. In the build tree and in a
// plant folder they lie where the program has always looked (the working directory, or beside
// the executable); an installed copy keeps them in its own data folder under share/, because
// /usr/bin is no place for pictures. These helpers look in the usual place first, then there.

// The installed data folder, found from the executable's own folder so that a package unpacked
// under another prefix still finds its files.
QString installedDataDir();

// The path of fileName in firstDir when it exists there, else in fallbackDir when it exists
// there, else in firstDir again: a missing file stays missing, and the caller's empty picture
// is the same as before.
QString locateFile(const QString &fileName, const QString &firstDir, const QString &fallbackDir);

// fileName in the working directory, else in the installed data folder.
QString workingDirOrInstalledFile(const QString &fileName);

// fileName beside the executable, else in the installed data folder.
QString programDirOrInstalledFile(const QString &fileName);

// A picture file for a label, at its own size in logical pixels and drawn for a screen of the
// given density: a vector picture (.svg) is rendered at that density, so it stays sharp on a
// high-density screen instead of being drawn at one and enlarged. Null when the file is missing
// or unreadable.
QPixmap loadPicture(const QString &fileName, qreal devicePixelRatio);
