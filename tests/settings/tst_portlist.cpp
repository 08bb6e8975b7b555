// The connection panel's port list: virtual ports named in the settings file beside the
// system's, and the rule that decides when the shown list is replaced.

#include "settings/portlist.h"
#include "tests/settings/pseudoterminal.h"

#include <QtTest>

namespace {

using Entries = QList<SerialPortEntry>;

// Compares entries as the panel shows them, through portEntryText, so a failure prints readable
// lines.
QStringList texts(const Entries &entries)
{
    QStringList result;
    for (const SerialPortEntry &entry : entries)
        result.append(portEntryText(entry));
    return result;
}

} // namespace

// The metatype declaration is needed for QTest::addColumn<Entries> in changed_data.
Q_DECLARE_METATYPE(Entries)

class tst_PortList : public QObject
{
    Q_OBJECT

private slots:
    // Relative virtual-port paths resolve against the working directory, so each test runs inside
    // workDir.
    void init();
    void cleanup();
    void settingPaths_data();
    void settingPaths();
    void virtualPortsThatExistFollowTheSystemPorts();
    void aSystemPortNamedAgainIsNotRepeated();
    void changed_data();
    void changed();
    void stampFollowsDevicesAndVirtualPorts();

private:
    // One directory for the whole test object: links made by one test stay for the later ones.
    QTemporaryDir workDir;
    QString previousDir;
};

