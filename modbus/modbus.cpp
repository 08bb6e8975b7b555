#include "modbus/modbus.h"

#include <QDebug>

#include <cstring>
#include <iterator>

namespace {

constexpr uint8_t readHoldingRegisters = 3;
constexpr uint8_t writeSingleRegister = 6;
constexpr uint8_t writeMultipleRegisters = 16;

// Every failure text of the link, in one place.
namespace FailureText {
QString connectFailed() { return QStringLiteral("connect failed"); }
QString timeout() { return QStringLiteral("timeout"); }
QString messageTooShort() { return QStringLiteral("message too short"); }
QString crcError(uint16_t computed, uint16_t received)
{
    return QStringLiteral("CRC error: %1 != %2").arg(computed).arg(received);
}
QString invalidAddress(uint8_t received)
{
    return QStringLiteral("invalid address received: %1").arg(received);
}
QString invalidFunctionCode(uint8_t code)
{
    return QStringLiteral("invalid function code: %1").arg(code);
}
} // namespace FailureText

const QString errorPrefix = QStringLiteral("Modbus Error: ");

void appendBigEndian(QByteArray &bytes, uint16_t value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

uint8_t byteAt(const QByteArray &bytes, int index)
{
    return uint8_t(bytes.at(index));
}

struct LineSettings
{
    QSerialPort::Parity parity;
    QSerialPort::StopBits stopBits;
};

// Index is the mode register value of the sensor and of the connection panel's list.
constexpr LineSettings lineSettingsByMode[] = {
    {QSerialPort::NoParity, QSerialPort::OneStop},
    {QSerialPort::NoParity, QSerialPort::TwoStop},
    {QSerialPort::EvenParity, QSerialPort::OneStop},
    {QSerialPort::EvenParity, QSerialPort::TwoStop},
    {QSerialPort::OddParity, QSerialPort::OneStop},
    {QSerialPort::OddParity, QSerialPort::TwoStop},
};

} // namespace

Modbus::Modbus(QObject *parent)
    : QObject(parent)
{
    receiveTimer.setInterval(replyQuietMs);
    receiveTimer.setSingleShot(true);
    // A coarse timer may fire up to 5% late, 5 ms on every transaction of the poll.
    receiveTimer.setTimerType(Qt::PreciseTimer);
    timeoutTimer.setInterval(replyTimeoutMs);
    timeoutTimer.setSingleShot(true);

    connect(&serialPort, &QSerialPort::readyRead, this, &Modbus::onReadyRead);
    connect(&receiveTimer, &QTimer::timeout, this, &Modbus::readReply);
    connect(&timeoutTimer, &QTimer::timeout, this, &Modbus::timeout);

    // A device that went away (an adapter pulled out, the simulated sensor ended) leaves the
    // port readable for ever with nothing to read: the port then reports a read error on every
    // pass of the event loop, a whole core spent on it. The line is closed instead; requests
    // keep timing out as they would on a line without a sensor, and Connect opens it again.
    connect(&serialPort, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
            return;
        if (!serialPort.isOpen())
            return;
        qWarning().noquote() << "Modbus: serial port lost:" << serialPort.errorString();
        serialPort.close();
    });
}

Modbus::~Modbus()
{
    serialPort.close();
}

uint16_t Modbus::crc16(const QByteArray &bytes)
{
    // CRC-16/MODBUS: reflected polynomial 0xA001, start 0xFFFF, no final XOR.
    uint16_t crc = 0xFFFF;
    for (char byte : bytes) {
        crc ^= uint8_t(byte);
        for (int bit = 0; bit < 8; ++bit) {
            const bool carry = crc & 1;
            crc >>= 1;
            if (carry)
                crc ^= 0xA001;
        }
    }
    return crc;
}

uint32_t Modbus::toUInt32(const QVector<uint16_t> &data)
{
    return uint32_t(data.at(0)) << 16 | data.at(1);
}

