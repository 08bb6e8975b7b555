#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <QVector>

#include <cstdint>

// What the reply decoder made of the bytes collected for one reply.
struct ModbusReply
{
    // True once CRC and slave address were accepted: the frame comes from our sensor,
    // whatever its function code says.
    bool fromSensor = false;
    // Empty on success; otherwise the failure text shown after "Modbus Error: ".
    QString error;
    uint8_t functionCode = 0;
    // The registers of a function 3 reply, in ascending order.
    QVector<uint16_t> registers;
};

// The application's one Modbus RTU master. One request is on the line at a time; the rest wait
// in requestQueue. A reply is complete when the line has been quiet for 100 ms, and a request
// that gets no first byte within 3000 ms has timed out. Every failure drops the whole queue.
class Modbus : public QObject
{
    Q_OBJECT

public:
    explicit Modbus(QObject *parent = nullptr);
    ~Modbus() override;

    static uint16_t crc16(const QByteArray &bytes);
    static uint32_t toUInt32(const QVector<uint16_t> &data);
    static float toFloat(const QVector<uint16_t> &data);
    static QVector<uint16_t> fromFloat(float value);
    static QVector<uint16_t> fromUInt32(uint32_t value);

    // Pure byte work, usable without a port.
    static QByteArray frame(uint8_t address, uint8_t functionCode, const QByteArray &payload);
    static QByteArray readRequestPayload(uint8_t firstReg, uint8_t lastReg);
    static QByteArray writeRequestPayload(uint8_t firstReg, const QVector<uint16_t> &data);
    static ModbusReply decodeReply(const QByteArray &bytes, uint8_t expectedAddress);

    static constexpr int replyQuietMs = 100;
    static constexpr int replyTimeoutMs = 3000;
    // Registers 0..46: the settings block, read as the probe that proves a sensor answers.
    static constexpr uint8_t probeFirstReg = 0;
    static constexpr uint8_t probeLastReg = 46;

signals:
    void replyReceived(QVector<uint16_t> data);
    void deviceConnected();
    void deviceDisconnected();
    void showModbusError(QString error);

public slots:
    void connectDevice(QString portName, uint32_t baudrate, uint8_t mode, uint8_t address);
    void disconnectDevice(bool hard);
    void readRegisters(uint8_t firstReg, uint8_t lastReg);
    void writeRegisters(uint8_t firstReg, QVector<uint16_t> data);

private slots:
    void onReadyRead();
    void readReply();
    void timeout();

private:
    // Forgets the connection: port closed, queue and timers cleared.
    void dropLine();
    void sendRequest(uint8_t functionCode, const QByteArray &payload);
    void writeFrame(const QByteArray &frame);
    void reportError(const QString &text);

    QSerialPort serialPort;
    QString portName;
    uint32_t baudrate = 0;
    uint8_t mode = 0;
    uint8_t address = 0;
    QTimer receiveTimer;
    QTimer timeoutTimer;
    bool connecting = false;
    bool connected = false;
    bool busy = false;
    QList<QByteArray> requestQueue;
};
