// The byte work of the link: CRC, request frames, reply decoding and the word conversions.
// Known frames were computed with an independent CRC-16/MODBUS implementation (a few lines of
// Python), and the CRC check value of "123456789" is the catalogued 0x4B37.

#include "modbus/frames.h"

#include <QtTest>

#include <cmath>

namespace {
// Turns hex text into bytes and appends their CRC low byte first, the order a Modbus RTU frame
// carries it. For example, 0x1604 over 01030000002f appends 04 16, the tail of the first request
// row.
QByteArray withCrc(const QByteArray &hex)
{
    QByteArray bytes = QByteArray::fromHex(hex);
    const uint16_t crc = ModbusFrames::crc16(bytes);
    bytes.append(char(crc & 0xFF));
    bytes.append(char(crc >> 8));
    return bytes;
}
} // namespace

class tst_Modbus : public QObject
{
    Q_OBJECT

private slots:
    void crc16_data();
    void crc16();
    void requests_data();
    void requests();
    void decodeReply_data();
    void decodeReply();
    void decodeReplyKeepsWrappedPayloadOfLongFrame();
    void exceptionReplies_data();
    void exceptionReplies();
    void wordConversions();
};

void tst_Modbus::crc16_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint>("crc");
    // No bytes are processed, so the result is the register's starting value.
    QTest::newRow("empty") << QByteArray() << 0xFFFFu;
    QTest::newRow("catalogue check value") << QByteArray("123456789") << 0x4B37u;
    QTest::newRow("read 0..46 at address 1") << QByteArray::fromHex("01030000002f") << 0x1604u;
}

void tst_Modbus::crc16()
{
    QFETCH(QByteArray, bytes);
    QFETCH(uint, crc);
    QCOMPARE(uint(ModbusFrames::crc16(bytes)), crc);
}

void tst_Modbus::requests_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");

    // readRequestPayload takes the first and last register inclusive, so 0..46 becomes start
    // 0x0000 and count 0x002f = 47. Likewise 16..30 gives 0x0010 and 15, and 0..191 gives 0x00c0 =
    // 192.
    QTest::newRow("read 0..46 at address 1")
        << ModbusFrames::frame(1, 3, ModbusFrames::readRequestPayload(0, 46))
        << QByteArray::fromHex("01030000002f0416");
    QTest::newRow("read 16..30 at address 1")
        << ModbusFrames::frame(1, 3, ModbusFrames::readRequestPayload(16, 30))
        << QByteArray::fromHex("01030010000f040b");
    QTest::newRow("read 0..191 at address 10")
        << ModbusFrames::frame(10, 3, ModbusFrames::readRequestPayload(0, 191))
        << QByteArray::fromHex("0a03000000c044e1");
    // A function 16 payload is start 0x0020, count 0x0001, byte count 02, then the data word
    // 0x000a.
    QTest::newRow("write one register at address 7")
        << ModbusFrames::frame(7, 16, ModbusFrames::writeRequestPayload(32, {0x000A}))
        << QByteArray::fromHex("07100020000102000a0a97");
    // fromFloat(1.0f) gives 0x3F80, 0x0000, high word first, which becomes the four data bytes
    // 3f800000 after count 2 and byte count 4.
    QTest::newRow("write float 1.0 to 192..193")
        << ModbusFrames::frame(1, 16, ModbusFrames::writeRequestPayload(192, ModbusFrames::fromFloat(1.0f)))
        << QByteArray::fromHex("011000c00002043f800000f203");
}

void tst_Modbus::requests()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    // Comparing hex strings makes a mismatch print readable bytes.
    QCOMPARE(frame.toHex(), expected.toHex());
}

