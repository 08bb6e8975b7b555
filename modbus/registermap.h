#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVector>

#include <cstdint>
#include <limits>

// The sensor's holding registers as this application reads them: the measurement block, the
// firmware generations that change its layout, and the texts of the system state word.

// Registers 16..30, polled as one block by the Live Data tab.
constexpr uint8_t measurementFirstReg = 16;
constexpr uint8_t measurementLastReg = 30;
constexpr int measurementBlockSize = measurementLastReg - measurementFirstReg + 1;

// Written with the access code before a protected write or command, and the command itself.
constexpr uint8_t accessKeyRegister = 32;
constexpr uint8_t commandRegister = 33;

// The sensor fills a register with these when it has no value for the quantity.
constexpr uint16_t noValueUInt16 = 0xFFFF;
constexpr uint16_t noValueTemperature = 0x7FFF; // the largest positive signed 16-bit value
constexpr uint32_t noValueUInt32 = 0xFFFFFFFF;

// Firmware releases that changed the measurement block, named by what they brought. A firmware
// dated before the release decodes the older way.
enum class FirmwareGeneration {
    Nu32Bit,  // 2023-03-20: nu in registers 24..25 with 0.001 cSt resolution
    Eta32Bit, // 2024-02-21: eta measured by the sensor, registers 28..29
    MappedNu, // 2024-10-08: nu after the sensor's viscosity mapping, register 27
};

// The release day of a generation, and the instant it starts: 00:00 local time of that day.
QDate firmwareGenerationDate(FirmwareGeneration generation);
QDateTime firmwareGenerationStart(FirmwareGeneration generation);

// True when firmwareDate is earlier than the start of the generation. A firmware date that was
// never read (invalid) counts as older than every generation, so an unknown sensor is decoded
// the oldest way.
bool firmwareBefore(const QDateTime &firmwareDate, FirmwareGeneration generation);

// One decoded measurement block. A quantity the sensor did not deliver, or that the firmware
// generation does not have, is NaN.
struct MeasurementBlock
{
    uint32_t frameNr = 0;
    uint16_t state = 0;
    double T = notAvailable;    // °C
    double rho = notAvailable;  // kg/m³
    double nu = notAvailable;   // cSt
    double eta = notAvailable;  // mPa·s
    double nuUc = notAvailable; // cSt

    static constexpr double notAvailable = std::numeric_limits<double>::quiet_NaN();
};

// Decodes the values of registers 16..30 for the sensor's firmware date. A block of any other
// size than measurementBlockSize yields frame 0, state 0 and NaN everywhere rather than reading
// past its end; callers pick the block out by its size anyway.
MeasurementBlock decodeMeasurementBlock(const QVector<uint16_t> &block,
                                        const QDateTime &firmwareDate);

// The display text of every state code that has one: 0 ("normal") and single flag bits.
const QMap<uint16_t, QString> &systemStateTexts();

// The texts of the flags set in state, in ascending bit order, separated by ", " or by line
// breaks; "normal" when no flag with a text is set.
QString systemStateText(uint16_t state, bool multiLine);
