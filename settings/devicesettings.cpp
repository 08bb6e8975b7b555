/*
 * Decodes the sensor's settings block into a DeviceSettings, formats its serial number and dates,
 * plans a locked write of the chosen settings, and turns the result of that write into a report.
 * planSettingsWrite appends one entry to settingNames for each register write, in the same order,
 * and settingsWriteReport and stepName rely on that pairing to name settings by index. Steps are
 * counted as: opening the access, then each register write, then the commands, then closing the
 * access.
 */
#include "settings/devicesettings.h"

#include "modbus/frames.h"
#include "modbus/registermap.h"

namespace {

// Two consecutive registers form one 32-bit value, in the word order ModbusFrames::toUInt32 uses.
uint32_t uint32At(const QVector<uint16_t> &block, int firstReg)
{
    return ModbusFrames::toUInt32(block.mid(firstReg, 2));
}

// An output occupies three registers: source code, value at 4 mA, value at 20 mA.
AnalogOutputSetting analogOutputAt(const QVector<uint16_t> &block, int firstReg)
{
    return decodeAnalogOutput(block.at(firstReg), block.at(firstReg + 1), block.at(firstReg + 2));
}

} // namespace

DeviceSettings decodeSettingsBlock(const QVector<uint16_t> &block)
{
    // Every field below is read by indexing straight into the block, so it must hold the whole
    // settings block; the assert only checks this in debug builds.
    Q_ASSERT(block.size() == settingsBlockSize);
    DeviceSettings settings;
    settings.hardwareRevision = block.at(SettingsRegister::hardwareRevision);
    settings.serialNumber = uint32At(block, SettingsRegister::serialNumber);
    // The register counts seconds since the epoch, taken here as local time.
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
        // Each byte becomes two hex digits, most significant first: 0x0102A0FF gives "01-02-A0-FF"
        // once upper-cased.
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
    plan.write.tag = settingsWriteTag;
    // Appending the write and its name together keeps both lists the same length and order, which
    // the report's index-based lookups depend on.
    auto write = [&plan](const QString &name, uint8_t firstReg, QVector<uint16_t> data) {
        plan.write.writes.append({firstReg, std::move(data)});
        plan.settingNames.append(name);
    };

    // The line settings are always written, whether or not they changed.
    write(QStringLiteral("baud rate"), SettingsRegister::baudrate, ModbusFrames::fromUInt32(choice.line.baudrate));
    write(QStringLiteral("parity / stop bits"), SettingsRegister::mode, {uint16_t(choice.line.mode)});
    write(QStringLiteral("address"), SettingsRegister::address, {uint16_t(choice.line.address)});

    const uint8_t outputRegisters[] = {SettingsRegister::analogOutput1, SettingsRegister::analogOutput2};
    for (int output = 0; output < 2; ++output) {
        const AnalogOutputChoice &analog = choice.analogOutputs[output];
        const QString name = QStringLiteral("analog output %1").arg(output + 1);
        // An untouched output is written back with its raw registers as read, so it is neither
        // re-encoded nor refused for this firmware.
        if (analog.unchanged) {
            const std::array<uint16_t, 3> &raw = *analog.unchanged;
            write(name, outputRegisters[output], {raw[0], raw[1], raw[2]});
            continue;
        }
        const EncodedAnalogOutput encoded =
            encodeAnalogOutput(analog.source, analog.at4mA, analog.at20mA, firmwareDate);
        // A refused output is left out of the write and its number (1 or 2) recorded; the
        // remaining settings still go out.
        if (encoded.ok)
            write(name, outputRegisters[output], {encoded.code, encoded.raw4mA, encoded.raw20mA});
        else
            plan.refusedOutputs.append(output + 1);
    }

    write(QStringLiteral("filter length"), SettingsRegister::filterLength, {uint16_t(choice.filterLength)});
    plan.write.commands = {commandTakeOverSettings};

    // A restart is planned only when the chosen line differs from the current one.
    plan.reboot = choice.line != current;
    if (plan.reboot) {
        // The sensor only takes up new line settings when it starts; the restart also ends the
        // open access, so it is not closed here.
        plan.write.commands.append(commandReboot);
        plan.write.closeAccess = false;
    }
    // Read after a write that leaves the sensor running, and after any failure: what it holds.
    plan.write.readBack = true;
    // The read-back covers the probe's register range, the same block decodeSettingsBlock expects.
    plan.write.readBackFirst = ModbusFrames::probeFirstReg;
    plan.write.readBackLast = ModbusFrames::probeLastReg;
    return plan;
}

