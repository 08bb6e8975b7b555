#include "debug/dumpfile.h"

#include "settings/devicesettings.h"

#include <QDebug>
#include <QFile>

QString dumpFileName(uint32_t serialNumber, const QDateTime &localTime)
{
    // The serial number as the Settings tab shows it. The T is quoted: a literal letter between
    // date and time, not a format character.
    return QStringLiteral("dump-%1-%2.bin").arg(formatSerialNumber(serialNumber), localTime.toString(QStringLiteral("yyyy-MM-dd'T'HH-mm")));
}

bool writeDumpFile(const QString &fileName, const QByteArray &contents)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning().noquote() << "DebugTab: cannot open dump file" << fileName << ":" << file.errorString();
        return false;
    }
    const bool written = file.write(contents) == contents.size() && file.flush();
    if (!written)
        qWarning().noquote() << "DebugTab: cannot write dump file" << fileName << ":" << file.errorString();
    file.close();
    return written;
}
