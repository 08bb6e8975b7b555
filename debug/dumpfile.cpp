#include "debug/dumpfile.h"

#include "debug/calibrationfile.h"

#include <QDebug>
#include <QFile>

QString dumpFileName(uint32_t serialNumber, const QDateTime &localTime)
{
    const QString serial = QStringLiteral("%1-%2-%3-%4")
                               .arg(serialNumber >> 24, 2, 16, QLatin1Char('0'))
                               .arg(serialNumber >> 16 & 0xFF, 2, 16, QLatin1Char('0'))
                               .arg(serialNumber >> 8 & 0xFF, 2, 16, QLatin1Char('0'))
                               .arg(serialNumber & 0xFF, 2, 16, QLatin1Char('0'))
                               .toUpper();
    // The T is quoted: a literal letter between date and time, not a format character.
    return QStringLiteral("dump-%1-%2.bin").arg(serial, localTime.toString(QStringLiteral("yyyy-MM-dd'T'HH-mm")));
}

QByteArray dumpFileContents(const QVector<uint16_t> &registers)
{
    return registerImageBytes(registers);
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