namespace {

QString stepName(const SettingsWritePlan &plan, int step)
{
    // Steps from 1 up to firstCommand name the register writes in plan order; with three writes,
    // step 2 names settingNames[1].
    const int firstCommand = lockedWriteFirstCommand(plan.write);
    if (step == 0)
        return QStringLiteral("opening the access");
    if (step < firstCommand)
        return QStringLiteral("the ") + plan.settingNames.at(step - 1);
    if (step < firstCommand + plan.write.commands.size())
        return plan.write.commands.at(step - firstCommand) == commandReboot
            ? QStringLiteral("the restart command")
            : QStringLiteral("the take-over command");
    return QStringLiteral("closing the access");
}

bool heldBySensor(const QVector<uint16_t> &readBack, const RegisterWrite &write)
{
    // A write counts as held only if a full block came back and its registers match the written
    // data exactly.
    return readBack.size() == settingsBlockSize && readBack.mid(write.firstReg, write.data.size()) == write.data;
}

QString listOrNone(const QStringList &names)
{
    return names.isEmpty() ? QStringLiteral("none") : names.join(QStringLiteral(", "));
}

} // namespace

QString settingsWriteReport(const SettingsWritePlan &plan, const LockedWriteResult &result)
{
    const QVector<RegisterWrite> &writes = plan.write.writes;
    if (result.succeeded()) {
        // With a planned restart, success gives an empty text and the read-back is not compared.
        if (plan.reboot)
            return QString();
        if (result.readBack.size() != settingsBlockSize)
            return QStringLiteral("The settings were written, but could not be read back (%1).")
                .arg(result.readBackError);
        QStringList differing;
        for (int i = 0; i < writes.size(); ++i) {
            if (!heldBySensor(result.readBack, writes.at(i)))
                differing << plan.settingNames.at(i);
        }
        if (differing.isEmpty())
            return QStringLiteral("Settings written.");
        return QStringLiteral("The settings were written, but the sensor holds other values for: %1.")
            .arg(differing.join(QStringLiteral(", ")));
    }

    // Nothing written counts before the sensor confirmed the take-over command; after it, what
    // the read-back shows (or, without one, what the sensor confirmed) was taken.
    const int firstCommand = lockedWriteFirstCommand(plan.write);
    // The take-over command is the first command, so more than firstCommand confirmed steps means
    // it was confirmed.
    const bool takenOver = result.stepsConfirmed > firstCommand;
    const bool readBack = result.readBack.size() == settingsBlockSize;
    QStringList taken;
    QStringList notTaken;
    for (int i = 0; i < writes.size(); ++i) {
        // Without a read-back, write i counts as held when its step, i + 1, was confirmed: with
        // three steps confirmed, writes 0 and 1 count.
        const bool held = readBack ? heldBySensor(result.readBack, writes.at(i)) : result.stepsConfirmed > i + 1;
        (takenOver && held ? taken : notTaken) << plan.settingNames.at(i);
    }
    // stepsConfirmed is also the number of the first unconfirmed step, the one named as where the
    // write failed.
    QString text = QStringLiteral("Writing the settings failed at %1: %2.\n\nTaken by the sensor: %3.\nNot taken: %4.")
                       .arg(stepName(plan, result.stepsConfirmed), result.error, listOrNone(taken),
                            listOrNone(notTaken));
    if (!readBack)
        text += QStringLiteral("\nThe settings could not be read back (%1).").arg(result.readBackError);
    text += result.accessClosed
        ? QStringLiteral("\nThe sensor's access was closed again.")
        : QStringLiteral("\nThe sensor's access could not be closed: check the connection and write again.");
    if (plan.reboot)
        text += QStringLiteral("\nThe restart was not confirmed; the connection panel keeps its settings.");
    return text;
}
