#include "sim/device.h"

#include "sim/log.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace {

std::time_t localMidnight(int year, int month, int day)
{
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_isdst = -1;
    return std::mktime(&date);
}

// The liquid: a mineral oil of viscosity grade 46 (46 cSt at 40 degC, 6.8 cSt
// at 100 degC). Vogel's equation nu = A * exp(B / (T + C)) through those two
// points with C = 95 degC gives about 136 cSt at 20 degC and 11 cSt at 80 degC,
// so the cool-down sweeps a decade of viscosity.
constexpr double vogelA = 0.09214; // cSt
constexpr double vogelB = 838.77;  // degC
constexpr double vogelC = 95.0;    // degC

// Filled hot at 80 degC into a cell at 20 degC room temperature.
constexpr double startTemperature = 80.0;   // degC
constexpr double ambientTemperature = 20.0; // degC

// 870 kg/m3 at 15 degC, losing 0.63 kg/m3 per kelvin, typical of such an oil.
constexpr double densityAt15 = 870.0;
constexpr double densitySlope = 0.63;

struct FluidSample
{
    double temperature; // degC
    double density;     // kg/m3
    double nu;          // cSt
    double eta;         // mPa s
};

FluidSample coolDownSample(double secondsSinceStart, double coolingTimeConstant)
{
    FluidSample sample;
    sample.temperature = ambientTemperature
            + (startTemperature - ambientTemperature) * std::exp(-secondsSinceStart / coolingTimeConstant);
    sample.density = densityAt15 - densitySlope * (sample.temperature - 15.0);
    sample.nu = vogelA * std::exp(vogelB / (sample.temperature + vogelC));
    sample.eta = sample.nu * sample.density / 1000.0;
    return sample;
}

// Analog output defaults: output 1 carries the viscosity (source 18, 0.01 cSt)
// over 0..200 cSt, output 2 the temperature (source 22, 0.01 degC) over
// 0..150 degC; both sources exist in every firmware generation.
constexpr uint16_t analogOutput1Defaults[3] = {18, 0, 20000};
constexpr uint16_t analogOutput2Defaults[3] = {22, 0, 15000};
constexpr uint16_t defaultFilterLength = 10; // s

// Readable registers: identity, settings, measurements and diagnostics; then
// the viscosity mapping parameters.
constexpr struct
{
    int first;
    int last;
} registerRanges[] = {{0, 148}, {192, 201}};

// Writable only while the access is open: the command register and the
// settings block, the calibration block and the viscosity mapping.
constexpr struct
{
    int first;
    int last;
} protectedRanges[] = {{Reg::command, Reg::lastSetting},
                       {DiagReg::firstCalibration, DiagReg::lastCalibration},
                       {MappingReg::first, MappingReg::last}};

constexpr uint32_t supportedBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

} // namespace

bool supportedBaudRate(uint64_t baud)
{
    for (uint32_t rate : supportedBaudRates) {
        if (rate == baud)
            return true;
    }
    return false;
}

FirmwareGeneration firmwareGenerationAt(std::time_t firmwareDate)
{
    if (firmwareDate < localMidnight(2023, 3, 20))
        return FirmwareGeneration::Original;
    if (firmwareDate < localMidnight(2024, 2, 21))
        return FirmwareGeneration::WideViscosity;
    if (firmwareDate < localMidnight(2024, 10, 8))
        return FirmwareGeneration::DynamicViscosity;
    return FirmwareGeneration::MappedViscosity;
}

Device::Device(const DeviceConfig &config)
    : config(config)
    , generation(firmwareGenerationAt(config.firmwareDate))
    , mapping(image)
    , diagnostics(image, config.diagnostics)
{
    stored.address = config.address;
    stored.line = config.line;
    stored.filterLength = defaultFilterLength;
    for (int i = 0; i < 3; ++i) {
        stored.analogOutputs[0][i] = analogOutput1Defaults[i];
        stored.analogOutputs[1][i] = analogOutput2Defaults[i];
    }
    writeSettingsBlock();
    measure(0.0);
}

void Device::writeSettingsBlock()
{
    image.set(Reg::hardwareRevision, config.hardwareRevision);
    image.setUInt32(Reg::serialNumber, config.serialNumber);
    image.setUInt32(Reg::firmwareDate, uint32_t(config.firmwareDate));
    image.setUInt32(Reg::baudRate, stored.line.baud);
    image.set(Reg::address, stored.address);
    image.set(Reg::mode, stored.line.modeIndex());
    image.set(Reg::filterLength, stored.filterLength);
    for (int i = 0; i < 3; ++i) {
        image.set(Reg::analogOutput1 + i, stored.analogOutputs[0][i]);
        image.set(Reg::analogOutput2 + i, stored.analogOutputs[1][i]);
    }
}

