// Feeds arbitrary bytes to the reply decoder: whatever comes over the wire must give a reply or a
// failure text, never a crash or undefined behaviour.

#include "modbus/modbus.h"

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
    const ModbusReply reply = Modbus::decodeReply(bytes, address);

    // Invariants any caller relies on.
    if (reply.fromSensor && reply.error.isEmpty() && reply.functionCode == 3
        && reply.registers.size() > (int(size) - 4) / 2)
        __builtin_trap();
    if (!reply.fromSensor && reply.error.isEmpty())
        __builtin_trap();
    return 0;
}
