#include "settings/settingstab.h"
#include "ui_settingstab.h"

#include "base/datafiles.h"
#include "base/globals.h"
#include "base/idlemessage.h"
#include "settings/analogoutput.h"
#include "settings/devicesettings.h"

#include <QDebug>
#include <QPixmap>
#include <QCheckBox>
#include <QFileDialog>
#include <QSettings>

namespace {

// Top-level keys of the settings file: the connection panel's last choices.
const QString baudrateKey = QStringLiteral("baudrate");
const QString modeKey = QStringLiteral("mode");
const QString addressKey = QStringLiteral("address");
// Device paths to offer beside the system's ports, e.g. the simulated sensor's pseudo-terminal.
const QString extraPortsKey = QStringLiteral("extraPorts");
// The port last connected, selected again at the next start.
const QString portNameKey = QStringLiteral("portName");
// Connects by itself at start, once that port is listed: for a PC that records unattended and
// may restart. Off by default: another sensor may hang on that port by now, and recording into
// a fresh store should be the user's decision.
const QString connectOnStartKey = QStringLiteral("connectOnStart");
constexpr bool defaultConnectOnStart = false;

// What a factory-reset sensor uses.
const QString defaultBaudrate = QStringLiteral("19200");
constexpr int defaultMode = 0;
constexpr int defaultAddress = 1;
// Parity none, even, odd, each with one or two stop bits.
constexpr int modeCount = 6;

// Read from the working directory, so that each installation can bring its own; an installed
// copy falls back on the pictures it ships.
const QString interfacePicture = QStringLiteral("VIR-UDI.png");
const QString formulaPicture = QStringLiteral("analog-formula.svg");

const QString invalidValueTitle = QStringLiteral("Invalid Value");
const QString writeSettingsTitle = QStringLiteral("Write Settings");

// Marks the extra source entry that stands for an output kept as the sensor has it.
constexpr int keptSourceRole = Qt::UserRole + 1;

QString factoryResetText(const QString &product)
{
    return QStringLiteral(
               "The %1 can be reset to factory settings using the VIR Udi:\n\n"
               " 1. Connect the %1 to the VIR Udi.\n"
               " 2. Connect the VIR Udi to the PC using the USB cable.\n"
               " 3. Press the button \"Restore factory settings\" for at least 10 sec.\n"
               " 4. Unplug and replug the USB cable.\n\n"
               "The default baud rate is 19200, no parity, one stopbit.\n"
               "The default address is 1.")
        .arg(product);
}

void selectText(QComboBox *comboBox, const QString &text)
{
    const int index = comboBox->findText(text);
    if (index >= 0)
        comboBox->setCurrentIndex(index);
}

void removeText(QComboBox *comboBox, const QString &text)
{
    const int index = comboBox->findText(text);
    if (index >= 0)
        comboBox->removeItem(index);
}

} // namespace

SettingsTab::SettingsTab(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::SettingsTab)
    , rebootBox(QMessageBox::Information, QStringLiteral("Reboot"),
                QStringLiteral("Modbus settings changed, device is rebooting, please reconnect."),
                QMessageBox::NoButton, this)
{
    ui->setupUi(this);

    // A missing picture leaves its label empty rather than showing the placeholder text.
    const qreal ratio = devicePixelRatioF();
    ui->label_USB_KIT->setPixmap(loadPicture(workingDirOrInstalledFile(interfacePicture), ratio));
    ui->label_analogFormula->setPixmap(
        loadPicture(workingDirOrInstalledFile(formulaPicture), ratio));

    readConnectionChoices();
    setLinkState(LinkState::Idle);
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        showMqttSettings(readMqttSettings(settings));
    }
    connect(ui->checkBox_mqttTls, &QCheckBox::toggled, ui->lineEdit_mqttCaFile, &QWidget::setEnabled);
    connect(ui->checkBox_mqttTls, &QCheckBox::toggled, ui->pushButton_mqttCaFile, &QWidget::setEnabled);

    portScanTimer.setInterval(portScanIntervalMs);
    connect(&portScanTimer, &QTimer::timeout, this, &SettingsTab::scanWhileInSight);
    portScanTimer.start();

    rebootBox.setObjectName(QStringLiteral("rebootBox"));
    // Without this the box would add an OK button of its own when shown; it closes by itself.
    rebootBox.setStandardButtons(QMessageBox::NoButton);

    ui->label_description->setText(factoryResetText(productName));

    if (!viscosityMapping) {
        removeText(ui->comboBox_analog_0, AnalogSource::kinematicViscosityMapped);
        removeText(ui->comboBox_analog_1, AnalogSource::kinematicViscosityMapped);
    }
}