void tst_Modbus::decodeReply_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fromSensor");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QVector<uint16_t>>("registers");

    const QVector<uint16_t> none;
    // Frames of four bytes or fewer cannot hold address, function and CRC plus anything, so they
    // are rejected before the CRC is checked.
    QTest::newRow("empty") << QByteArray() << false << "message too short" << none;
    QTest::newRow("four bytes") << QByteArray::fromHex("01030000") << false << "message too short"
                                << none;
    QTest::newRow("two registers") << withCrc("010304000102ff") << true << QString()
                                   << QVector<uint16_t>{0x0001, 0x02FF};
    QTest::newRow("byte count alone") << withCrc("010300") << true << QString() << none;
    // The payload after address and function is 04 00 01 00. Without its byte count that leaves 3
    // data bytes, so there is one register, 0x0001, and the odd byte is dropped.
    QTest::newRow("even payload loses its last byte")
        << withCrc("010304000100") << true << QString() << QVector<uint16_t>{0x0001};
    // The register count comes from the frame length, not the byte count 0xff. Three payload bytes
    // leave one register, 0x0005.
    QTest::newRow("byte count disagreeing with the data is ignored")
        << withCrc("0103ff0005") << true << QString() << QVector<uint16_t>{0x0005};
    QTest::newRow("write acknowledged") << withCrc("011000200001") << true << QString() << none;
    QTest::newRow("single write acknowledged") << withCrc("010600200001") << true << QString() << none;
    // decodeReply reports 0x83 = 131 as an invalid function code rather than naming the exception.
    // Only decodeAnswer, which knows the request, reads exceptions.
    QTest::newRow("exception to a read") << withCrc("018302") << true << "invalid function code: 131"
                                         << none;
    QTest::newRow("exception to a write") << withCrc("019002") << true << "invalid function code: 144"
                                          << none;
    // The reply comes from address 2 where 1 is expected, so it is not counted as from the sensor.
    QTest::newRow("wrong address") << withCrc("0203020007") << false << "invalid address received: 2"
                                   << none;

    // Swapping the two CRC bytes keeps the frame's length but breaks the check. The expected text
    // holds the CRC computed over the first five bytes and the received pair read low byte first,
    // both as decimal numbers.
    QByteArray swapped = withCrc("0103020007");
    const uint16_t crc = ModbusFrames::crc16(swapped.left(5));
    const char low = swapped.at(5);
    swapped[5] = swapped.at(6);
    swapped[6] = low;
    const uint16_t received = uint16_t(uint8_t(swapped[5]) | uint8_t(swapped[6]) << 8);
    QTest::newRow("swapped CRC bytes")
        << swapped << false << QStringLiteral("CRC error: %1 != %2").arg(crc).arg(received) << none;
}

void tst_Modbus::decodeReply()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fromSensor);
    QFETCH(QString, error);
    QFETCH(QVector<uint16_t>, registers);

    // ignoreMessage also requires the warning to appear, so these rows fail if decodeReply stays
    // silent.
    if (bytes.size() <= 4)
        QTest::ignoreMessage(QtWarningMsg, "message too short");
    if (error.startsWith(QLatin1String("invalid function")))
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^Modbus: message with invalid function code received: 1(31|44) : 02$")));

    // 1 is the address the reply must come from.
    const ModbusReply reply = ModbusFrames::decodeReply(bytes, 1);
    QCOMPARE(reply.fromSensor, fromSensor);
    QCOMPARE(reply.error, error);
    QCOMPARE(reply.registers, registers);
}

void tst_Modbus::decodeReplyKeepsWrappedPayloadOfLongFrame()
{
    // 298 bytes before the CRC, 300 in all: the payload is (300 - 4) mod 256 = 40 bytes, the byte
    // count and 19 registers.
    QByteArray body = QByteArray::fromHex("0103ff");
    // The 147 pairs (0x10, i) make registers 0x1000, 0x1001, ... After the wrap, only the first 19
    // of them, up to 0x1012, fit in the 39 data bytes.
    for (int i = 0; i < 147; ++i) {
        body.append(char(0x10));
        body.append(char(i));
    }
    // 3 + 294 + 1 = 298 bytes, so with the CRC the frame is exactly 300 bytes.
    body.append('\0');
    const QByteArray bytes = withCrc(body.toHex());
    QCOMPARE(bytes.size(), 300);

    const ModbusReply reply = ModbusFrames::decodeReply(bytes, 1);
    QVERIFY(reply.error.isEmpty());
    QCOMPARE(reply.registers.size(), 19);
    QCOMPARE(reply.registers.first(), uint16_t(0x1000));
    QCOMPARE(reply.registers.last(), uint16_t(0x1012));
}

