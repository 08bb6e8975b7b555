#include "session/sensorsession.h"

#include "modbus/modbus.h"
#include "modbus/registermap.h"

SensorSession::SensorSession(Modbus *link, MeasurementData *store, const QString &logName, QObject *parent)
    : QObject(parent)
    , link(link)
    , measurementIntake(store, logName)
{
    // It runs whether or not a sensor is connected, so that a connection the window's Settings
    // tab makes (rather than start()) is polled as well; poll() asks only a sensor it knows.
    pollTimer.setInterval(MeasurementIntake::pollIntervalMs);
    connect(&pollTimer, &QTimer::timeout, this, &SensorSession::poll);
    pollTimer.start();
    connect(link, &Modbus::probeAnswered, this, &SensorSession::probeAnswered);
    connect(link, &Modbus::deviceConnected, this, [this] { connected = true; });
    connect(link, &Modbus::deviceDisconnected, this, [this] {
        connected = false;
        pendingRead = 0;
    });
    connect(link, &Modbus::readAnswered, this, &SensorSession::readAnswered);
    connect(link, &Modbus::readFailed, this, &SensorSession::readFailed);
}

void SensorSession::start(const Line &line)
{
    pendingRead = 0;
    link->connectDevice(line.port, line.baudrate, line.mode, line.address);
}

void SensorSession::stop()
{
    pendingRead = 0;
    link->disconnectDevice(true);
}

void SensorSession::poll()
{
    if (!connected || sensor.serialNumber == 0 || pendingRead != 0)
        return;
    pendingRead = link->requestRead(measurementFirstReg, uint16_t(measurementBlockSize));
}

void SensorSession::probeAnswered(const QVector<uint16_t> &block)
{
    if (block.size() != settingsBlockSize)
        return;
    const DeviceSettings identity = decodeSettingsBlock(block);
    const bool changed = identity.serialNumber != sensor.serialNumber;
    sensor = identity;
    measurementIntake.setFirmwareDate(identity.firmwareDate);
    // Another sensor counts its frames from its own start: its first one is news even when the
    // number happens to match the last one taken.
    if (changed)
        measurementIntake.forgetLastFrame();
    emit identified(sensor, changed);
}

void SensorSession::readAnswered(quint64 request, const QVector<uint16_t> &data)
{
    if (request != pendingRead || request == 0)
        return;
    pendingRead = 0;
    const MeasurementIntake::Result taken = measurementIntake.take(data);
    if (taken.newFrame)
        emit recordTaken(taken.record, taken.stored);
}

void SensorSession::readFailed(quint64 request)
{
    if (request == pendingRead)
        pendingRead = 0;
}
