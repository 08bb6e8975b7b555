/*
 * Follows a symbolic link, then refuses an existing target that is not a regular file or has no
 * write permission.
 */
#include "data/exporttarget.h"

#include <QFileInfo>

QString exportTargetProblem(const QString &fileName)
{
    QFileInfo target(fileName);
    if (target.isSymLink())
        target.setFile(target.symLinkTarget());
    // An absent file, or a link whose target is absent, may be created.
    if (!target.exists())
        return QString();
    if (!target.isFile())
        return QStringLiteral("not a regular file");
    const QFile::Permissions anyWrite = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    if (!(target.permissions() & anyWrite) || !target.isWritable())
        return QStringLiteral("the file is write-protected");
    return QString();
}
