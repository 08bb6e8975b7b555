// The Settings tab: the connection panel with its saved choices and port list, the device
// settings filled from the probe's block, the write sequence with its warnings and the reboot
// notice, and the whole tab wired to a real link in front of the simulated sensor.

#include "base/globals.h"
#include "data/currentdatatab.h"
#include "data/measurementdata.h"
#include "modbus/modbus.h"
#include "mqtt/mqttsettings.h"
#include "settings/settingstab.h"
#include "tests/settings/pseudoterminal.h"
#include "tests/support/findwidget.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>
#include <QtWidgets>

#include <functional>

namespace {

// A sensor at 19200 baud, "none, 1", address 1, as the connection panel's defaults reach it.
QVector<uint16_t> settingsBlock()
{
    QVector<uint16_t> block(47, 0);
    block[1] = 3;          // hardware revision
    block[2] = 0x0012;     // serial number
    block[3] = 0xABCD;
    block[4] = 0x6704;     // firmware date 1728316800 (2024-10-07T16:00:00Z)
    block[5] = 0x0580;
    block[35] = 19200;     // baud rate, low word
    block[36] = 1;         // address
    block[37] = 0;         // "none, 1"
    block[38] = 10;        // filter length
    block[40] = 22;        // output 1: temperature -20..150
    block[41] = 0xF830;
    block[42] = 15000;
    block[44] = 26;        // output 2: kinematic viscosity 0..700 in tenths
    block[46] = 7000;
    return block;
}

// The widgets the tests look at, by their object names.
struct Panel
{
    explicit Panel(const SettingsTab &tab)
        : serialPort(find<QComboBox>(tab, "comboBox_serialPort"))
        , connectBaudrate(find<QComboBox>(tab, "comboBox_connectBaudrate"))
        , connectMode(find<QComboBox>(tab, "comboBox_connectMode"))
        , connectAddress(find<QSpinBox>(tab, "spinBox_connectAddress"))
        , connect(find<QPushButton>(tab, "pushButton_connect"))
        , disconnect(find<QPushButton>(tab, "pushButton_disconnect"))
        , settings(find<QGroupBox>(tab, "groupBox_settings"))
        , serial(find<QLabel>(tab, "label_serial"))
        , hardwareRevision(find<QLabel>(tab, "label_HWrevision"))
        , firmwareDate(find<QLabel>(tab, "label_firmwareDate"))
        , modbusBaudrate(find<QComboBox>(tab, "comboBox_modbusBaudrate"))
        , modbusMode(find<QComboBox>(tab, "comboBox_modbusMode"))
        , modbusAddress(find<QSpinBox>(tab, "spinBox_modbusAddress"))
        , filterLength(find<QSpinBox>(tab, "spinBox_filterLength"))
        , source{find<QComboBox>(tab, "comboBox_analog_0"), find<QComboBox>(tab, "comboBox_analog_1")}
        , unit{find<QLabel>(tab, "label_unit_0"), find<QLabel>(tab, "label_unit_1")}
        , min{find<QDoubleSpinBox>(tab, "doubleSpinBox_analog_0_min"),
              find<QDoubleSpinBox>(tab, "doubleSpinBox_analog_1_min")}
        , max{find<QDoubleSpinBox>(tab, "doubleSpinBox_analog_0_max"),
              find<QDoubleSpinBox>(tab, "doubleSpinBox_analog_1_max")}
        , write(find<QPushButton>(tab, "pushButton_write"))
        , interfacePicture(find<QLabel>(tab, "label_USB_KIT"))
        , formulaPicture(find<QLabel>(tab, "label_analogFormula"))
        , factoryReset(find<QLabel>(tab, "label_description"))
        , rebootBox(find<QMessageBox>(tab, "rebootBox"))
    {
    }