SettingsTab::~SettingsTab()
{
    delete ui;
}

void SettingsTab::readConnectionChoices()
{
    QSettings settings(settingsFileName, QSettings::IniFormat);
    // A text that matches no entry keeps the form's first entry.
    selectText(ui->comboBox_connectBaudrate, settings.value(baudrateKey, defaultBaudrate).toString());

    // A mode outside the list would leave no entry selected and hand the link a mode it cannot
    // set up, so an unreadable one falls back to the default like a missing one.
    bool modeOk = false;
    int mode = settings.value(modeKey, defaultMode).toInt(&modeOk);
    if (!modeOk || mode < 0 || mode >= modeCount) {
        qWarning().noquote() << "SettingsTab: ignoring mode" << settings.value(modeKey).toString();
        mode = defaultMode;
    }
    ui->comboBox_connectMode->setCurrentIndex(mode);

    bool addressOk = false;
    const int address = settings.value(addressKey, defaultAddress).toInt(&addressOk);
    // The spin box clamps a number outside 1..247.
    ui->spinBox_connectAddress->setValue(addressOk ? address : defaultAddress);

    virtualPorts = virtualPortPaths(settings.value(extraPortsKey));
    rememberedPort = settings.value(portNameKey).toString();
    connectWhenListed = !rememberedPort.isEmpty()
        && settings.value(connectOnStartKey, defaultConnectOnStart).toBool();
}

void SettingsTab::writeConnectionChoices()
{
    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.setValue(baudrateKey, ui->comboBox_connectBaudrate->currentText());
    settings.setValue(modeKey, ui->comboBox_connectMode->currentIndex());
    settings.setValue(addressKey, uint(ui->spinBox_connectAddress->value()));
    settings.setValue(portNameKey, rememberedPort);
}

void SettingsTab::scanPorts()
{
    // Taken before the system is asked, so that a change during the scan is seen by the next.
    lastScanStamp = portListStamp(virtualPorts);
    sinceLastScan.start();
    const QList<SerialPortEntry> found = availablePortEntries(virtualPorts);
    if (!portListChanged(ports, found))
        return;

    // The selection stays with its port, by name, wherever the list puts it; the port last
    // connected is chosen when it appears.
    const int current = ui->comboBox_serialPort->currentIndex();
    const QString selected = current >= 0 && current < ports.size() ? ports.at(current).portName
                                                                     : rememberedPort;
    ports = found;
    qDebug() << "Portlist changed, number of ports:" << ports.size();
    ui->comboBox_serialPort->clear();
    int select = -1;
    int remembered = 0;
    for (int i = 0; i < ports.size(); ++i) {
        ui->comboBox_serialPort->addItem(portEntryText(ports.at(i)));
        if (ports.at(i).portName == selected && select < 0)
            select = i;
        if (ports.at(i).portName == rememberedPort)
            remembered = i;
    }
    if (select < 0)
        select = remembered;
    if (!ports.isEmpty())
        ui->comboBox_serialPort->setCurrentIndex(select);

    connectRememberedPortIfListed();
}

void SettingsTab::holdConnectOnStart(bool hold)
{
    connectOnStartHeld = hold;
    connectRememberedPortIfListed();
}

void SettingsTab::connectRememberedPortIfListed()
{
    if (!connectWhenListed || connectOnStartHeld)
        return;
    const int current = ui->comboBox_serialPort->currentIndex();
    if (current < 0 || current >= ports.size() || ports.at(current).portName != rememberedPort)
        return;
    connectWhenListed = false;
    qDebug().noquote() << "SettingsTab: connecting to" << rememberedPort << "at start";
    emit connectingAtStart();
    on_pushButton_connect_clicked();
}

void SettingsTab::scanWhileInSight()
{
    // Asking the system for its ports walks every tty device the kernel has, some 5 ms of
    // processor time: five times a second, 2.5 % of a core, most of what the application does
    // while it only records. Nobody sees the list while another tab of the window on screen
    // covers this one, and showing the tab scans at once, so the list is current whenever it
    // can be looked at or used. A tab that is not part of a window on screen (not shown yet,
    // or on its own) keeps scanning.
    if (!isVisible() && window() != this && window()->isVisible()) {
        portScanTimer.stop();
        return;
    }
    // In sight, a stat() of /dev and of each virtual port per tick tells whether anything came
    // or went; only then, or when the last scan is a while ago, is the system asked.
    if (sinceLastScan.isValid() && sinceLastScan.elapsed() < fullPortScanIntervalMs
        && portListStamp(virtualPorts) == lastScanStamp)
        return;
    scanPorts();
}

void SettingsTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    scanPorts();
    if (!portScanTimer.isActive())
        portScanTimer.start();
}

void SettingsTab::on_pushButton_connect_clicked()
{
    ui->groupBox_settings->setEnabled(false);

    const int index = ui->comboBox_serialPort->currentIndex();
    if (index < 0 || index >= ports.size())
        return;

    const QString portName = ports.at(index).portName;
    rememberedPort = portName;
    setLinkState(LinkState::Connecting);
    const uint32_t baudrate = ui->comboBox_connectBaudrate->currentText().toUInt();
    const auto mode = uint8_t(ui->comboBox_connectMode->currentIndex());
    const auto address = uint8_t(ui->spinBox_connectAddress->value());
    emit connectDevice(portName, baudrate, mode, address);

    // Saved whether or not the port then opens: the choice was the user's either way.
    writeConnectionChoices();
}

void SettingsTab::on_pushButton_disconnect_clicked()
{
    // The link answers with deviceDisconnected, which disables the device settings.
    emit disconnectDevice(true);
}

void SettingsTab::deviceConnected()
{
    ui->groupBox_settings->setEnabled(true);
    awaitingProbe = true;
    setLinkState(LinkState::Connected);
}

void SettingsTab::deviceDisconnected()
{
    ui->groupBox_settings->setEnabled(false);
    deviceSerialNumber = 0;
    awaitingProbe = false;
    setLinkState(LinkState::Idle);
}

void SettingsTab::connectionLost()
{
    setLinkState(LinkState::Lost);
}

void SettingsTab::connectionRestored()
{
    setLinkState(LinkState::Connected);
}

void SettingsTab::setLinkState(LinkState state)
{
    linkState = state;
    // Connected, or looking for the lost sensor: the line's settings are in use; Disconnect
    // ends it (and the search). Connect stays for a new attempt while one is not answered.
    const bool inUse = state == LinkState::Connected || state == LinkState::Lost;
    ui->pushButton_connect->setEnabled(!inUse);
    ui->pushButton_disconnect->setEnabled(state != LinkState::Idle);
    for (QWidget *field : {static_cast<QWidget *>(ui->comboBox_serialPort),
                           static_cast<QWidget *>(ui->comboBox_connectBaudrate),
                           static_cast<QWidget *>(ui->comboBox_connectMode),
                           static_cast<QWidget *>(ui->spinBox_connectAddress)})
        field->setEnabled(!inUse);
}

void SettingsTab::replyReceived(QVector<uint16_t> data)
{
    // Every reply of the link reaches every tab; this one is the probe's settings block. A
    // block of the same size read for anything else does not name the sensor.
    if (data.size() != settingsBlockSize || !awaitingProbe)
        return;
    awaitingProbe = false;

    const DeviceSettings settings = decodeSettingsBlock(data);
    ui->label_HWrevision->setText(QString::number(settings.hardwareRevision));
    ui->label_serial->setText(formatSerialNumber(settings.serialNumber));
    deviceSerialNumber = settings.serialNumber;
    firmwareDate = settings.firmwareDate;
    ui->label_firmwareDate->setText(formatDeviceDate(settings.firmwareDate));
    showSettings(data);
}

void SettingsTab::showSettings(const QVector<uint16_t> &block)
{
    const DeviceSettings settings = decodeSettingsBlock(block);
    selectText(ui->comboBox_modbusBaudrate, QString::number(settings.baudrate));
    // Like an unknown baud rate, an unknown mode keeps the entry shown: an empty selection would
    // later be written back as mode 0xFFFF.
    if (settings.mode < modeCount)
        ui->comboBox_modbusMode->setCurrentIndex(settings.mode);
    ui->spinBox_modbusAddress->setValue(settings.address);
    showAnalogOutput(0, block);
    showAnalogOutput(1, block);
    ui->spinBox_filterLength->setValue(settings.filterLength);
}

