#pragma once

#include <QByteArray>
#include <QString>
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
    // Filled in by decodeAnswer: an echo of the request in front of the reply (an RS-485
    // adapter that hears itself), and bytes after it that the request does not account for.
    int echoBytes = 0;
    int trailingBytes = 0;
    // Only the echo has come so far; the reply is still to follow.
    bool echoOnly = false;
};

// The byte work of Modbus RTU, without a port: frames and their CRC, the requests the application
// sends, and the decoding of what comes back. The link (Modbus) builds on it; files and tests
// that only need the bytes use it alone.
struct ModbusFrames
{
    static uint16_t crc16(const QByteArray &bytes);
    static uint32_t toUInt32(const QVector<uint16_t> &data);
    static float toFloat(const QVector<uint16_t> &data);
    static QVector<uint16_t> fromFloat(float value);
    static QVector<uint16_t> fromUInt32(uint32_t value);

    // Pure byte work, usable without a port.
    static QByteArray frame(uint8_t address, uint8_t functionCode, const QByteArray &payload);
    static QByteArray readRequestPayload(uint8_t firstReg, uint8_t lastReg);
    static QByteArray readCountPayload(uint16_t firstReg, uint16_t count);
    static QByteArray writeRequestPayload(uint8_t firstReg, const QVector<uint16_t> &data);
    static ModbusReply decodeReply(const QByteArray &bytes, uint8_t expectedAddress);
    // The length of the answer to request when its function code is replyFunctionCode; -1 when
    // that code answers nothing the request could have asked.
    static int expectedReplyLength(const QByteArray &request, uint8_t replyFunctionCode);
    // Decodes what arrived while request was on the line, as the answer to it: an exact echo of
    // the request at the start is skipped, bytes beyond the length the request implies are not
    // part of the reply, and a reply that disagrees with the request is a failure.
    // An exception reply to the request's own function code (that code | 0x80, one exception
    // byte) is a failure that names the exception: "exception 2 (illegal data address)".
    static ModbusReply decodeAnswer(const QByteArray &received, const QByteArray &request,
                                    uint8_t expectedAddress);
    // Registers 0..46: the settings block, read as the probe that proves a sensor answers.
    static constexpr uint8_t probeFirstReg = 0;
    static constexpr uint8_t probeLastReg = 46;

private:
    // decodeReply, with an exception reply to askedFunction (0: none) decoded as such.
    static ModbusReply decodeFrame(const QByteArray &bytes, uint8_t expectedAddress, uint8_t askedFunction);
};