    QComboBox *serialPort;
    QComboBox *connectBaudrate;
    QComboBox *connectMode;
    QSpinBox *connectAddress;
    QPushButton *connect;
    QPushButton *disconnect;
    QGroupBox *settings;
    QLabel *serial;
    QLabel *hardwareRevision;
    QLabel *firmwareDate;
    QComboBox *modbusBaudrate;
    QComboBox *modbusMode;
    QSpinBox *modbusAddress;
    QSpinBox *filterLength;
    QComboBox *source[2];
    QLabel *unit[2];
    QDoubleSpinBox *min[2];
    QDoubleSpinBox *max[2];
    QPushButton *write;
    QLabel *interfacePicture;
    QLabel *formulaPicture;
    QLabel *factoryReset;
    QMessageBox *rebootBox;
};

// The registers a protected write touches on the line, in order: the access, the settings,
// the commands, the closing.
QVector<int> registersOf(const LockedWrite &plan)
{
    QVector<int> registers;
    for (int step = 0; step < lockedWriteStepCount(plan); ++step)
        registers.append(lockedWriteStep(plan, step).firstReg);
    return registers;
}

// The sensor confirmed every step; it reads back readBack.
LockedWriteResult confirmed(const LockedWrite &plan, const QVector<uint16_t> &readBack = {})
{
    LockedWriteResult result;
    result.tag = plan.tag;
    result.stepCount = lockedWriteStepCount(plan);
    result.stepsConfirmed = result.stepCount;
    result.accessClosed = plan.closeAccess;
    result.readBack = readBack;
    return result;
}

void writeSettingsFile(const QByteArray &contents)
{
    QFile file(settingsFileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

// Long enough for the link's 3000 ms time-out, its 100 ms quiet time and the wire.
constexpr int linkWaitMs = 8000;

// Names the simulator's pseudo-terminal in the settings file, for tabs made from now on.
bool offerSimulator(const Simulator &sim)
{
    if (sim.portName().isEmpty()) {
        qWarning() << "simulator:" << sim.errorText();
        return false;
    }
    QSettings(settingsFileName, QSettings::IniFormat).setValue(QStringLiteral("extraPorts"), sim.portName());
    return true;
}

// The tab and a real link, connected as the main window connects them.
struct Rig
{
    Rig()
    {
        QObject::connect(&tab, &SettingsTab::connectDevice, &modbus, &Modbus::connectDevice);
        QObject::connect(&tab, &SettingsTab::disconnectDevice, &modbus, &Modbus::disconnectDevice);
        QObject::connect(&tab, &SettingsTab::readRegisters, &modbus, &Modbus::readRegisters);
        QObject::connect(&modbus, &Modbus::replyReceived, &tab, &SettingsTab::replyReceived);
        QObject::connect(&tab, &SettingsTab::writeRegisters, &modbus, &Modbus::writeRegisters);
        QObject::connect(&tab, &SettingsTab::runLockedWrite, &modbus, &Modbus::runLockedWrite);
        QObject::connect(&modbus, &Modbus::lockedWriteFinished, &tab, &SettingsTab::lockedWriteFinished);
        QObject::connect(&modbus, &Modbus::deviceConnected, &tab, &SettingsTab::deviceConnected);
        QObject::connect(&modbus, &Modbus::deviceDisconnected, &tab, &SettingsTab::deviceDisconnected);
        QObject::connect(&modbus, &Modbus::showModbusError, &modbus, [this](QString error) {
            if (error.isEmpty())
                ++goodReplies;
            else
                errors << error;
        });
    }

    SettingsTab tab;
    Modbus modbus;
    Panel panel{tab};
    int goodReplies = 0;
    QStringList errors;
};

} // namespace

class tst_SettingsTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectionChoicesFromTheSettingsFile_data();
    void connectionChoicesFromTheSettingsFile();
    void connectBeforeAnyPortIsListedDoesNothing();
    void connectUsesAndSavesTheChoices();
    void virtualPortsComeAndGo();
    void portsScannedOnlyWhileInSight();
    void pictures_data();
    void pictures();

    void settingsBlockFillsThePanel();
    void mappedViscosityOnlyWhenMappingIsOn_data();
    void mappedViscosityOnlyWhenMappingIsOn();
    void writeKeepsTheConnection();
    void refusedRangesAreReportedAndSkipped();
    void newLineSettingsRebootTheSensor();

    void connectShowsTheSensor();
    void writtenSettingsReachTheSensor();
    void rebootedSensorAnswersWithItsNewSettings();
    void simulatedSensorGuardsItsRegisters();
    void strayFramesMakeNoRecordAndNoIdentity();

    void mqttSettingsAppliedOrRefused_data();
    void mqttSettingsAppliedOrRefused();

private:
    // Selects the simulator's port and presses Connect; the rig must have been made after
    // offerSimulator, as the tab reads its virtual ports once.
    void connectToSimulator(Rig &rig, const Simulator &sim);
    void pressConnectAndWait(Rig &rig);

    // Clicks OK on the next `count` modal message boxes once they show, noting "title: text"
    // in events.
    void answerMessageBoxes(int count, int attempts = 200);

    QTemporaryDir workDir;
    QString previousDir;
    QStringList events;
};

void tst_SettingsTab::initTestCase()
{
    registerSignalTypes();
}

void tst_SettingsTab::init()
{
    previousDir = QDir::currentPath();
    QVERIFY(workDir.isValid());
    QVERIFY(QDir::setCurrent(workDir.path()));
    for (const QString &name : QDir::current().entryList(QDir::Files | QDir::System))
        QFile::remove(name);

    productName = QStringLiteral("TAVO");
    viscosityMapping = false;
    firmwareDate = QDateTime();
    deviceSerialNumber = 0;
    events.clear();
}

void tst_SettingsTab::cleanup()
{
    QDir::setCurrent(previousDir);
}

void tst_SettingsTab::answerMessageBoxes(int count, int attempts)
{
    QTimer::singleShot(10, this, [this, count, attempts] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            if (attempts > 0)
                answerMessageBoxes(count, attempts - 1);
            return;
        }
        events << box->windowTitle() + QStringLiteral(": ") + box->text();
        QAbstractButton *ok = box->button(QMessageBox::Ok);
        if (ok)
            ok->click();
        else
            box->reject();
        if (count > 1)
            answerMessageBoxes(count - 1, attempts);
    });
}

void tst_SettingsTab::connectionChoicesFromTheSettingsFile_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("baudrate");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("address");

    QTest::newRow("no file: the factory settings") << QByteArray() << "19200" << "none, 1" << 1;
    QTest::newRow("saved choices")
        << QByteArray("[General]\nbaudrate=57600\nmode=3\naddress=17\n") << "57600" << "even, 2" << 17;
    QTest::newRow("unknown baud rate keeps the first entry")
        << QByteArray("[General]\nbaudrate=12345\n") << "9600" << "none, 1" << 1;
    // Left unselected it would reach the link as mode 255 and never match the sensor's mode.
    QTest::newRow("mode outside the list falls back to none, 1")
        << QByteArray("[General]\nmode=9\n") << "19200" << "none, 1" << 1;
    QTest::newRow("mode that is no number falls back too")
        << QByteArray("[General]\nmode=odd\n") << "19200" << "none, 1" << 1;
    QTest::newRow("address above 247 clamped")
        << QByteArray("[General]\naddress=300\n") << "19200" << "none, 1" << 247;
    QTest::newRow("address 0 clamped") << QByteArray("[General]\naddress=0\n") << "19200" << "none, 1" << 1;
}

void tst_SettingsTab::connectionChoicesFromTheSettingsFile()
{
    QFETCH(QByteArray, ini);
    if (!ini.isEmpty())
        writeSettingsFile(ini);

    SettingsTab tab;
    Panel panel(tab);
    QTEST(panel.connectBaudrate->currentText(), "baudrate");
    QTEST(panel.connectMode->currentText(), "mode");
    QTEST(panel.connectAddress->value(), "address");
    QVERIFY(!panel.settings->isEnabled());
}

void tst_SettingsTab::connectBeforeAnyPortIsListedDoesNothing()
{
    SettingsTab tab;
    Panel panel(tab);
    QSignalSpy connects(&tab, &SettingsTab::connectDevice);

    // The list stays empty until the first scan, 200 ms after construction.
    QCOMPARE(panel.serialPort->count(), 0);
    // Nothing to disconnect yet.
    QVERIFY(panel.connect->isEnabled());
    QVERIFY(!panel.disconnect->isEnabled());
    panel.connect->click();

    QVERIFY(!panel.settings->isEnabled());
    QCOMPARE(connects.count(), 0);
    QVERIFY(!QFile::exists(settingsFileName));
}

