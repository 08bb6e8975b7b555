#include "modbus/frames.h"

#include <QDebug>

#include <cstring>

namespace {

constexpr uint8_t readHoldingRegisters = 3;
constexpr uint8_t writeSingleRegister = 6;
constexpr uint8_t writeMultipleRegisters = 16;

constexpr uint8_t exceptionFlag = 0x80;

// Why a reply was not taken, shown after "Modbus Error: ".
namespace FailureText {
QString unexpectedReply(const QString &what) { return QStringLiteral("unexpected reply: ") + what; }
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
// The sensor refused the request: function code | 0x80, then this code.
QString exception(uint8_t code)
{
    static const struct
    {
        uint8_t code;
        const char *name;
    } names[] = {
        {1, "illegal function"},
        {2, "illegal data address"},
        {3, "illegal data value"},
        {4, "server device failure"},
        {5, "acknowledge"},
        {6, "server device busy"},
        {8, "memory parity error"},
        {10, "gateway path unavailable"},
        {11, "gateway target device failed to respond"},
    };
    for (const auto &entry : names) {
        if (entry.code == code)
            return QStringLiteral("exception %1 (%2)").arg(code).arg(QLatin1String(entry.name));
    }
    return QStringLiteral("exception %1").arg(code);
}
} // namespace FailureText

uint8_t byteAt(const QByteArray &bytes, int index)
{
    return uint8_t(bytes.at(index));
}

uint16_t wordAt(const QByteArray &bytes, int index)
{
    return uint16_t(byteAt(bytes, index) << 8 | byteAt(bytes, index + 1));
}

void appendBigEndian(QByteArray &bytes, uint16_t value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

} // namespace

uint16_t ModbusFrames::crc16(const QByteArray &bytes)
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

uint32_t ModbusFrames::toUInt32(const QVector<uint16_t> &data)
{
    return uint32_t(data.at(0)) << 16 | data.at(1);
}

float ModbusFrames::toFloat(const QVector<uint16_t> &data)
{
    const uint32_t bits = toUInt32(data);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

QVector<uint16_t> ModbusFrames::fromFloat(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return fromUInt32(bits);
}

QVector<uint16_t> ModbusFrames::fromUInt32(uint32_t value)
{
    return {uint16_t(value >> 16), uint16_t(value & 0xFFFF)};
}

QByteArray ModbusFrames::frame(uint8_t address, uint8_t functionCode, const QByteArray &payload)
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

QByteArray ModbusFrames::readRequestPayload(uint8_t firstReg, uint8_t lastReg)
{
    return readCountPayload(firstReg, uint16_t(lastReg + 1 - firstReg));
}

QByteArray ModbusFrames::readCountPayload(uint16_t firstReg, uint16_t count)
{
    QByteArray payload;
    appendBigEndian(payload, firstReg);
    appendBigEndian(payload, count);
    return payload;
}

QByteArray ModbusFrames::writeRequestPayload(uint8_t firstReg, const QVector<uint16_t> &data)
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

ModbusReply ModbusFrames::decodeReply(const QByteArray &bytes, uint8_t expectedAddress)
{
    return decodeFrame(bytes, expectedAddress, 0);
}

ModbusReply ModbusFrames::decodeFrame(const QByteArray &bytes, uint8_t expectedAddress, uint8_t askedFunction)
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

    // Address, function | 0x80, exception code, CRC: decodeAnswer has cut the frame to those
    // 5 bytes, so a longer or shorter one failed its CRC or length check above.
    if (askedFunction != 0 && reply.functionCode == (askedFunction | exceptionFlag) && length == 5) {
        reply.error = FailureText::exception(byteAt(bytes, 2));
        return reply;
    }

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

int ModbusFrames::expectedReplyLength(const QByteArray &request, uint8_t replyFunctionCode)
{
    if (request.size() < 6)
        return -1;
    const uint8_t asked = byteAt(request, 1);
    // Address, function, exception code, CRC.
    if (replyFunctionCode == (asked | exceptionFlag))
        return 5;
    if (replyFunctionCode != asked)
        return -1;
    switch (asked) {
    case readHoldingRegisters:
        // Address, function, byte count, the registers, CRC.
        return 5 + 2 * wordAt(request, 4);
    case writeSingleRegister:
    case writeMultipleRegisters:
        // Address, function, start, count (or value), CRC.
        return 8;
    default:
        return -1;
    }
}

ModbusReply ModbusFrames::decodeAnswer(const QByteArray &received, const QByteArray &request,
                                 uint8_t expectedAddress)
{
    // An RS-485 adapter that hears its own transmission hands the request back first. No reply
    // of ours can start with the whole request: a read's byte count is never its first
    // register's high byte (0), and a write's 8-byte reply is shorter than the write.
    int echo = 0;
    if (!request.isEmpty() && received.startsWith(request)) {
        echo = request.size();
        if (received.size() == echo) {
            ModbusReply reply;
            reply.echoBytes = echo;
            reply.echoOnly = true;
            return reply;
        }
    }

    QByteArray frame = received.mid(echo);
    int trailing = 0;
    const int expected = frame.size() >= 2 ? expectedReplyLength(request, byteAt(frame, 1)) : -1;
    if (expected > 0 && frame.size() > expected) {
        // A CRC over a frame, its CRC and zeros stays zero: a reply with zero bytes behind it
        // would still pass the check and decode one register longer.
        trailing = frame.size() - expected;
        frame.truncate(expected);
    }

    ModbusReply reply = decodeFrame(frame, expectedAddress, request.size() >= 6 ? byteAt(request, 1) : 0);
    reply.echoBytes = echo;
    reply.trailingBytes = trailing;
    if (!reply.error.isEmpty() || request.size() < 6)
        return reply;

    const uint8_t asked = byteAt(request, 1);
    const uint16_t firstReg = wordAt(request, 2);
    const uint16_t count = wordAt(request, 4);
    if (reply.functionCode != asked) {
        reply.error = FailureText::unexpectedReply(
            QStringLiteral("function %1 to function %2").arg(reply.functionCode).arg(asked));
        return reply;
    }
    if (asked == readHoldingRegisters) {
        const int byteCount = byteAt(frame, 2);
        if (byteCount != 2 * count || reply.registers.size() != count) {
            reply.error = FailureText::unexpectedReply(QStringLiteral("%1 registers instead of %2")
                                                           .arg(qMin(byteCount / 2, reply.registers.size()))
                                                           .arg(count));
            reply.registers.clear();
        }
    } else if (asked == writeMultipleRegisters) {
        const uint16_t confirmedFirst = wordAt(frame, 2);
        const uint16_t confirmedCount = wordAt(frame, 4);
        if (confirmedFirst != firstReg || confirmedCount != count) {
            reply.error = FailureText::unexpectedReply(
                QStringLiteral("registers %1..%2 confirmed instead of %3..%4")
                    .arg(confirmedFirst)
                    .arg(int(confirmedFirst) + confirmedCount - 1)
                    .arg(firstReg)
                    .arg(int(firstReg) + count - 1));
        }
    }
    return reply;
}