void SettingsTab::showAnalogOutput(int output, const QVector<uint16_t> &block)
{
    QComboBox *const sources[] = {ui->comboBox_analog_0, ui->comboBox_analog_1};
    QDoubleSpinBox *const minimums[] = {ui->doubleSpinBox_analog_0_min, ui->doubleSpinBox_analog_1_min};
    QDoubleSpinBox *const maximums[] = {ui->doubleSpinBox_analog_0_max, ui->doubleSpinBox_analog_1_max};
    QComboBox *const source = sources[output];

    const int firstReg = output == 0 ? SettingsRegister::analogOutput1 : SettingsRegister::analogOutput2;
    const std::array<uint16_t, 3> raw{block.at(firstReg), block.at(firstReg + 1), block.at(firstReg + 2)};
    const AnalogOutputSetting analog = decodeAnalogOutput(raw[0], raw[1], raw[2]);

    // An entry kept from an earlier sensor's block goes; this block decides anew.
    const int oldKept = source->findData(true, keptSourceRole);
    if (oldKept >= 0)
        source->removeItem(oldKept);
    keptOutputs[output].reset();

    // A source the list cannot offer (the mapped viscosity while mapping is off, a code unknown
    // here) is shown for what it is and written back unchanged, unless the user picks another.
    const bool known = raw[0] == 0 || analog.source != AnalogSource::none;
    if (!known || source->findText(analog.source) < 0) {
        keptOutputs[output] = raw;
        const QString text = known ? analog.source
                                   : QStringLiteral("unknown source (code %1)").arg(raw[0]);
        source->addItem(text);
        source->setItemData(source->count() - 1, true, keptSourceRole);
        source->setCurrentIndex(source->count() - 1);
    } else {
        selectText(source, analog.source);
    }
    minimums[output]->setValue(analog.at4mA);
    maximums[output]->setValue(analog.at20mA);
    showSourceUnit(output);
}

void SettingsTab::showSourceUnit(int output)
{
    QComboBox *const source = output == 0 ? ui->comboBox_analog_0 : ui->comboBox_analog_1;
    QLabel *const unit = output == 0 ? ui->label_unit_0 : ui->label_unit_1;
    QDoubleSpinBox *const minimum = output == 0 ? ui->doubleSpinBox_analog_0_min : ui->doubleSpinBox_analog_1_min;
    QDoubleSpinBox *const maximum = output == 0 ? ui->doubleSpinBox_analog_0_max : ui->doubleSpinBox_analog_1_max;
    unit->setText(unitFor(source->currentText()));
    // A kept output's range is the sensor's; it is changed by choosing a source first.
    const bool kept = source->currentData(keptSourceRole).toBool();
    minimum->setEnabled(!kept);
    maximum->setEnabled(!kept);
}

void SettingsTab::on_pushButton_write_clicked()
{
    if (pendingWrite)
        return;

    DeviceSettingsChoice choice;
    choice.line.baudrate = ui->comboBox_modbusBaudrate->currentText().toUInt();
    choice.line.mode = ui->comboBox_modbusMode->currentIndex();
    choice.line.address = ui->spinBox_modbusAddress->value();
    choice.filterLength = ui->spinBox_filterLength->value();
    QComboBox *const sources[] = {ui->comboBox_analog_0, ui->comboBox_analog_1};
    const double minimums[] = {ui->doubleSpinBox_analog_0_min->value(), ui->doubleSpinBox_analog_1_min->value()};
    const double maximums[] = {ui->doubleSpinBox_analog_0_max->value(), ui->doubleSpinBox_analog_1_max->value()};
    for (int output = 0; output < 2; ++output) {
        AnalogOutputChoice &analog = choice.analogOutputs[output];
        analog = {sources[output]->currentText(), minimums[output], maximums[output], std::nullopt};
        if (sources[output]->currentData(keptSourceRole).toBool())
            analog.unchanged = keptOutputs[output];
    }

    LineChoice connection;
    connection.baudrate = ui->comboBox_connectBaudrate->currentText().toUInt();
    connection.mode = ui->comboBox_connectMode->currentIndex();
    connection.address = ui->spinBox_connectAddress->value();

    SettingsWritePlan plan = planSettingsWrite(choice, connection, firmwareDate);

    // Told before anything goes out; the rest of the settings are still written.
    for (int output : qAsConst(plan.refusedOutputs)) {
        QMessageBox::warning(this, invalidValueTitle,
                             QStringLiteral("Invalid value range for analog output %1").arg(output),
                             QMessageBox::Ok);
    }

    ui->pushButton_write->setEnabled(false);
    const LockedWrite write = plan.write;
    pendingWrite = std::move(plan);
    emit runLockedWrite(write);
}