void Device::measure(double secondsSinceStart)
{
    constexpr double noValue = std::numeric_limits<double>::quiet_NaN();

    diagnostics.update();

    FluidSample sample = coolDownSample(secondsSinceStart, config.coolingTimeConstant);
    // Without resonance the sensor has no viscosity or density; without its
    // temperature sensor it still resonates but cannot report T.
    if (config.stateWord & stateNoResonance)
        sample.nu = sample.density = sample.eta = noValue;
    if (config.stateWord & stateTemperatureSensorError)
        sample.temperature = noValue;
    const double nuMapped = mapping.apply(sample.nu);

    const bool wideViscosity = generation >= FirmwareGeneration::WideViscosity;
    const bool dynamicViscosity = generation >= FirmwareGeneration::DynamicViscosity;
    const bool mappedViscosity = generation >= FirmwareGeneration::MappedViscosity;

    image.setUInt32(Reg::frameNumber, ++frameNumber);
    image.set(Reg::nuHundredths, encodeUnsigned16(sample.nu, 0.01));
    image.set(Reg::rhoTenths, encodeUnsigned16(sample.density, 0.1));
    image.set(Reg::etaHundredths, dynamicViscosity ? encodeUnsigned16(sample.eta, 0.01) : noValueUnsigned16);
    image.set(Reg::temperatureHundredths, encodeSigned16(sample.temperature, 0.01));
    image.set(Reg::stateWord, config.stateWord);
    image.setUInt32(Reg::nuThousandths, wideViscosity ? encodeUnsigned32(sample.nu, 0.001) : noValueUnsigned32);
    image.set(Reg::nuTenths, wideViscosity ? encodeUnsigned16(sample.nu, 0.1) : noValueUnsigned16);
    image.set(Reg::nuMappedTenths, mappedViscosity ? encodeUnsigned16(nuMapped, 0.1) : noValueUnsigned16);
    image.setUInt32(Reg::etaThousandths, dynamicViscosity ? encodeUnsigned32(sample.eta, 0.001) : noValueUnsigned32);
    image.set(Reg::etaTenths, dynamicViscosity ? encodeUnsigned16(sample.eta, 0.1) : noValueUnsigned16);
}

bool Device::hasRegisters(int firstReg, int count)
{
    const int lastReg = firstReg + count - 1;
    for (const auto &range : registerRanges) {
        if (range.first <= firstReg && lastReg <= range.last)
            return true;
    }
    return false;
}

bool Device::writeAllowed(int firstReg, int count) const
{
    const int lastReg = firstReg + count - 1;
    const bool locked = std::any_of(std::begin(protectedRanges), std::end(protectedRanges),
                                    [&](const auto &range) {
                                        return firstReg <= range.last && range.first <= lastReg;
                                    });
    return !locked || image.get(Reg::accessKey) == accessCode;
}

void Device::afterWrite(int firstReg, int count)
{
    simlog::trace("stored registers %d..%d", firstReg, firstReg + count - 1);
    const int lastReg = firstReg + count - 1;
    if (firstReg <= Reg::command && Reg::command <= lastReg)
        runCommand(image.get(Reg::command));
}

void Device::runCommand(uint16_t command)
{
    switch (command) {
    case commandStoreSettings:
        storeSettings();
        mapping.takeOver();
        break;
    case commandRestart:
        simlog::trace("command %u: restart", unsigned(command));
        restartPending = true;
        break;
    default:
        if (diagnostics.runCommand(command))
            break;
        simlog::trace("command %u received, not carried out", unsigned(command));
        break;
    }
}

void Device::storeSettings()
{
    // A value the sensor cannot use is not stored; the register keeps it only
    // until the next restart.
    const uint32_t baud = image.getUInt32(Reg::baudRate);
    if (supportedBaudRate(baud))
        stored.line.baud = baud;
    else
        simlog::warn("baud rate %u not stored", unsigned(baud));
    const uint16_t address = image.get(Reg::address);
    if (address >= 1 && address <= 247)
        stored.address = uint8_t(address);
    else
        simlog::warn("address %u not stored", unsigned(address));
    const uint16_t mode = image.get(Reg::mode);
    if (mode < modeCount)
        stored.line.setModeIndex(mode);
    else
        simlog::warn("mode %u not stored", unsigned(mode));
    stored.filterLength = image.get(Reg::filterLength);
    for (int i = 0; i < 3; ++i) {
        stored.analogOutputs[0][i] = image.get(Reg::analogOutput1 + i);
        stored.analogOutputs[1][i] = image.get(Reg::analogOutput2 + i);
    }
    simlog::trace("command %u: settings stored, address %u, %u baud, mode %u from the next start",
                  unsigned(commandStoreSettings), unsigned(stored.address), unsigned(stored.line.baud),
                  unsigned(stored.line.modeIndex()));
}

void Device::restart()
{
    config.address = stored.address;
    config.line = stored.line;
    restartPending = false;
    mapping.restart();
    diagnostics.restart();
    image.set(Reg::accessKey, 0);
    image.set(Reg::command, 0);
    writeSettingsBlock();
}
