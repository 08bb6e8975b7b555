#pragma once

#include "modbus/sensorprotocol.h"
#include "settings/analogoutput.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>
#include <cstdint>
#include <optional>

// The sensor's own configuration: how the settings block read on connecting is decoded, and the
// register writes that store a changed configuration.

namespace SettingsRegister {
// Identity, read only.
constexpr uint8_t hardwareRevision = 1;
constexpr uint8_t serialNumber = 2; // 2-3, uint32
constexpr uint8_t firmwareDate = 4; // 4-5, uint32 seconds since 1970-01-01 UTC
// Configuration, written between the access code in accessKeyRegister and a command in
// commandRegister; the communication settings only take effect when the sensor restarts.
constexpr uint8_t baudrate = 34; // 34-35, uint32
constexpr uint8_t address = 36;
constexpr uint8_t mode = 37;
constexpr uint8_t filterLength = 38;
constexpr uint8_t analogOutput1 = 40; // source code, raw value at 4 mA, raw value at 20 mA
constexpr uint8_t analogOutput2 = 44;
} // namespace SettingsRegister

// Registers 0..46, the block the link reads as its connection probe.
constexpr int settingsBlockSize = 47;

struct DeviceSettings
{
    uint16_t hardwareRevision = 0;
    uint32_t serialNumber = 0;
    QDateTime firmwareDate; // local time
    uint32_t baudrate = 0;
    uint16_t address = 0;
    uint16_t mode = 0;
    uint16_t filterLength = 0;
    std::array<AnalogOutputSetting, 2> analogOutputs;
};

// block must hold settingsBlockSize values, register n at index n.
DeviceSettings decodeSettingsBlock(const QVector<uint16_t> &block);

// Its four bytes in hexadecimal, highest first: 0x0012ABCD -> "00-12-AB-CD".
QString formatSerialNumber(uint32_t serialNumber);
// The sensor's dates, firmware and calibration alike: "2024-10-08 07:05:09".
QString formatDeviceDate(const QDateTime &date);

// The line settings of a connection: the link's and the connection panel's, or the ones the
// sensor is asked to use after its next restart.
struct LineChoice
{
    uint32_t baudrate = 0;
    int mode = 0;
    int address = 0;

    bool operator==(const LineChoice &other) const
    {
        return baudrate == other.baudrate && mode == other.mode && address == other.address;
    }
    bool operator!=(const LineChoice &other) const { return !(*this == other); }
};

struct AnalogOutputChoice
{
    QString source;
    double at4mA = 0;
    double at20mA = 0;
    // The sensor's own registers (source code, raw 4 mA, raw 20 mA), written back as they are:
    // an output whose source the form cannot show, left as the sensor had it.
    std::optional<std::array<uint16_t, 3>> unchanged;
};

// What the user set in the device settings panel.
struct DeviceSettingsChoice
{
    LineChoice line;
    int filterLength = 0;
    std::array<AnalogOutputChoice, 2> analogOutputs;
};

struct SettingsWritePlan
{
    // The settings in the order they reach the sensor, framed by the access and the commands;
    // the sensor's settings block is read back afterwards.
    LockedWrite write;
    // For the user, one per entry of write.writes: "baud rate", "analog output 1", ...
    QStringList settingNames;
    // Analog outputs (1, 2) whose range could not be encoded: nothing is written for them and
    // the sensor keeps what it had.
    QVector<int> refusedOutputs;
    // The communication settings change: the sequence ends with the reboot command and the
    // connection has to be made anew with choice.line.
    bool reboot = false;
};

// Tells the settings writes apart from the other protected writes, whose results every tab sees.
inline const QString settingsWriteTag = QStringLiteral("settings");

// The writes that store choice in a sensor that is connected over current.
SettingsWritePlan planSettingsWrite(const DeviceSettingsChoice &choice, const LineChoice &current,
                                    const QDateTime &firmwareDate);

// What the user is told when a settings write ended: empty after a confirmed restart (the
// reboot notice says it), "Settings written." when the read-back holds what was written, and
// otherwise which settings the sensor took and which it did not.
QString settingsWriteReport(const SettingsWritePlan &plan, const LockedWriteResult &result);