void tst_Modbus::exceptionReplies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("error");

    const QByteArray read = ModbusFrames::frame(1, 3, ModbusFrames::readRequestPayload(16, 30));
    const QByteArray write = ModbusFrames::frame(1, 16, ModbusFrames::writeRequestPayload(32, {0x5A3C}));
    const struct
    {
        int code;
        const char *name;
    } codes[] = {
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
    for (const auto &code : codes) {
        // The code goes in as two hex digits, so 10 and 11 become 0a and 0b behind 01 83.
        QTest::addRow("read refused with %d", code.code)
            << read << withCrc(QByteArray("0183") + QByteArray::number(code.code, 16).rightJustified(2, '0'))
            << QStringLiteral("exception %1 (%2)").arg(code.code).arg(QLatin1String(code.name));
    }
    // Codes without a known name give only the number.
    QTest::newRow("code without a name") << read << withCrc("018307") << "exception 7";
    QTest::newRow("highest code") << read << withCrc("0183ff") << "exception 255";
    QTest::newRow("write refused") << write << withCrc("019002") << "exception 2 (illegal data address)";
    // 0x90 answers a write, not this read.
    QTest::newRow("exception to another function")
        << read << withCrc("019002") << "invalid function code: 144";
    // Cut at the 5 bytes an exception has, the CRC no longer fits.
    const QByteArray tooLong = withCrc("01830200");
    // The frame is 01 83 02 00 plus its 2 CRC bytes, 6 in all. Cutting at 5 checks the CRC over 01
    // 83 02 against the received pair 00 and the CRC's low byte.
    QTest::newRow("exception one byte too long")
        << read << tooLong
        << QStringLiteral("CRC error: %1 != %2")
               .arg(ModbusFrames::crc16(tooLong.left(3)))
               .arg(uint8_t(tooLong.at(3)) | uint8_t(tooLong.at(4)) << 8);
    // 01 83 plus the CRC is only 4 bytes, so it is too short before its code can be read.
    QTest::newRow("exception without its code") << read << withCrc("0183") << "message too short";
    // The request's own bytes come first, as from an adapter that echoes. The exception behind
    // them must still be found and named.
    QTest::newRow("exception behind the echo") << write << write + withCrc("019003")
                                               << "exception 3 (illegal data value)";
}

// An exception reply names its code; only the request's own function code with 0x80 is one.
void tst_Modbus::exceptionReplies()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, received);
    QFETCH(QString, error);

    if (error.startsWith(QLatin1String("invalid function")))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Modbus: message with invalid function code")));
    if (error == QLatin1String("message too short"))
        QTest::ignoreMessage(QtWarningMsg, "message too short");
    const ModbusReply reply = ModbusFrames::decodeAnswer(received, request, 1);
    QCOMPARE(reply.error, error);
    // No exception case, refused or invalid, ever delivers registers.
    QVERIFY(reply.registers.isEmpty());
}

void tst_Modbus::wordConversions()
{
    // The words are joined high word first: 0x0001 << 16 | 0x0002 = 65538.
    QCOMPARE(ModbusFrames::toUInt32({0x0001, 0x0002}), 65538u);
    QCOMPARE(ModbusFrames::fromUInt32(65538), (QVector<uint16_t>{1, 2}));
    // Only the first two words count, so the third word 0x1234 changes nothing.
    QCOMPARE(ModbusFrames::toUInt32({0xFFFF, 0xFFFF, 0x1234}), 0xFFFFFFFFu);
    QCOMPARE(ModbusFrames::toFloat({0x3F80, 0x0000}), 1.0f);
    QCOMPARE(ModbusFrames::fromFloat(1.0f), (QVector<uint16_t>{0x3F80, 0x0000}));
    // -2.5f is 0xC0200000 in single precision, split into 0xC020 and 0x0000.
    QCOMPARE(ModbusFrames::fromFloat(-2.5f), (QVector<uint16_t>{0xC020, 0x0000}));
    // NaN never equals itself, so the round trip is checked with isnan instead of QCOMPARE.
    QVERIFY(std::isnan(ModbusFrames::toFloat(ModbusFrames::fromFloat(std::nanf("")))));
}

QTEST_GUILESS_MAIN(tst_Modbus)
#include "tst_modbus.moc"