float Modbus::toFloat(const QVector<uint16_t> &data)
{
    const uint32_t bits = toUInt32(data);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

QVector<uint16_t> Modbus::fromFloat(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return fromUInt32(bits);
}

QVector<uint16_t> Modbus::fromUInt32(uint32_t value)
{
    return {uint16_t(value >> 16), uint16_t(value & 0xFFFF)};
}

QByteArray Modbus::frame(uint8_t address, uint8_t functionCode, const QByteArray &payload)
{
    QByteArray bytes;
    bytes.reserve(payload.size() + 4);
    bytes.append(char(address));
    bytes.append(char(functionCode));
    bytes.append(payload);
    const uint16_t crc = crc16(bytes);
    // The CRC is the one field sent low byte first.
    bytes.append(char(crc & 0xFF));
    bytes.append(char(crc >> 8));
    return bytes;
}

QByteArray Modbus::readRequestPayload(uint8_t firstReg, uint8_t lastReg)
{
    QByteArray payload;
    appendBigEndian(payload, firstReg);
    appendBigEndian(payload, uint16_t(lastReg + 1 - firstReg));
    return payload;
}

QByteArray Modbus::writeRequestPayload(uint8_t firstReg, const QVector<uint16_t> &data)
{
    QByteArray payload;
    payload.reserve(5 + 2 * data.size());
    appendBigEndian(payload, firstReg);
    appendBigEndian(payload, uint16_t(data.size()));
    payload.append(char(uint8_t(2 * data.size())));
    for (uint16_t value : data)
        appendBigEndian(payload, value);
    return payload;
}

ModbusReply Modbus::decodeReply(const QByteArray &bytes, uint8_t expectedAddress)
{
    ModbusReply reply;
    const int length = bytes.size();
    if (length <= 4) {
        qWarning().noquote() << FailureText::messageTooShort();
        reply.error = FailureText::messageTooShort();
        return reply;
    }

    const uint8_t address = byteAt(bytes, 0);
    reply.functionCode = byteAt(bytes, 1);
    // The payload length wraps at 256 like the frame's one-byte byte count; the largest block
    // the application reads, 95 registers, needs 191 bytes.
    const QByteArray payload = bytes.mid(2, (length - 4) % 256);

    const uint16_t received = uint16_t(byteAt(bytes, length - 2) | byteAt(bytes, length - 1) << 8);
    const uint16_t computed = crc16(bytes.left(length - 2));
    if (received != computed) {
        reply.error = FailureText::crcError(computed, received);
        return reply;
    }
    if (address != expectedAddress) {
        reply.error = FailureText::invalidAddress(address);
        return reply;
    }
    reply.fromSensor = true;

    switch (reply.functionCode) {
    case readHoldingRegisters: {
        // The byte count in front of the data is not trusted; the frame length decides.
        const int count = payload.isEmpty() ? 0 : (payload.size() - 1) / 2;
        reply.registers.reserve(count);
        for (int i = 0; i < count; ++i)
            reply.registers.append(uint16_t(byteAt(payload, 1 + 2 * i) << 8 | byteAt(payload, 2 + 2 * i)));
        break;
    }
    case writeSingleRegister:
    case writeMultipleRegisters:
        break;
    default:
        qWarning().noquote() << "Modbus: message with invalid function code received:"
                             << reply.functionCode << ":" << QString::fromLatin1(payload.toHex());
        reply.error = FailureText::invalidFunctionCode(reply.functionCode);
        break;
    }
    return reply;
}

void Modbus::connectDevice(QString portName, uint32_t baudrate, uint8_t mode, uint8_t address)
{
    this->portName = portName;
    this->baudrate = baudrate;
    this->mode = mode;
    this->address = address;

    // Also when the port is closed already: a line lost while connected leaves the flags of
    // the connection, and without clearing them the probe's answer would not connect again.
    dropLine();

    qDebug().noquote() << "Modbus: connecting to device" << portName << "with" << baudrate
                       << "baud at address" << uint(address) << "...";

    serialPort.setPortName(portName);
    serialPort.setBaudRate(qint32(baudrate), QSerialPort::AllDirections);
    serialPort.setDataBits(QSerialPort::Data8);
    // Parity must be chosen before opening: a pseudo-terminal refuses it once open.
    if (mode < std::size(lineSettingsByMode)) {
        serialPort.setParity(lineSettingsByMode[mode].parity);
        serialPort.setStopBits(lineSettingsByMode[mode].stopBits);
    }

    connecting = true;
    if (!serialPort.open(QIODevice::ReadWrite)) {
        qDebug().noquote() << "Modbus:" << serialPort.errorString();
        reportError(FailureText::connectFailed());
        return;
    }
    // Whatever a line buffered while nobody listened answers nothing we asked; on a real port it
    // would be gone, on a pseudo-terminal it survives the close and would spoil the probe's reply.
    serialPort.clear();
    sendRequest(readHoldingRegisters, readRequestPayload(probeFirstReg, probeLastReg));
}

void Modbus::dropLine()
{
    connected = false;
    busy = false;
    requestQueue.clear();
    if (serialPort.isOpen())
        serialPort.close();
    // Closing discards what the old line had buffered; a pending quiet timer would otherwise
    // decode nothing and report a reply that never was.
    receiveTimer.stop();
    timeoutTimer.stop();
}

void Modbus::disconnectDevice(bool hard)
{
    connecting = false;
    if (hard)
        dropLine();
    else
        connected = false;
    qDebug() << "Modbus: disconnected!";
    emit deviceDisconnected();
}

void Modbus::readRegisters(uint8_t firstReg, uint8_t lastReg)
{
    if (!connected)
        return;
    sendRequest(readHoldingRegisters, readRequestPayload(firstReg, lastReg));
}

void Modbus::writeRegisters(uint8_t firstReg, QVector<uint16_t> data)
{
    if (!connected)
        return;
    sendRequest(writeMultipleRegisters, writeRequestPayload(firstReg, data));
}

void Modbus::sendRequest(uint8_t functionCode, const QByteArray &payload)
{
    const QByteArray request = frame(address, functionCode, payload);
    if (requestQueue.isEmpty() && !busy)
        writeFrame(request);
    else
        requestQueue.append(request);
}

void Modbus::writeFrame(const QByteArray &request)
{
    // A lost line is closed; the request then goes nowhere and times out like an unanswered one.
    if (serialPort.isOpen())
        serialPort.write(request);
    busy = true;
    timeoutTimer.start();
}

void Modbus::onReadyRead()
{
    // The time-out only guards the first byte; from here a 100 ms quiet line ends the reply.
    timeoutTimer.stop();
    receiveTimer.start();
}

void Modbus::readReply()
{
    const ModbusReply reply = decodeReply(serialPort.readAll(), address);
    if (!reply.fromSensor) {
        reportError(reply.error);
        return;
    }

    // Any frame with a good CRC from our address proves the sensor is there, even an exception.
    if (connecting && !connected) {
        connected = true;
        connecting = false;
        qDebug() << "Modbus: connected!";
        emit deviceConnected();
    }

    if (!reply.error.isEmpty()) {
        reportError(reply.error);
        return;
    }

    // Receivers run now; whatever they request meanwhile finds busy set and is queued.
    if (reply.functionCode == readHoldingRegisters)
        emit replyReceived(reply.registers);

    emit showModbusError(QString());
    if (!requestQueue.isEmpty())
        writeFrame(requestQueue.takeFirst());
    else
        busy = false;
}

void Modbus::timeout()
{
    reportError(FailureText::timeout());
}

void Modbus::reportError(const QString &text)
{
    requestQueue.clear();
    busy = false;
    emit showModbusError(errorPrefix + text);
}