void SettingsTab::lockedWriteFinished(LockedWriteResult result)
{
    if (result.tag != settingsWriteTag || !pendingWrite)
        return;
    const SettingsWritePlan plan = *pendingWrite;
    pendingWrite.reset();
    ui->pushButton_write->setEnabled(true);

    if (plan.reboot && result.succeeded()) {
        // The sensor restarts with the new line settings; the next Connect uses (and saves) them.
        selectText(ui->comboBox_connectBaudrate, ui->comboBox_modbusBaudrate->currentText());
        ui->comboBox_connectMode->setCurrentIndex(ui->comboBox_modbusMode->currentIndex());
        ui->spinBox_connectAddress->setValue(ui->spinBox_modbusAddress->value());
        ui->groupBox_settings->setEnabled(false);
        // Soft: a request still on the line is answered, but nothing new is accepted.
        emit disconnectDevice(false);
        rebootBox.show();
        QTimer::singleShot(rebootNoticeMs, &rebootBox, &QWidget::hide);
        return;
    }

    // What the sensor now holds is what the panel shows.
    if (result.readBack.size() == settingsBlockSize)
        showSettings(result.readBack);

    const QString report = settingsWriteReport(plan, result);
    const bool written = report == QLatin1String("Settings written.");
    showMessageWhenIdle(this, written ? QMessageBox::Information : QMessageBox::Warning,
                        writeSettingsTitle, report);
}

void SettingsTab::on_comboBox_analog_0_currentTextChanged(QString)
{
    showSourceUnit(0);
}

void SettingsTab::on_comboBox_analog_1_currentTextChanged(QString)
{
    showSourceUnit(1);
}

void SettingsTab::showMqttSettings(const MqttSettings &mqtt)
{
    ui->checkBox_mqttEnabled->setChecked(mqtt.enabled);
    ui->lineEdit_mqttHost->setText(mqtt.host);
    ui->spinBox_mqttPort->setValue(mqtt.port);
    ui->checkBox_mqttTls->setChecked(mqtt.tls);
    ui->lineEdit_mqttCaFile->setText(mqtt.caFile);
    ui->lineEdit_mqttCaFile->setEnabled(mqtt.tls);
    ui->pushButton_mqttCaFile->setEnabled(mqtt.tls);
    ui->lineEdit_mqttUser->setText(mqtt.user);
    ui->lineEdit_mqttPassword->setText(mqtt.password);
    ui->lineEdit_mqttTopicPrefix->setText(mqtt.topicPrefix);
    ui->lineEdit_mqttClientId->setText(mqtt.clientId);
    ui->comboBox_mqttQos->setCurrentIndex(mqtt.qos == 0 ? 0 : 1);
    ui->checkBox_mqttRetain->setChecked(mqtt.retain);
}

MqttSettings SettingsTab::mqttSettingsShown() const
{
    MqttSettings mqtt;
    mqtt.enabled = ui->checkBox_mqttEnabled->isChecked();
    mqtt.host = ui->lineEdit_mqttHost->text().trimmed();
    mqtt.port = ui->spinBox_mqttPort->value();
    mqtt.tls = ui->checkBox_mqttTls->isChecked();
    mqtt.caFile = ui->lineEdit_mqttCaFile->text().trimmed();
    mqtt.user = ui->lineEdit_mqttUser->text();
    mqtt.password = ui->lineEdit_mqttPassword->text();
    mqtt.topicPrefix = ui->lineEdit_mqttTopicPrefix->text().trimmed();
    mqtt.clientId = ui->lineEdit_mqttClientId->text().trimmed();
    mqtt.qos = ui->comboBox_mqttQos->currentIndex();
    mqtt.retain = ui->checkBox_mqttRetain->isChecked();
    return mqtt;
}

void SettingsTab::on_pushButton_mqttApply_clicked()
{
    const MqttSettings mqtt = mqttSettingsShown();
    // Switched off, whatever the other fields hold is kept for later.
    const QString problem = mqtt.enabled ? mqttSettingsProblem(mqtt) : QString();
    if (!problem.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("MQTT Settings"),
                             QStringLiteral("The MQTT settings were not applied: ") + problem);
        return;
    }
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        writeMqttSettings(settings, mqtt);
    }
    emit mqttSettingsChanged(mqtt);
}

void SettingsTab::on_pushButton_mqttCaFile_clicked()
{
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("CA Certificate"), ui->lineEdit_mqttCaFile->text(),
        QStringLiteral("PEM certificates (*.pem *.crt);;All files (*)"));
    if (!chosen.isEmpty())
        ui->lineEdit_mqttCaFile->setText(chosen);
}

void SettingsTab::showMqttStatus(const QString &text)
{
    ui->label_mqttStatus->setText(text);
}
