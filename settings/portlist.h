#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

// The connection panel's list of serial ports: the system's ports, followed by the virtual
// ports (pseudo-terminals, symbolic links to them) that the settings file names. The system
// never lists a pseudo-terminal, so these have to be named by hand.
struct SerialPortEntry
{
    // What the link opens: the system's name for its own ports ("ttyUSB0"), the absolute path
    // for a virtual one (a bare name would be looked for under /dev).
    QString portName;
    QString description;
};

inline const QString virtualPortDescription = QStringLiteral("virtual port");

// The setting's paths, made absolute against the working directory; empty entries and repeats
// are dropped, and no more than maxVirtualPorts are kept. A single path or a list of them.
constexpr int maxVirtualPorts = 64;
QStringList virtualPortPaths(const QVariant &setting);

// The ports there are now: the system's, then those of virtualPaths that exist and are not
// already listed as a system port.
QList<SerialPortEntry> availablePortEntries(const QStringList &virtualPaths);

// Names and descriptions, position by position: a port renamed or moved is a change.
bool portListChanged(const QList<SerialPortEntry> &shown, const QList<SerialPortEntry> &found);

// A cheap summary of what the list depends on, a few stat() calls where asking the system for
// its ports costs milliseconds: the modification time of deviceDir, where the system's serial
// devices come and go, and which of virtualPaths lead to an existing device. While it stays the
// same, a scan would find what the last one found.
QByteArray portListStamp(const QStringList &virtualPaths, const QString &deviceDir = QStringLiteral("/dev"));

// "ttyUSB0 : FT232R USB UART"
QString portEntryText(const SerialPortEntry &entry);