void tst_SettingsTab::connectUsesAndSavesTheChoices()
{
    PseudoTerminal pty;
    QVERIFY(!pty.path.isEmpty());
    QVERIFY(QFile::link(pty.path, QStringLiteral("sensor")));
    writeSettingsFile("[General]\nextraPorts=sensor\n");

    SettingsTab tab;
    Panel panel(tab);
    QSignalSpy connects(&tab, &SettingsTab::connectDevice);
    const QString link = QDir::current().absoluteFilePath(QStringLiteral("sensor"));
    QTRY_COMPARE(panel.serialPort->itemText(panel.serialPort->count() - 1), link + QStringLiteral(" : virtual port"));

    panel.serialPort->setCurrentIndex(panel.serialPort->count() - 1);
    panel.connectBaudrate->setCurrentText(QStringLiteral("115200"));
    panel.connectMode->setCurrentIndex(5);
    panel.connectAddress->setValue(247);
    panel.connect->click();

    // Disabled until the link reports the sensor.
    QVERIFY(!panel.settings->isEnabled());
    QVERIFY(panel.disconnect->isEnabled());
    QCOMPARE(connects.count(), 1);
    const QList<QVariant> arguments = connects.takeFirst();
    // The absolute path of the link: the serial port would look for a bare name under /dev.
    QCOMPARE(arguments.at(0).toString(), link);
    QCOMPARE(arguments.at(1).value<uint32_t>(), 115200u);
    QCOMPARE(arguments.at(2).value<uint8_t>(), uint8_t(5));
    QCOMPARE(arguments.at(3).value<uint8_t>(), uint8_t(247));

    QSettings settings(settingsFileName, QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("baudrate")).toString(), QStringLiteral("115200"));
    QCOMPARE(settings.value(QStringLiteral("mode")).toInt(), 5);
    QCOMPARE(settings.value(QStringLiteral("address")).toUInt(), 247u);
    QCOMPARE(settings.value(QStringLiteral("extraPorts")).toString(), QStringLiteral("sensor"));
    QCOMPARE(settings.value(QStringLiteral("portName")).toString(), link);

    // Connected, the line's settings are in use: locked until Disconnect.
    tab.deviceConnected();
    QVERIFY(!panel.connect->isEnabled());
    QVERIFY(panel.disconnect->isEnabled());
    QVERIFY(!panel.serialPort->isEnabled());
    QVERIFY(!panel.connectAddress->isEnabled());
    tab.connectionLost();
    QVERIFY(!panel.connect->isEnabled());
    QVERIFY(panel.disconnect->isEnabled());
    tab.deviceDisconnected();
    QVERIFY(panel.connect->isEnabled());
    QVERIFY(panel.serialPort->isEnabled());
    QVERIFY(!panel.disconnect->isEnabled());

    // A new tab starts from what was saved, the port last connected selected again.
    SettingsTab next;
    Panel nextPanel(next);
    QCOMPARE(nextPanel.connectBaudrate->currentText(), QStringLiteral("115200"));
    QCOMPARE(nextPanel.connectMode->currentIndex(), 5);
    QCOMPARE(nextPanel.connectAddress->value(), 247);
    QTRY_COMPARE(nextPanel.serialPort->currentText(), link + QStringLiteral(" : virtual port"));

    // And with connectOnStart, connects to it by itself.
    QSettings(settingsFileName, QSettings::IniFormat).setValue(QStringLiteral("connectOnStart"), true);
    SettingsTab third;
    QSignalSpy startConnects(&third, &SettingsTab::connectDevice);
    QTRY_COMPARE(startConnects.count(), 1);
    QCOMPARE(startConnects.first().first().toString(), link);
}

void tst_SettingsTab::virtualPortsComeAndGo()
{
    PseudoTerminal pty;
    QVERIFY(!pty.path.isEmpty());
    const QString first = QDir::current().absoluteFilePath(QStringLiteral("first"));
    const QString second = QDir::current().absoluteFilePath(QStringLiteral("second"));
    QVERIFY(QFile::link(pty.path, first));
    writeSettingsFile(QStringLiteral("[General]\nextraPorts=%1, %2\n").arg(first, second).toUtf8());

    SettingsTab tab;
    Panel panel(tab);
    QTRY_VERIFY(panel.serialPort->count() > 0);
    const int systemPorts = panel.serialPort->count() - 1;
    QCOMPARE(panel.serialPort->itemText(systemPorts), first + QStringLiteral(" : virtual port"));

    // A path that appears later is offered at the next scan; the selection stays with its port.
    panel.serialPort->setCurrentIndex(systemPorts);
    QVERIFY(QFile::link(pty.path, second));
    QTRY_COMPARE(panel.serialPort->count(), systemPorts + 2);
    QCOMPARE(panel.serialPort->itemText(systemPorts + 1), second + QStringLiteral(" : virtual port"));
    QCOMPARE(panel.serialPort->currentIndex(), systemPorts);

    // The selected port goes: another one is selected, never a missing one.
    panel.serialPort->setCurrentIndex(systemPorts + 1);
    QVERIFY(QFile::remove(first));
    QTRY_COMPARE(panel.serialPort->count(), systemPorts + 1);
    QCOMPARE(panel.serialPort->itemText(systemPorts), second + QStringLiteral(" : virtual port"));
    QCOMPARE(panel.serialPort->currentText(), second + QStringLiteral(" : virtual port"));
}