void tst_PortList::init()
{
    // Saved so that cleanup can return to the directory the run started in.
    previousDir = QDir::currentPath();
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void tst_PortList::cleanup()
{
    QDir::setCurrent(previousDir);
}

void tst_PortList::settingPaths_data()
{
    QTest::addColumn<QVariant>("setting");
    QTest::addColumn<QStringList>("relative"); // to the working directory, or absolute

    QTest::newRow("no key") << QVariant() << QStringList();
    QTest::newRow("a single path") << QVariant(QStringLiteral("/dev/pts/3")) << QStringList{QStringLiteral("/dev/pts/3")};
    QTest::newRow("a list, blanks trimmed and empty entries dropped")
        << QVariant(QStringList{QStringLiteral(" /dev/pts/3"), QStringLiteral(""), QStringLiteral("/tmp/sensor ")}) << QStringList{QStringLiteral("/dev/pts/3"), QStringLiteral("/tmp/sensor")};
    // A bare name would be opened as /dev/<name> by the serial port.
    QTest::newRow("relative to the working directory")
        << QVariant(QStringLiteral("run/../simulated-sensor")) << QStringList{QStringLiteral("simulated-sensor")};
    // "run/../sensor" and "sensor" resolve to the same absolute path, so only the first of each
    // pair is kept, in first-seen order.
    QTest::newRow("repeats listed once")
        << QVariant(QStringList{QStringLiteral("/dev/pts/3"), QStringLiteral("run/../sensor"), QStringLiteral("/dev/pts/3"), QStringLiteral("sensor")})
        << QStringList{QStringLiteral("/dev/pts/3"), QStringLiteral("sensor")};
    QStringList many;
    QStringList firstOnes;
    // 100000 paths are given; only the first maxVirtualPorts are expected back, in order.
    for (int i = 0; i < 100000; ++i) {
        many << QStringLiteral("/tmp/sensor-%1").arg(i);
        if (i < maxVirtualPorts)
            firstOnes << many.last();
    }
    QTest::newRow("bounded") << QVariant(many) << firstOnes;
}

void tst_PortList::settingPaths()
{
    QFETCH(QVariant, setting);
    QFETCH(QStringList, relative);
    // Only the bounded row yields exactly maxVirtualPorts paths, and for it the truncation warning
    // is expected, so it does not fail the run as an unexpected message.
    if (relative.size() == maxVirtualPorts)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Port list: only the first")));

    QStringList expected;
    // The expected paths are made absolute against the current directory; absolute ones pass
    // through unchanged.
    for (const QString &path : relative)
        expected.append(QDir::current().absoluteFilePath(path));
    QCOMPARE(virtualPortPaths(setting), expected);
}

void tst_PortList::virtualPortsThatExistFollowTheSystemPorts()
{
    PseudoTerminal pty;
    QVERIFY(!pty.path.isEmpty());
    const QString link = QDir::current().absoluteFilePath(QStringLiteral("simulated-sensor"));
    QVERIFY(QFile::link(pty.path, link));
    // A link whose target does not exist, to check that dangling links are not offered.
    QVERIFY(QFile::link(QStringLiteral("/nonexistent/pts/99"), QStringLiteral("dangling")));

    const Entries system = availablePortEntries({});
    // Of the four paths, "missing" does not exist and "dangling" leads nowhere, so only the
    // pseudo-terminal and the link are expected, in the order given.
    const Entries all = availablePortEntries(
        virtualPortPaths(QStringList{pty.path, QStringLiteral("missing"), QStringLiteral("dangling"),
                                     QStringLiteral("simulated-sensor")}));

    // System ports come first and are unchanged by the virtual ones.
    QCOMPARE(texts(all.mid(0, system.size())), texts(system));
    // The link keeps its own name: re-pointed at another pseudo-terminal it still leads there.
    QCOMPARE(texts(all.mid(system.size())),
             (QStringList{pty.path + QStringLiteral(" : virtual port"), link + QStringLiteral(" : virtual port")}));
}

void tst_PortList::aSystemPortNamedAgainIsNotRepeated()
{
    const Entries system = availablePortEntries({});
    if (system.isEmpty())
        QSKIP("this machine has no serial port");
    // portName is a bare name, so the device path is built under /dev to name it the way a
    // settings file would.
    const QString device = QStringLiteral("/dev/") + system.first().portName;
    if (!QFileInfo::exists(device))
        QSKIP("the first port is not a device under /dev");

    QCOMPARE(texts(availablePortEntries({device})), texts(system));
}

void tst_PortList::changed_data()
{
    QTest::addColumn<Entries>("shown");
    QTest::addColumn<Entries>("found");
    QTest::addColumn<bool>("changed");

    const SerialPortEntry usb0{QStringLiteral("ttyUSB0"), QStringLiteral("FT232R USB UART")};
    const SerialPortEntry usb1{QStringLiteral("ttyUSB1"), QStringLiteral("CP2102 USB to UART")};
    const SerialPortEntry pts{QStringLiteral("/tmp/sensor"), QStringLiteral("virtual port")};

    // An empty list replaced by a found port counts as a change.
    QTest::newRow("first scan") << Entries{} << Entries{usb0} << true;
    QTest::newRow("nothing there, nothing shown") << Entries{} << Entries{} << false;
    QTest::newRow("same ports") << Entries{usb0, pts} << Entries{usb0, pts} << false;
    QTest::newRow("adapter plugged in") << Entries{usb0} << Entries{usb0, usb1} << true;
    QTest::newRow("adapter pulled") << Entries{usb0, usb1} << Entries{usb1} << true;
    QTest::newRow("another adapter in the same place")
        << Entries{usb0, pts} << Entries{usb1, pts} << true;
    // Connect would otherwise open the wrong adapter.
    QTest::newRow("names swapped, descriptions in the same order")
        << Entries{usb0, usb1}
        << Entries{{usb1.portName, usb0.description}, {usb0.portName, usb1.description}} << true;
    // A single port whose name alone changed counts as changed.
    QTest::newRow("renamed while hidden") << Entries{usb0} << Entries{{QStringLiteral("ttyUSB7"), usb0.description}} << true;
    QTest::newRow("the same") << Entries{usb0, pts} << Entries{usb0, pts} << false;
}

void tst_PortList::changed()
{
    QFETCH(Entries, shown);
    QFETCH(Entries, found);
    QTEST(portListChanged(shown, found), "changed");
}

void tst_PortList::stampFollowsDevicesAndVirtualPorts()
{
    QTemporaryDir devices;
    QTemporaryDir links;
    PseudoTerminal pty;
    QVERIFY(devices.isValid() && links.isValid() && !pty.path.isEmpty());
    const QStringList virtualPaths{links.filePath(QStringLiteral("sensor"))};

    // Computing the stamp twice over unchanged inputs must give the same bytes, or the list would
    // be rebuilt at every scan.
    const QByteArray quiet = portListStamp(virtualPaths, devices.path());
    QCOMPARE(portListStamp(virtualPaths, devices.path()), quiet);

    // An adapter plugged in: its device node appears.
    QFile node(devices.filePath(QStringLiteral("ttyUSB0")));
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    const QByteArray plugged = portListStamp(virtualPaths, devices.path());
    QVERIFY(plugged != quiet);

    // A virtual port appears, then its device goes and leaves the link dangling.
    QVERIFY(QFile::link(pty.path, virtualPaths.first()));
    const QByteArray linked = portListStamp(virtualPaths, devices.path());
    QVERIFY(linked != plugged);
    // The stamps for a dangling link and for a path that does not exist are equal, so the stamp
    // does not depend on the names of absent virtual paths.
    QVERIFY(QFile::link(links.filePath(QStringLiteral("gone")), links.filePath(QStringLiteral("dangling"))));
    QVERIFY(portListStamp({links.filePath(QStringLiteral("dangling"))}, devices.path())
            == portListStamp({links.filePath(QStringLiteral("missing"))}, devices.path()));
}

// No widgets are involved, so a core application is enough.
QTEST_GUILESS_MAIN(tst_PortList)
#include "tst_portlist.moc"
