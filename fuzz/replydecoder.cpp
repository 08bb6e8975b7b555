// Feeds arbitrary bytes to the reply decoder: whatever comes over the wire must give a reply or a
// failure text, never a crash or undefined behaviour.

#include "modbus/frames.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace {
void silence(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(silence), true);
    Q_UNUSED(quiet);

    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const uint8_t address = size > 0 ? data[0] : 1;
    const ModbusReply reply = ModbusFrames::decodeReply(bytes, address);

    // Invariants any caller relies on.
    if (reply.fromSensor && reply.error.isEmpty() && reply.functionCode == 3
        && reply.registers.size() > (int(size) - 4) / 2)
        __builtin_trap();
    if (!reply.fromSensor && reply.error.isEmpty())
        __builtin_trap();

    // The same bytes as the answer to a request the link could have sent: a read of up to 95
    // registers or a write, chosen by the first bytes.
    if (size >= 3) {
        const uint8_t first = data[1];
        const auto last = uint8_t(first + data[2] % 95);
        const QByteArray request = data[2] & 0x80
            ? ModbusFrames::frame(address, 16, ModbusFrames::writeRequestPayload(first, {1, 2}))
            : ModbusFrames::frame(address, 3, ModbusFrames::readRequestPayload(first, last));
        const ModbusReply answer = ModbusFrames::decodeAnswer(bytes, request, address);
        if (answer.error.isEmpty() && !answer.echoOnly) {
            // Taken only at the length the request implies, with the registers it asked for.
            if (!answer.fromSensor)
                __builtin_trap();
            if (answer.functionCode != uint8_t(request.at(1)))
                __builtin_trap();
            if (answer.functionCode == 3 && answer.registers.size() != last - first + 1)
                __builtin_trap();
            if (answer.echoBytes + answer.trailingBytes > int(size))
                __builtin_trap();
        }
    }
    return 0;
}
