#pragma once

#include "data/measurementintake.h"
#include "data/measurementrecord.h"
#include "settings/devicesettings.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include <cstdint>

class MeasurementData;
class Modbus;

// One sensor on a line, without a window: it knows who the sensor is (decoded once from the
// probe the link sends at every connect), polls its measurement block and turns the answers into
// records. The window and the recorder each drive one and decide where the records go; neither
// picks replies out of the link's broadcast, because the session's reads are its own requests.
class SensorSession : public QObject
{
    Q_OBJECT

public:
    struct Line
    {
        QString port;
        uint32_t baudrate = 19200;
        uint8_t mode = 0; // parity and stop bits, as the sensor's mode register counts them
        uint8_t address = 1;
    };

    // store may be null (the recorder's case): records are then only handed on by recordTaken.
    SensorSession(Modbus *link, MeasurementData *store, const QString &logName, QObject *parent = nullptr);

    void setPollInterval(int ms) { pollTimer.setInterval(ms); }
    MeasurementIntake &intake() { return measurementIntake; }

    // Connects to the line; the sensor is polled once it answered.
    void start(const Line &line);
    // Closes the line.
    void stop();

    bool isConnected() const { return connected; }
    // The sensor last identified; serialNumber 0 until one answered.
    const DeviceSettings &identity() const { return sensor; }

signals:
    // A sensor answered the probe: at the first connect and whenever the line is found again.
    // changed: it is another sensor than the one identified before (always true the first time).
    void identified(const DeviceSettings &identity, bool changed);
    // A new measurement; stored says whether it has a time and went into the store.
    void recordTaken(const MeasurementRecord &record, bool stored);

private:
    void poll();
    void probeAnswered(const QVector<uint16_t> &block);
    void readAnswered(quint64 request, const QVector<uint16_t> &data);
    void readFailed(quint64 request);

    Modbus *link;
    MeasurementIntake measurementIntake;
    QTimer pollTimer;
    // The poll's read on the line or queued; 0 when none is. One at a time: a slow line must not
    // pile up reads that answer the same measurement again.
    quint64 pendingRead = 0;
    bool connected = false;
    DeviceSettings sensor;
};
