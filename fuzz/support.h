#pragma once

// What the file-reading fuzz targets share: a quiet log, an application for the classes that
// want one, and a folder of their own for the files they read and write.

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

// What must hold after an input: a crash the fuzzer reports, with the input that did it.
inline void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

inline void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

// Once per process: offscreen, with the log silenced (every rejected line logs a warning).
inline void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    new QApplication(argc, argv);
    qInstallMessageHandler(silence);
}

inline QString folder()
{
    static QTemporaryDir dir;
    return dir.path();
}

// The bytes as the file name in the folder; the name, or empty if it could not be written.
inline QString writeFile(const QString &name, const uint8_t *data, size_t size)
{
    const QString path = folder() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    if (file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        return QString();
    return path;
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace fuzzsupport
