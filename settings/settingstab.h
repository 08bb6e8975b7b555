#pragma once

#include "modbus/sensorprotocol.h"
#include "mqtt/mqttsettings.h"
#include "settings/devicesettings.h"
#include "settings/portlist.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>

namespace Ui {
class SettingsTab;
}

// The "Settings" tab: chooses and opens the serial line (through the link's slots, never by
// itself), shows the connected sensor's identity and configuration from the settings block the
// link reads on connecting, and writes a changed configuration back to the sensor.
class SettingsTab : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsTab(QWidget *parent = nullptr);
    ~SettingsTab() override;

    // While the tab is in sight; behind another tab of the window on screen it does not scan.
    static constexpr int portScanIntervalMs = 200;
    // Between two scans the system is only asked again when /dev or a virtual port changed, or
    // after this long: the net for a system whose /dev does not show its changes.
    static constexpr int fullPortScanIntervalMs = 2000;
    // Long enough to be read; the sensor needs about as long to restart.
    static constexpr int rebootNoticeMs = 3000;

    // With connectOnStart, the port last connected is connected once it is listed. The window
    // holds that back while it asks whether to restore the last journal: records taken while the
    // question is open would have no journal yet, and a Yes replaces the store they went into.
    void holdConnectOnStart(bool hold);

signals:
    void connectDevice(QString portName, uint32_t baudrate, uint8_t mode, uint8_t address);
    void disconnectDevice(bool hard);
    void readRegisters(uint8_t firstReg, uint8_t lastReg);
    void writeRegisters(uint8_t firstReg, QVector<uint16_t> data);
    void runLockedWrite(LockedWrite plan);
    // Apply MQTT Settings wrote these to the settings file.
    void mqttSettingsChanged(MqttSettings settings);
    // The connectDevice that follows is connectOnStart's, made with nobody at the window.
    void connectingAtStart();

public slots:
    void scanPorts();
    void on_pushButton_connect_clicked();
    void on_pushButton_disconnect_clicked();
    void deviceConnected();
    void deviceDisconnected();
    // The link lost the line and looks for it again; or found the same sensor again.
    void connectionLost();
    void connectionRestored();
    void replyReceived(QVector<uint16_t> data);
    void lockedWriteFinished(LockedWriteResult result);
    void on_pushButton_write_clicked();
    void on_comboBox_analog_0_currentTextChanged(QString text);
    void on_comboBox_analog_1_currentTextChanged(QString text);
    void on_pushButton_mqttApply_clicked();
    void on_pushButton_mqttCaFile_clicked();
    // The publisher's state, under the MQTT settings.
    void showMqttStatus(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Presses Connect for the port last connected when connectOnStart asks for it, it is
    // listed and selected, and nothing holds it back.
    void connectRememberedPortIfListed();
    // Fills the panel with what the sensor holds; registers 0..46.
    void showSettings(const QVector<uint16_t> &block);
    void showAnalogOutput(int output, const QVector<uint16_t> &block);
    void showSourceUnit(int output);
    void scanWhileInSight();
    // Buttons and connection fields as the connection allows.
    enum class LinkState { Idle, Connecting, Connected, Lost };
    void setLinkState(LinkState state);
    void readConnectionChoices();
    void writeConnectionChoices();
    void showMqttSettings(const MqttSettings &mqtt);
    MqttSettings mqttSettingsShown() const;

    Ui::SettingsTab *ui;
    QTimer portScanTimer;
    QList<SerialPortEntry> ports;
    QMessageBox rebootBox;
    // Read once: the port scan runs five times a second while the tab is shown.
    QStringList virtualPorts;
    // What /dev and the virtual ports looked like at the last scan, and when that was.
    QByteArray lastScanStamp;
    QElapsedTimer sinceLastScan;
    // The sensor's identity is taken from the probe's answer only, the first settings block after
    // the link connected.
    bool awaitingProbe = false;
    LinkState linkState = LinkState::Idle;
    // The port last connected, selected again when it is listed; and whether to press Connect
    // by itself once it is.
    QString rememberedPort;
    bool connectWhenListed = false;
    bool connectOnStartHeld = false;
    // The settings write on its way, from the press of Write Settings until the link's result.
    std::optional<SettingsWritePlan> pendingWrite;
    // Per analog output: the sensor's registers when its source is one the form cannot offer
    // (the mapped viscosity while mapping is off, a code this application does not know).
    std::array<std::optional<std::array<uint16_t, 3>>, 2> keptOutputs;
};
