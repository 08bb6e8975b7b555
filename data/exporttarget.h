#pragma once

#include <QString>

// Why an export must not replace fileName, or an empty text when it may. Both exports write a new
// file beside the target and rename it over the target, which needs no write permission on the
// target itself: a file the user write-protected would be replaced all the same. The permission
// bits are read here rather than left to open(), which lets root write anything. A device or a
// folder of that name is refused too: renaming over /dev/null would take the device away.
// A symbolic link is judged by the file it points to, which is the one the export replaces.
QString exportTargetProblem(const QString &fileName);
