#pragma once

#include "modbus/linkstatus.h"

#include "modbus/modbus.h"
#include "session/sensorsession.h"
#include "mqtt/mqttpublisher.h"

#include <QLabel>
#include <QTimer>
#include <QMainWindow>

#include <cstdint>

namespace Ui {
class MainWindow;
}

class DebugTab;

// The one top-level window: holds the tabs, owns the link and makes every connection between
// them. The tabs own their behaviour; this class only wires.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Offers the records of the last run's journal, then journals the records of this run,
    // unless the settings file switches the journal off. Called once the window shows; a
    // connectOnStart waits for it, so that no record is taken before the journal can keep it.
    void startJournal();

public slots:
    void showSystemState(uint16_t state);
    void showModbusError(QString error);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void showRecords();
    // To the broker, once the sensor's serial number names the topics, when publishing is on.
    void publishRecord(const MeasurementRecord &record);
    void applyMqttSettings(const MqttSettings &settings);
    void showSystemStateUnknown();

    Ui::MainWindow *ui;
    QLabel stateLabel;
    QLabel errorLabel;
    QLabel journalLabel;
    QLabel clockLabel;
    // How the line and the recording stand: to what it is connected, the records kept, the line
    // errors since connecting (the last one's text on hover).
    QLabel connectionLabel;
    QLabel recordsLabel;
    QLabel lineErrorsLabel;
    QTimer recordsTimer;
    LineDescription line;
    LineErrorCounts lineErrors;
    Modbus modbus;
    // A connect at start (connectOnStart) is not given up when the sensor is not there yet, as
    // nobody may be at the window to press Connect again; one the user makes says at once why
    // it failed. lineAnswered: a sensor answered since the last connect.
    bool searchAtNextConnect = false;
    bool lineAnswered = false;
    // The window's sensor on that link: its poll and its records, which the Live Data tab shows.
    SensorSession session;
    DebugTab *debugTab = nullptr;
    // Publishing to the plant's broker: the settings, the sensor the topics are named for (0
    // until the first record of a known sensor), and the publisher's state in the status bar.
    MqttSettings mqttSettings;
    uint32_t mqttSerialNumber = 0;
    MqttPublisher mqttPublisher;
    QLabel mqttLabel;
};
