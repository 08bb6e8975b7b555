#include "settings/devicesettings.h"

#include "modbus/modbus.h"
#include "modbus/registermap.h"

namespace {

uint32_t uint32At(const QVector<uint16_t> &block, int firstReg)
{
    return Modbus::toUInt32(block.mid(firstReg, 2));
}

AnalogOutputSetting analogOutputAt(const QVector<uint16_t> &block, int firstReg)
{
    return decodeAnalogOutput(block.at(firstReg), block.at(firstReg + 1), block.at(firstReg + 2));
}

} // namespace

DeviceSettings decodeSettingsBlock(const QVector<uint16_t> &block)
{
    Q_ASSERT(block.size() == settingsBlockSize);
    DeviceSettings settings;
    settings.hardwareRevision = block.at(SettingsRegister::hardwareRevision);
    settings.serialNumber = uint32At(block, SettingsRegister::serialNumber);
    settings.firmwareDate = QDateTime::fromSecsSinceEpoch(uint32At(block, SettingsRegister::firmwareDate),
                                                          Qt::LocalTime);
    settings.baudrate = uint32At(block, SettingsRegister::baudrate);
    settings.address = block.at(SettingsRegister::address);
    settings.mode = block.at(SettingsRegister::mode);
    settings.filterLength = block.at(SettingsRegister::filterLength);
    settings.analogOutputs[0] = analogOutputAt(block, SettingsRegister::analogOutput1);
    settings.analogOutputs[1] = analogOutputAt(block, SettingsRegister::analogOutput2);
    return settings;
}

QString formatSerialNumber(uint32_t serialNumber)
{
    const auto byte = [serialNumber](int shift) {
        return QStringLiteral("%1").arg((serialNumber >> shift) & 0xFF, 2, 16, QLatin1Char('0'));
    };
    return QStringLiteral("%1-%2-%3-%4").arg(byte(24), byte(16), byte(8), byte(0)).toUpper();
}

QString formatDeviceDate(const QDateTime &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

SettingsWritePlan planSettingsWrite(const DeviceSettingsChoice &choice, const LineChoice &current,
                                    const QDateTime &firmwareDate)
{
    SettingsWritePlan plan;
    auto write = [&plan](uint8_t firstReg, QVector<uint16_t> data) {
        plan.writes.append({firstReg, std::move(data)});
    };

    write(accessKeyRegister, {accessCode});
    write(SettingsRegister::baudrate, Modbus::fromUInt32(choice.line.baudrate));
    write(SettingsRegister::mode, {uint16_t(choice.line.mode)});
    write(SettingsRegister::address, {uint16_t(choice.line.address)});

    const uint8_t outputRegisters[] = {SettingsRegister::analogOutput1, SettingsRegister::analogOutput2};
    for (int output = 0; output < 2; ++output) {
        const AnalogOutputChoice &analog = choice.analogOutputs[output];
        const EncodedAnalogOutput encoded =
            encodeAnalogOutput(analog.source, analog.at4mA, analog.at20mA, firmwareDate);
        if (encoded.ok)
            write(outputRegisters[output], {encoded.code, encoded.raw4mA, encoded.raw20mA});
        else
            plan.refusedOutputs.append({output + 1, plan.writes.size()});
    }

    write(SettingsRegister::filterLength, {uint16_t(choice.filterLength)});
    write(commandRegister, {commandTakeOverSettings});

    plan.reboot = choice.line != current;
    if (plan.reboot) {
        // The sensor only takes up new line settings when it starts; the restart also ends the
        // open access, so it is not closed here.
        write(commandRegister, {commandReboot});
    } else {
        write(accessKeyRegister, {accessClosed});
    }
    return plan;
}
