#pragma once

// A file system of 256 kB, mounted for the life of the object, that a test fills as a disk fills
// up and empties again. Mounting takes root, which the suite runs as; elsewhere isMounted() is
// false and the test skips.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

class SmallFileSystem
{
public:
    explicit SmallFileSystem(const QString &mountPoint)
        : mountPoint(mountPoint)
    {
        QDir().mkpath(mountPoint);
        QProcess mount;
        mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                              QStringLiteral("-o"), QStringLiteral("size=256k"),
                                              QStringLiteral("tmpfs"), mountPoint});
        mounted = mount.waitForFinished() && mount.exitStatus() == QProcess::NormalExit
                  && mount.exitCode() == 0;
    }
    ~SmallFileSystem()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {mountPoint});
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool isMounted() const { return mounted; }
    QString filePath(const QString &name) const { return QDir(mountPoint).filePath(name); }

    // Takes every free byte with a file of its own; true when the file system is full then.
    // Pages given to other files may still have room at their ends.
    bool fill()
    {
        const int fd = ::open(QFile::encodeName(fillerName()).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        std::vector<char> block(64 * 1024, 'x');
        int error = 0;
        for (size_t size = block.size(); size > 0; size /= 2) {
            ssize_t written;
            while ((written = ::write(fd, block.data(), size)) > 0) {
            }
            error = written < 0 ? errno : 0;
        }
        ::close(fd);
        return error == ENOSPC;
    }
    // Gives the room back.
    bool makeRoom() { return QFile::remove(fillerName()); }

private:
    QString fillerName() const { return filePath(QStringLiteral("filler")); }

    QString mountPoint;
    bool mounted = false;
};