void tst_SettingsTab::portsScannedOnlyWhileInSight()
{
    PseudoTerminal pty;
    QVERIFY(!pty.path.isEmpty());
    const QString first = QDir::current().absoluteFilePath(QStringLiteral("first"));
    const QString second = QDir::current().absoluteFilePath(QStringLiteral("second"));
    QVERIFY(QFile::link(pty.path, first));
    writeSettingsFile(QStringLiteral("[General]\nextraPorts=%1, %2\n").arg(first, second).toUtf8());

    // As in the main window: a page of a tab widget on screen, beside another page.
    QTabWidget window;
    auto *tab = new SettingsTab;
    auto *other = new QWidget;
    window.addTab(tab, QStringLiteral("Settings"));
    window.addTab(other, QStringLiteral("Live Data"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Panel panel(*tab);
    QTRY_VERIFY(panel.serialPort->findText(first + QStringLiteral(" : virtual port")) >= 0);

    // Behind the other page the list is left alone...
    window.setCurrentWidget(other);
    QTest::qWait(2 * SettingsTab::portScanIntervalMs);
    QVERIFY(QFile::link(pty.path, second));
    QTest::qWait(3 * SettingsTab::portScanIntervalMs);
    QCOMPARE(panel.serialPort->findText(second + QStringLiteral(" : virtual port")), -1);

    // ...and current the moment the page is shown again, then followed as before.
    window.setCurrentWidget(tab);
    QVERIFY(panel.serialPort->findText(second + QStringLiteral(" : virtual port")) >= 0);
    QVERIFY(QFile::remove(first));
    QTRY_COMPARE(panel.serialPort->findText(first + QStringLiteral(" : virtual port")), -1);
}

void tst_SettingsTab::pictures_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("in the working directory") << true;
    QTest::newRow("missing") << false;
}

void tst_SettingsTab::pictures()
{
    QFETCH(bool, present);
    if (present) {
        for (const char *name : {"VIR-UDI.png", "analog-formula.svg"}) {
            const QString fileName = QString::fromLatin1(name);
            QVERIFY(QFile::copy(QStringLiteral(TAVO_PICTURES_DIR "/") + fileName, fileName));
        }
    }

    SettingsTab tab;
    Panel panel(tab);
    // The svg needs the toolkit's svg image plugin at run time.
    const QPixmap formula = panel.formulaPicture->pixmap(Qt::ReturnByValue);
    const QPixmap interface = panel.interfacePicture->pixmap(Qt::ReturnByValue);
    QCOMPARE(!formula.isNull(), present);
    QCOMPARE(!interface.isNull(), present);
    if (present) {
        QCOMPARE(interface.size(), QSize(200, 150));
        QVERIFY(formula.width() > 3 * formula.height());
    }
    // No placeholder text either way.
    QVERIFY(panel.formulaPicture->text().isEmpty());
    QVERIFY(panel.interfacePicture->text().isEmpty());

    QVERIFY(panel.factoryReset->text().startsWith(
        QStringLiteral("The TAVO can be reset to factory settings using the VIR Udi:\n\n 1. Connect the TAVO")));
}

void tst_SettingsTab::settingsBlockFillsThePanel()
{
    SettingsTab tab;
    Panel panel(tab);
    QCOMPARE(panel.serial->text(), QStringLiteral("-"));

    tab.deviceConnected();
    QVERIFY(panel.settings->isEnabled());
    tab.replyReceived(settingsBlock());

    QCOMPARE(panel.hardwareRevision->text(), QStringLiteral("3"));
    QCOMPARE(panel.serial->text(), QStringLiteral("00-12-AB-CD"));
    QCOMPARE(deviceSerialNumber, 0x0012ABCDu);
    QCOMPARE(firmwareDate, QDateTime(QDate(2024, 10, 7), QTime(16, 0), Qt::UTC));
    QCOMPARE(panel.firmwareDate->text(), firmwareDate.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    QCOMPARE(panel.modbusBaudrate->currentText(), QStringLiteral("19200"));
    QCOMPARE(panel.modbusMode->currentText(), QStringLiteral("none, 1"));
    QCOMPARE(panel.modbusAddress->value(), 1);
    QCOMPARE(panel.filterLength->value(), 10);
    QCOMPARE(panel.source[0]->currentText(), QStringLiteral("Temperature"));
    QCOMPARE(panel.unit[0]->text(), QStringLiteral("°C"));
    QCOMPARE(panel.min[0]->value(), -20.0);
    QCOMPARE(panel.max[0]->value(), 150.0);
    QCOMPARE(panel.source[1]->currentText(), QStringLiteral("kinematic Viscosity"));
    QCOMPARE(panel.unit[1]->text(), QStringLiteral("cSt"));
    QCOMPARE(panel.max[1]->value(), 700.0);

    // The unit follows the source the user picks.
    panel.source[1]->setCurrentText(QStringLiteral("Density"));
    QCOMPARE(panel.unit[1]->text(), QStringLiteral("kg/m³"));
    panel.source[0]->setCurrentText(QStringLiteral("None"));
    QCOMPARE(panel.unit[0]->text(), QStringLiteral("-"));

    // Other tabs' replies are not for this panel.
    QVector<uint16_t> other(15, 0x1234);
    tab.replyReceived(other);
    QCOMPARE(panel.serial->text(), QStringLiteral("00-12-AB-CD"));

    // A baud rate or mode the lists do not have keeps what is shown; an empty mode selection
    // would be written back as 0xFFFF.
    // A block of the probe's size that does not answer the probe names no sensor.
    QVector<uint16_t> stranger = settingsBlock();
    stranger[3] = 0x9999;
    tab.replyReceived(stranger);
    QCOMPARE(deviceSerialNumber, 0x0012ABCDu);

    QVector<uint16_t> odd = settingsBlock();
    odd[35] = 12345;
    odd[37] = 9;
    tab.deviceConnected();
    tab.replyReceived(odd);
    QCOMPARE(panel.modbusBaudrate->currentText(), QStringLiteral("19200"));
    QCOMPARE(panel.modbusMode->currentIndex(), 0);

    const QDateTime date = firmwareDate;
    tab.deviceDisconnected();
    QVERIFY(!panel.settings->isEnabled());
    QCOMPARE(deviceSerialNumber, 0u);
    QCOMPARE(firmwareDate, date);
}

void tst_SettingsTab::mappedViscosityOnlyWhenMappingIsOn_data()
{
    QTest::addColumn<bool>("mapping");
    QTest::addColumn<QString>("shownSource");

    // Off, the list cannot offer the source, so an entry stands for the output as the sensor has
    // it, written back unchanged.
    QTest::newRow("mapping off: kept as the sensor has it") << false << "kinematic Viscosity mapped";
    QTest::newRow("mapping on") << true << "kinematic Viscosity mapped";
}

void tst_SettingsTab::mappedViscosityOnlyWhenMappingIsOn()
{
    QFETCH(bool, mapping);
    viscosityMapping = mapping;

    SettingsTab tab;
    Panel panel(tab);
    for (QComboBox *source : panel.source)
        QCOMPARE(source->findText(QStringLiteral("kinematic Viscosity mapped")) >= 0, mapping);

    QVector<uint16_t> block = settingsBlock();
    block[40] = 27;
    block[41] = 10;
    block[42] = 1000;
    // An unknown source code on the other output.
    block[44] = 99;
    block[45] = 7;
    block[46] = 8;
    tab.deviceConnected();
    tab.replyReceived(block);
    QTEST(panel.source[0]->currentText(), "shownSource");
    // What the sensor does is shown either way.
    QCOMPARE(panel.unit[0]->text(), QStringLiteral("cSt"));
    QCOMPARE(panel.min[0]->value(), 1.0);
    QCOMPARE(panel.max[0]->value(), 100.0);
    QCOMPARE(panel.min[0]->isEnabled(), mapping);
    QCOMPARE(panel.source[1]->currentText(), QStringLiteral("unknown source (code 99)"));
    QVERIFY(!panel.max[1]->isEnabled());

    // Written back as they are, although the form cannot show them. With mapping on, the
    // mapped viscosity is the user's choice like any other, and this firmware (a day before
    // mapping came) cannot take it: refused and left as it is.
    QSignalSpy writes(&tab, &SettingsTab::runLockedWrite);
    if (mapping)
        answerMessageBoxes(1);
    panel.write->click();
    QCOMPARE(writes.count(), 1);
    const LockedWrite plan = writes.first().first().value<LockedWrite>();
    if (mapping) {
        QCOMPARE(events, QStringList{QStringLiteral("Invalid Value: Invalid value range for analog output 1")});
        QCOMPARE(lockedWriteStep(plan, 4), (RegisterWrite{44, {99, 7, 8}}));
    } else {
        QCOMPARE(lockedWriteStep(plan, 4), (RegisterWrite{40, {27, 10, 1000}}));
        QCOMPARE(lockedWriteStep(plan, 5), (RegisterWrite{44, {99, 7, 8}}));
    }

    // Chosen away from, the output takes the form's values again.
    panel.source[1]->setCurrentText(QStringLiteral("None"));
    QVERIFY(panel.max[1]->isEnabled());
}

void tst_SettingsTab::writeKeepsTheConnection()
{
    SettingsTab tab;
    Panel panel(tab);
    tab.deviceConnected();
    tab.replyReceived(settingsBlock());
    QSignalSpy writes(&tab, &SettingsTab::runLockedWrite);
    QSignalSpy disconnects(&tab, &SettingsTab::disconnectDevice);

    panel.filterLength->setValue(20);
    panel.write->click();

    QCOMPARE(writes.count(), 1);
    const LockedWrite plan = writes.first().first().value<LockedWrite>();
    QCOMPARE(registersOf(plan), (QVector<int>{32, 34, 37, 36, 40, 44, 38, 33, 32}));
    QCOMPARE(lockedWriteStep(plan, 6).data, QVector<uint16_t>{20});
    QCOMPARE(lockedWriteStep(plan, 8).data, QVector<uint16_t>{0});
    QVERIFY(plan.readBack);
    QVERIFY(!panel.write->isEnabled());

    // The sensor confirmed all and holds the new filter length.
    QVector<uint16_t> readBack = settingsBlock();
    readBack[38] = 20;
    answerMessageBoxes(1);
    tab.lockedWriteFinished(confirmed(plan, readBack));
    QTRY_COMPARE(events, QStringList{QStringLiteral("Write Settings: Settings written.")});
    QVERIFY(panel.write->isEnabled());
    QCOMPARE(disconnects.count(), 0);
    QVERIFY(panel.settings->isEnabled());
    QVERIFY(!panel.rebootBox->isVisible());

    // It holds another filter length than written: said, and shown.
    events.clear();
    panel.write->click();
    readBack[38] = 21;
    answerMessageBoxes(1);
    tab.lockedWriteFinished(confirmed(writes.last().first().value<LockedWrite>(), readBack));
    QTRY_COMPARE(events, QStringList{QStringLiteral("Write Settings: The settings were written, but the sensor holds "
                                     "other values for: filter length.")});
    QCOMPARE(panel.filterLength->value(), 21);
}

void tst_SettingsTab::refusedRangesAreReportedAndSkipped()
{
    SettingsTab tab;
    Panel panel(tab);
    tab.deviceConnected();
    tab.replyReceived(settingsBlock());
    connect(&tab, &SettingsTab::runLockedWrite, this, [this](LockedWrite plan) {
        for (int reg : registersOf(plan))
            events << QString::number(reg);
    });

    panel.source[0]->setCurrentText(QStringLiteral("Density"));
    panel.min[0]->setValue(-5);
    panel.source[1]->setCurrentText(QStringLiteral("Temperature"));
    panel.max[1]->setValue(400);
    answerMessageBoxes(2);
    panel.write->click();

    // Told before anything goes out; the other settings are still written.
    QCOMPARE(events, (QStringList{QStringLiteral("Invalid Value: Invalid value range for analog output 1"),
                                  QStringLiteral("Invalid Value: Invalid value range for analog output 2"),
                                  QStringLiteral("32"), QStringLiteral("34"), QStringLiteral("37"), QStringLiteral("36"), QStringLiteral("38"), QStringLiteral("33"), QStringLiteral("32")}));
}

void tst_SettingsTab::newLineSettingsRebootTheSensor()
{
    SettingsTab tab;
    Panel panel(tab);
    tab.deviceConnected();
    tab.replyReceived(settingsBlock());
    QSignalSpy writes(&tab, &SettingsTab::runLockedWrite);
    QSignalSpy disconnects(&tab, &SettingsTab::disconnectDevice);

    panel.modbusAddress->setValue(5);
    panel.modbusBaudrate->setCurrentText(QStringLiteral("38400"));
    panel.modbusMode->setCurrentIndex(4);
    panel.write->click();
    QCOMPARE(writes.count(), 1);
    const LockedWrite plan = writes.first().first().value<LockedWrite>();
    QCOMPARE(registersOf(plan), (QVector<int>{32, 34, 37, 36, 40, 44, 38, 33, 33}));
    QCOMPARE(lockedWriteStep(plan, 8).data, QVector<uint16_t>{255});

    // Nothing changes before the sensor confirmed the restart: here it did not.
    LockedWriteResult lost = confirmed(plan);
    lost.stepsConfirmed = 8;
    lost.error = QStringLiteral("timeout");
    lost.accessClosed = true;
    answerMessageBoxes(1);
    tab.lockedWriteFinished(lost);
    QTRY_COMPARE(events.size(), 1);
    QVERIFY2(events.first().startsWith(QStringLiteral("Write Settings: Writing the settings failed at the "
                                                      "restart command: timeout.")),
             qPrintable(events.first()));
    QCOMPARE(disconnects.count(), 0);
    QCOMPARE(panel.connectAddress->value(), 1);
    QVERIFY(!panel.rebootBox->isVisible());

    panel.write->click();
    QElapsedTimer shown;
    shown.start();
    tab.lockedWriteFinished(confirmed(writes.last().first().value<LockedWrite>()));
    // Soft: the writes still queued in the link must go out.
    QCOMPARE(disconnects.count(), 1);
    QCOMPARE(disconnects.first().first().toBool(), false);
    QVERIFY(!panel.settings->isEnabled());

    // The next Connect uses the sensor's new settings, and saves them only then.
    QCOMPARE(panel.connectBaudrate->currentText(), QStringLiteral("38400"));
    QCOMPARE(panel.connectMode->currentText(), QStringLiteral("odd, 1"));
    QCOMPARE(panel.connectAddress->value(), 5);
    QVERIFY(!QFile::exists(settingsFileName));

    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    QVERIFY(box);
    QCOMPARE(box, panel.rebootBox);
    QCOMPARE(box->windowTitle(), QStringLiteral("Reboot"));
    QCOMPARE(box->text(), QStringLiteral("Modbus settings changed, device is rebooting, please reconnect."));
    QCOMPARE(box->icon(), QMessageBox::Information);
    QVERIFY(box->buttons().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!box->isVisible(), 5000);
    // A coarse timer may fire up to 5% early.
    QVERIFY2(shown.elapsed() >= SettingsTab::rebootNoticeMs * 95 / 100, qPrintable(QString::number(shown.elapsed())));
}

void tst_SettingsTab::connectToSimulator(Rig &rig, const Simulator &sim)
{
    const QString entry = sim.portName() + QStringLiteral(" : virtual port");
    QTRY_VERIFY(rig.panel.serialPort->findText(entry) >= 0);
    rig.panel.serialPort->setCurrentIndex(rig.panel.serialPort->findText(entry));
    pressConnectAndWait(rig);
}

void tst_SettingsTab::pressConnectAndWait(Rig &rig)
{
    rig.panel.serial->setText(QStringLiteral("-"));
    // Connected, Connect waits for a Disconnect first.
    if (!rig.panel.connect->isEnabled())
        rig.panel.disconnect->click();
    rig.panel.connect->click();
    QTRY_VERIFY_WITH_TIMEOUT(rig.panel.settings->isEnabled(), linkWaitMs);
    // The probe's block arrives with the connection.
    QVERIFY(rig.panel.serial->text() != QStringLiteral("-"));
}

void tst_SettingsTab::connectShowsTheSensor()
{
    Simulator sim({QStringLiteral("--serial"), QStringLiteral("0x1A2B3C4D"), QStringLiteral("--hw-revision"),
                   QStringLiteral("7"), QStringLiteral("--firmware-date"), QStringLiteral("2024-10-08T06:30:00")});
    QVERIFY(offerSimulator(sim));
    Rig rig;
    connectToSimulator(rig, sim);
    if (QTest::currentTestFailed())
        return;
    Panel &panel = rig.panel;

    QCOMPARE(panel.serial->text(), QStringLiteral("1A-2B-3C-4D"));
    QCOMPARE(panel.hardwareRevision->text(), QStringLiteral("7"));
    QCOMPARE(panel.firmwareDate->text(), QStringLiteral("2024-10-08 06:30:00"));
    QCOMPARE(deviceSerialNumber, 0x1A2B3C4Du);
    QCOMPARE(firmwareDate, QDateTime(QDate(2024, 10, 8), QTime(6, 30)));
    // The simulator's factory settings.
    QCOMPARE(panel.modbusBaudrate->currentText(), QStringLiteral("19200"));
    QCOMPARE(panel.modbusMode->currentText(), QStringLiteral("none, 1"));
    QCOMPARE(panel.modbusAddress->value(), 1);
    QCOMPARE(panel.source[0]->currentText(), QStringLiteral("kinematic Viscosity"));
    QCOMPARE(panel.max[0]->value(), 200.0);
    QCOMPARE(panel.source[1]->currentText(), QStringLiteral("Temperature"));
    QCOMPARE(panel.max[1]->value(), 150.0);

    panel.disconnect->click();
    QVERIFY(!panel.settings->isEnabled());
    QCOMPARE(deviceSerialNumber, 0u);
    QVERIFY(rig.errors.isEmpty());
}

void tst_SettingsTab::writtenSettingsReachTheSensor()
{
    Simulator sim;
    QVERIFY(offerSimulator(sim));
    Rig rig;
    connectToSimulator(rig, sim);
    if (QTest::currentTestFailed())
        return;
    Panel &panel = rig.panel;

    panel.filterLength->setValue(25);
    panel.source[0]->setCurrentText(QStringLiteral("Density"));
    panel.min[0]->setValue(800);
    panel.max[0]->setValue(1000);
    panel.source[1]->setCurrentText(QStringLiteral("dynamic Viscosity"));
    panel.min[1]->setValue(0);
    panel.max[1]->setValue(5000);
    const int before = rig.goodReplies;
    answerMessageBoxes(1);
    panel.write->click();
    // Nine writes and the read-back.
    QTRY_COMPARE_WITH_TIMEOUT(rig.goodReplies, before + 10, linkWaitMs);
    QTRY_COMPARE(events, QStringList{QStringLiteral("Write Settings: Settings written.")});
    QCOMPARE(rig.errors, QStringList());
    QVERIFY(panel.settings->isEnabled());

    // The sequence closed the access again: the sensor refuses a settings write now
    // (exception to function 16: 0x90).
    rig.modbus.writeRegisters(38, {5});
    QTRY_COMPARE_WITH_TIMEOUT(rig.errors, QStringList{QStringLiteral("Modbus Error: exception 2 (illegal data address)")}, linkWaitMs);

    // Read back with a fresh connect into a panel that shows something else.
    panel.filterLength->setValue(1);
    panel.source[0]->setCurrentText(QStringLiteral("None"));
    panel.source[1]->setCurrentText(QStringLiteral("None"));
    pressConnectAndWait(rig);
    QCOMPARE(panel.filterLength->value(), 25);
    QCOMPARE(panel.source[0]->currentText(), QStringLiteral("Density"));
    QCOMPARE(panel.min[0]->value(), 800.0);
    QCOMPARE(panel.max[0]->value(), 1000.0);
    QCOMPARE(panel.source[1]->currentText(), QStringLiteral("dynamic Viscosity"));
    QCOMPARE(panel.max[1]->value(), 5000.0);
}

void tst_SettingsTab::rebootedSensorAnswersWithItsNewSettings()
{
    Simulator sim;
    QVERIFY(offerSimulator(sim));
    Rig rig;
    connectToSimulator(rig, sim);
    if (QTest::currentTestFailed())
        return;
    Panel &panel = rig.panel;

    panel.modbusAddress->setValue(7);
    panel.modbusBaudrate->setCurrentText(QStringLiteral("38400"));
    panel.modbusMode->setCurrentText(QStringLiteral("none, 2"));
    const int before = rig.goodReplies;
    panel.write->click();

    QTRY_VERIFY_WITH_TIMEOUT(panel.rebootBox->isVisible(), linkWaitMs);
    QVERIFY(!panel.settings->isEnabled());
    QCOMPARE(deviceSerialNumber, 0u);
    QCOMPARE(panel.connectAddress->value(), 7);
    QCOMPARE(panel.connectBaudrate->currentText(), QStringLiteral("38400"));
    QCOMPARE(panel.connectMode->currentText(), QStringLiteral("none, 2"));
    // Released, the link still delivers the writes it had queued, the reboot command last.
    QTRY_COMPARE_WITH_TIMEOUT(rig.goodReplies, before + 9, linkWaitMs);
    QCOMPARE(rig.errors, QStringList());

    // The notice goes about when the sensor is back: its restart began only when the last of
    // the queued writes reached it. A probe it does not hear yet times out, and the user
    // presses Connect again.
    QTRY_VERIFY_WITH_TIMEOUT(!panel.rebootBox->isVisible(), linkWaitMs);
    // What the panel shows next must come from the sensor, not from the edits above.
    panel.serial->setText(QStringLiteral("-"));
    panel.modbusAddress->setValue(1);
    panel.modbusBaudrate->setCurrentText(QStringLiteral("19200"));
    panel.modbusMode->setCurrentIndex(0);
    for (int attempt = 0; attempt < 3 && !panel.settings->isEnabled(); ++attempt) {
        rig.errors.clear();
        panel.connect->click();
        QTRY_VERIFY_WITH_TIMEOUT(panel.settings->isEnabled() || !rig.errors.isEmpty(), linkWaitMs);
        if (!rig.errors.isEmpty())
            QCOMPARE(rig.errors, QStringList{QStringLiteral("Modbus Error: connect failed: timeout")});
    }
    QVERIFY(panel.settings->isEnabled());
    QCOMPARE(panel.modbusAddress->value(), 7);
    QCOMPARE(panel.modbusBaudrate->currentText(), QStringLiteral("38400"));
    QCOMPARE(panel.modbusMode->currentText(), QStringLiteral("none, 2"));
    QCOMPARE(panel.serial->text(), QStringLiteral("00-12-AB-CD"));
    QCOMPARE(rig.errors, QStringList());
}

// What the tab relies on in the simulated sensor beyond its answers to the tab itself: reads
// only of registers it has, settings writes only with the access open.
void tst_SettingsTab::simulatedSensorGuardsItsRegisters()
{
    Simulator sim;
    QVERIFY(offerSimulator(sim));
    Rig rig;
    connectToSimulator(rig, sim);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy replies(&rig.modbus, &Modbus::replyReceived);

    // Exception replies: 0x83 to a read, 0x90 to a write.
    const QString refusedRead = QStringLiteral("Modbus Error: exception 2 (illegal data address)");
    const QString refusedWrite = refusedRead;
    struct Step
    {
        std::function<void()> request;
        QString error; // empty: answered
    };
    const Step steps[] = {
        {[&] { rig.modbus.readRegisters(64, 148); }, {}},
        {[&] { rig.modbus.readRegisters(192, 201); }, {}},
        {[&] { rig.modbus.readRegisters(140, 149); }, refusedRead},
        {[&] { rig.modbus.readRegisters(191, 192); }, refusedRead},
        {[&] { rig.modbus.writeRegisters(38, {5}); }, refusedWrite},
        {[&] { rig.modbus.writeRegisters(33, {1}); }, refusedWrite},
        {[&] { rig.modbus.writeRegisters(32, {0x5A3C}); }, {}},
        {[&] { rig.modbus.writeRegisters(38, {5}); }, {}},
        {[&] { rig.modbus.writeRegisters(32, {0}); }, {}},
        {[&] { rig.modbus.writeRegisters(44, {19, 0, 1}); }, refusedWrite},
    };
    for (const Step &step : steps) {
        const int good = rig.goodReplies;
        rig.errors.clear();
        step.request();
        if (step.error.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(rig.goodReplies, good + 1, linkWaitMs);
        else
            QTRY_COMPARE_WITH_TIMEOUT(rig.errors, QStringList{step.error}, linkWaitMs);
    }
    QCOMPARE(replies.count(), 2);
    QCOMPARE(replies.at(0).at(0).value<QVector<uint16_t>>().size(), 85);
}

// Valid frames from the sensor's address that nobody asked for, a measurement block's size or
// the settings block's, after one reply in ten: none becomes a record or the sensor's identity.
namespace {
// Counts the frames the link dropped because nothing was asked, by their size in bytes, from
// its log; the test's own handler sees every line too.
class DroppedFrames
{
public:
    DroppedFrames()
    {
        bySize.clear();
        previous = qInstallMessageHandler(&DroppedFrames::handle);
    }
    ~DroppedFrames() { qInstallMessageHandler(previous); }
    static int count(int bytes) { return bySize.value(bytes); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        static const QRegularExpression dropped(
            QStringLiteral("^Modbus: (\\d+) bytes while no request was outstanding dropped"));
        const QRegularExpressionMatch match = dropped.match(message);
        if (match.hasMatch())
            ++bySize[match.captured(1).toInt()];
        previous(type, context, message);
    }
    static QtMessageHandler previous;
    static QHash<int, int> bySize;
};
QtMessageHandler DroppedFrames::previous = nullptr;
QHash<int, int> DroppedFrames::bySize;
} // namespace

void tst_SettingsTab::strayFramesMakeNoRecordAndNoIdentity()
{
    // Valid read replies from our address that nobody asked for, a while after some replies: a
    // measurement block of 15 registers (35 bytes) and a settings block of 47 (99 bytes). The
    // simulator sends them only while the line is idle; one that met a request would be a
    // collision on the line, not a stray frame.
    Simulator sim({QStringLiteral("--fault"), QStringLiteral("unsolicited:p=0.3,regs=15"),
                   QStringLiteral("--fault"), QStringLiteral("unsolicited:p=0.3,regs=47,ms=300"),
                   QStringLiteral("--seed"), QStringLiteral("7")});
    QVERIFY(offerSimulator(sim));
    DroppedFrames dropped;
    Rig rig;
    CurrentDataTab live;
    QObject::connect(&live, &CurrentDataTab::readRegisters, &rig.modbus, &Modbus::readRegisters);
    QObject::connect(&rig.modbus, &Modbus::replyReceived, &live, &CurrentDataTab::replyReceived);
    measurementData->clear();
    connectToSimulator(rig, sim);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(deviceSerialNumber, 0x0012ABCDu);

    // Both kinds came, a few times, between measurements the sensor takes once a second.
    const QVector<uint32_t> &frames = measurementData->frameNr;
    QTRY_VERIFY_WITH_TIMEOUT(DroppedFrames::count(35) >= 2 && DroppedFrames::count(99) >= 2 && frames.size() >= 6,
                             60000);
    // The simulated sensor counts its measurements from 1; a stray block would bring frame
    // 0x00400041.
    for (int i = 1; i < frames.size(); ++i)
        QVERIFY2(frames.at(i) > frames.at(i - 1) && frames.at(i) < 1000, qPrintable(QString::number(frames.at(i))));
    QCOMPARE(deviceSerialNumber, 0x0012ABCDu);
    QCOMPARE(rig.panel.serial->text(), QStringLiteral("00-12-AB-CD"));
    QCOMPARE(rig.errors, QStringList());
}

void tst_SettingsTab::mqttSettingsAppliedOrRefused_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("plain") << false << QString() << QString();
    QTest::newRow("TLS with a CA file") << true << QStringLiteral("ca.pem") << QString();
    QTest::newRow("TLS without a CA file") << true << QString() << QStringLiteral("TLS");
}

void tst_SettingsTab::mqttSettingsAppliedOrRefused()
{
    QFETCH(bool, tls);
    QFETCH(QString, caFile);
    QFETCH(QString, refusal);

    writeSettingsFile("[mqtt]\nenabled=false\nhost=broker.plant\ntopicPrefix=hall2\n");
    {
        QFile ca(QStringLiteral("ca.pem"));
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.write("-----BEGIN CERTIFICATE-----\n");
    }
    SettingsTab tab;
    // What the file holds is what the form shows.
    auto *enabled = find<QCheckBox>(tab, "checkBox_mqttEnabled");
    QVERIFY(!enabled->isChecked());
    QCOMPARE(find<QLineEdit>(tab, "lineEdit_mqttHost")->text(), QStringLiteral("broker.plant"));
    QCOMPARE(find<QLineEdit>(tab, "lineEdit_mqttTopicPrefix")->text(), QStringLiteral("hall2"));
    QVERIFY(!find<QLineEdit>(tab, "lineEdit_mqttCaFile")->isEnabled());

    enabled->setChecked(true);
    find<QSpinBox>(tab, "spinBox_mqttPort")->setValue(8883);
    find<QCheckBox>(tab, "checkBox_mqttTls")->setChecked(tls);
    find<QLineEdit>(tab, "lineEdit_mqttCaFile")->setText(caFile);
    find<QComboBox>(tab, "comboBox_mqttQos")->setCurrentIndex(0);
    QSignalSpy applied(&tab, &SettingsTab::mqttSettingsChanged);
    if (!refusal.isEmpty())
        answerMessageBoxes(1);
    find<QPushButton>(tab, "pushButton_mqttApply")->click();

    QSettings settings(settingsFileName, QSettings::IniFormat);
    const MqttSettings inFile = readMqttSettings(settings);
    if (!refusal.isEmpty()) {
        QTRY_COMPARE(events.size(), 1);
        QVERIFY2(events.first().startsWith(QStringLiteral("MQTT Settings: The MQTT settings were not applied: "))
                     && events.first().contains(refusal),
                 qPrintable(events.first()));
        QCOMPARE(applied.count(), 0);
        QVERIFY(!inFile.enabled);
        return;
    }
    QCOMPARE(applied.count(), 1);
    QVERIFY(inFile.enabled);
    QCOMPARE(inFile.host, QStringLiteral("broker.plant"));
    QCOMPARE(inFile.port, 8883);
    QCOMPARE(inFile.tls, tls);
    QCOMPARE(inFile.caFile, caFile);
    QCOMPARE(inFile.qos, 0);
    QCOMPARE(inFile.topicPrefix, QStringLiteral("hall2"));
}

QTEST_MAIN(tst_SettingsTab)
#include "tst_settingstab.moc"
