#pragma once

#include "settings/analogoutput.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <array>
#include <cstdint>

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

// In accessKeyRegister: opens the configuration for writing, or closes it again.
constexpr uint16_t accessCode = 0x5A3C;
constexpr uint16_t accessClosed = 0;
constexpr uint16_t commandTakeOverSettings = 1;
constexpr uint16_t commandReboot = 255;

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
};

// What the user set in the device settings panel.
struct DeviceSettingsChoice
{
    LineChoice line;
    int filterLength = 0;
    std::array<AnalogOutputChoice, 2> analogOutputs;
};

struct RegisterWrite
{
    uint8_t firstReg = 0;
    QVector<uint16_t> data;

    bool operator==(const RegisterWrite &other) const
    {
        return firstReg == other.firstReg && data == other.data;
    }
};

// An analog output (1 or 2) whose range could not be encoded: nothing is written for it and the
// sensor keeps what it had.
struct RefusedOutput
{
    int output = 0;
    // The index in SettingsWritePlan::writes that follows it: the user is told there, before the
    // rest of the sequence goes out.
    int position = 0;

    bool operator==(const RefusedOutput &other) const
    {
        return output == other.output && position == other.position;
    }
};

struct SettingsWritePlan
{
    // In the order they must reach the sensor.
    QVector<RegisterWrite> writes;
    QVector<RefusedOutput> refusedOutputs;
    // The communication settings change: the sequence ends with the reboot command and the
    // connection has to be made anew with choice.line.
    bool reboot = false;
};

// The writes that store choice in a sensor that is connected over current.
SettingsWritePlan planSettingsWrite(const DeviceSettingsChoice &choice, const LineChoice &current,
                                    const QDateTime &firmwareDate);
