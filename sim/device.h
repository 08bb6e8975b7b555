#pragma once

#include "sim/diagnostics.h"
#include "sim/mapping.h"
#include "sim/registerimage.h"

#include <cstdint>
#include <ctime>

// Register numbers of the sensor, as carried in the Modbus request (no offset).
namespace Reg {
// Identity and settings, read by the master as the block 0..46.
constexpr int hardwareRevision = 1;
constexpr int serialNumber = 2;   // 2-3, uint32
constexpr int firmwareDate = 4;   // 4-5, uint32 seconds since 1970-01-01 UTC
// Measurement block 16..30, rewritten with every measurement.
constexpr int frameNumber = 16;   // 16-17, uint32
constexpr int nuHundredths = 18;  // kinematic viscosity, 0.01 cSt
constexpr int rhoTenths = 19;     // density, 0.1 kg/m3
constexpr int etaHundredths = 20; // dynamic viscosity, 0.01 mPa s
constexpr int temperatureHundredths = 22; // signed, 0.01 degC
constexpr int stateWord = 23;
constexpr int nuThousandths = 24; // 24-25, uint32, 0.001 cSt
constexpr int nuTenths = 26;      // 0.1 cSt
constexpr int nuMappedTenths = 27;  // mapped kinematic viscosity, 0.1 cSt
constexpr int etaThousandths = 28;  // 28-29, uint32, 0.001 mPa s
constexpr int etaTenths = 30;       // 0.1 mPa s
// Protected writes and commands.
constexpr int accessKey = 32;
constexpr int command = 33;
// Communication and output settings, applied by the sensor after a reboot.
constexpr int baudRate = 34;      // 34-35, uint32
constexpr int address = 36;
constexpr int mode = 37;          // parity/stop index 0..5
constexpr int filterLength = 38;  // seconds
constexpr int analogOutput1 = 40; // source code, raw value at 4 mA, raw value at 20 mA
constexpr int analogOutput2 = 44; // same layout
constexpr int lastSetting = 46;
} // namespace Reg

// Written to Reg::accessKey, opens the command register and the settings 34..46 for writing
// until something else is written there or the sensor restarts.
constexpr uint16_t accessCode = 0x5A3C;

// Values of Reg::command.
constexpr uint16_t commandStoreSettings = 1; // keep 34..46; line settings apply at the next start
constexpr uint16_t commandRestart = 255;

// Each firmware generation added registers to the measurement block; older
// sensors leave the later fields at their no-value marker.
enum class FirmwareGeneration {
    Original,         // before 2023-03-20: nu only as 0.01 cSt in register 18
    WideViscosity,    // from 2023-03-20: nu as 32 bits (24-25) and as 0.1 cSt (26)
    DynamicViscosity, // from 2024-02-21: eta measured by the sensor (20, 28-29, 30)
    MappedViscosity,  // from 2024-10-08: mapped viscosity nuUc (27)
};

// Thresholds are local midnight of the release day, the same instants at
// which the application switches its decoding.
FirmwareGeneration firmwareGenerationAt(std::time_t firmwareDate);

enum class Parity { None, Even, Odd };

struct LineSettings
{
    uint32_t baud = 19200;
    int stopBits = 1;
    Parity parity = Parity::None;

    // Index in the sensor's mode register: none/even/odd times one or two stop bits.
    uint16_t modeIndex() const { return uint16_t(int(parity) * 2 + (stopBits - 1)); }
    void setModeIndex(uint16_t mode)
    {
        parity = Parity(mode / 2);
        stopBits = mode % 2 + 1;
    }
};

constexpr uint16_t modeCount = 6;

// The standard rates from 1200 to 115200 baud.
bool supportedBaudRate(uint64_t baud);

// Everything the sensor is set up with when it starts.
struct DeviceConfig
{
    uint8_t address = 1;
    uint32_t serialNumber = 0x0012ABCD;
    uint16_t hardwareRevision = 3;
    std::time_t firmwareDate = 0; // seconds since 1970-01-01 UTC
    LineSettings line;
    uint16_t stateWord = 0;
    // Time constant of the cool-down from 80 to 20 degC; 10 minutes give a curve a
    // mapping fit can use within an hour, tests want one within a minute.
    double coolingTimeConstant = 600.0; // s
    DiagnosticsConfig diagnostics;
};

// State-word bits that also change what the sensor can measure.
constexpr uint16_t stateNoResonance = 0x0001;
constexpr uint16_t stateTemperatureSensorError = 0x0040;

// The sensor's behaviour behind its register image: a liquid cooling down in
// the measuring cell, measured once per call of measure(), and the reaction to
// registers written by the master.
class Device
{
public:
    explicit Device(const DeviceConfig &config);

    RegisterImage &registers() { return image; }

    // What the sensor answers at. Writes to the address, baud rate and mode
    // registers only take effect when the sensor restarts, as on the real one.
    uint8_t address() const { return config.address; }
    const LineSettings &lineSettings() const { return config.line; }
    FirmwareGeneration firmwareGeneration() const { return generation; }

    // Takes effect with the next measurement, so that a state word always
    // belongs to a frame number.
    void setStateWord(uint16_t state) { config.stateWord = state; }

    // Takes the next measurement (frame number + 1) at the given time since
    // the simulated cool-down started and fills the measurement block.
    void measure(double secondsSinceStart);

    // The registers the sensor has: 0..148 (identity, settings, measurements,
    // diagnostics) and 192..201 (viscosity mapping). Reads of any other
    // register are refused.
    static bool hasRegisters(int firstReg, int count);

    // Whether a write to firstReg..firstReg+count-1 may be stored now: the
    // command register, the settings 34..46 and the calibration block 96..146
    // only while the access code stands in Reg::accessKey (as it was before
    // this write).
    bool writeAllowed(int firstReg, int count) const;

    // Called after the master has written registers firstReg..firstReg+count-1
    // and libmodbus has stored them.
    void afterWrite(int firstReg, int count);

    // Set by the restart command. The simulator then takes the sensor off the
    // line for as long as a restart takes and calls restart().
    bool restartRequested() const { return restartPending; }
    // Starts again from the stored settings: the new address and line
    // settings apply, settings written but not stored are gone, and the access
    // is closed.
    void restart();

private:
    // What the sensor keeps across a restart.
    struct StoredSettings
    {
        uint8_t address;
        LineSettings line;
        uint16_t filterLength;
        uint16_t analogOutputs[2][3]; // source code, raw value at 4 mA, at 20 mA
    };

    void writeSettingsBlock();
    void runCommand(uint16_t command);
    void storeSettings();

    DeviceConfig config;
    FirmwareGeneration generation;
    RegisterImage image;
    ViscosityMapping mapping;
    Diagnostics diagnostics;
    StoredSettings stored;
    uint32_t frameNumber = 0;
    bool restartPending = false;
};
