#include "settings/portlist.h"

#include <QDebug>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <sys/stat.h>

QStringList virtualPortPaths(const QVariant &setting)
{
    QStringList paths;
    for (const QString &path : setting.toStringList()) {
        const QString trimmed = path.trimmed();
        // Absolute, but with its symbolic links kept: a link that is later pointed at another
        // pseudo-terminal still leads to the right one when the port is opened.
        if (trimmed.isEmpty())
            continue;
        const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(trimmed));
        if (paths.contains(absolute))
            continue;
        // Each one is looked at on every scan; a list this long is a mistake in the file, not a
        // plant's ports, and would keep a core busy.
        if (paths.size() == maxVirtualPorts) {
            qWarning().noquote() << "Port list: only the first" << maxVirtualPorts
                                 << "virtual ports of the settings file are offered";
            break;
        }
        paths.append(absolute);
    }
    return paths;
}

QList<SerialPortEntry> availablePortEntries(const QStringList &virtualPaths)
{
    QList<SerialPortEntry> entries;
    QStringList systemDevices;
    const QList<QSerialPortInfo> systemPorts = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : systemPorts) {
        entries.append({port.portName(), port.description()});
        systemDevices.append(QFileInfo(port.systemLocation()).canonicalFilePath());
    }
    for (const QString &path : virtualPaths) {
        // Empty when the path does not exist (a dangling link included).
        const QString device = QFileInfo(path).canonicalFilePath();
        if (!device.isEmpty() && !systemDevices.contains(device))
            entries.append({path, virtualPortDescription});
    }
    return entries;
}

bool portListChanged(const QList<SerialPortEntry> &shown, const QList<SerialPortEntry> &found)
{
    if (shown.size() != found.size())
        return true;
    for (int i = 0; i < shown.size(); ++i) {
        if (shown.at(i).portName != found.at(i).portName
            || shown.at(i).description != found.at(i).description)
            return true;
    }
    return false;
}

QByteArray portListStamp(const QStringList &virtualPaths, const QString &deviceDir)
{
    QByteArray stamp;
    struct stat info{};
    if (::stat(QFile::encodeName(deviceDir).constData(), &info) == 0) {
        stamp = QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.'
            + QByteArray::number(qint64(info.st_mtim.tv_nsec));
    }
    stamp += ':';
    // Follows links: a link left behind by a simulated sensor that has gone counts as missing.
    for (const QString &path : virtualPaths)
        stamp += QFileInfo::exists(path) ? '1' : '0';
    return stamp;
}

QString portEntryText(const SerialPortEntry &entry)
{
    return entry.portName % QStringLiteral(" : ") % entry.description;
}
