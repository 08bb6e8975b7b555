#include "settings/analogoutput.h"

#include "modbus/registermap.h"

#include <cmath>
#include <limits>

namespace {

struct SourceEncoding
{
    uint16_t code;
    const QString &source;
    double resolution;
    bool isSigned;
};

// The measurement registers an output can follow, with their resolution.
const SourceEncoding sourceEncodings[] = {
    {18, AnalogSource::kinematicViscosity, 0.01, false},
    {19, AnalogSource::density, 0.1, false},
    {20, AnalogSource::dynamicViscosity, 0.01, false},
    {22, AnalogSource::temperature, 0.01, true},
    {26, AnalogSource::kinematicViscosity, 0.1, false},
    {27, AnalogSource::kinematicViscosityMapped, 0.1, false},
    {30, AnalogSource::dynamicViscosity, 0.1, false},
};

constexpr uint16_t offCode = 0;
// Above the cell's rating; the sensor has no use for a temperature range beyond it.
constexpr double maxTemperature = 300;
// Registers 18 and 20 hold at most 65534 hundredths (65535 is their no-value marker); beyond
// that the output has to follow the tenths in registers 26 and 30.
constexpr double fineRawLimit = 65535;

// Rounded half away from zero. A value the register cannot hold is refused rather than cut to
// its low 16 bits, which would silently store a different range.
bool toRaw(double value, double resolution, bool isSigned, uint16_t &raw)
{
    const double steps = std::round(value / resolution);
    const double low = isSigned ? std::numeric_limits<int16_t>::min() : 0;
    const double high = isSigned ? std::numeric_limits<int16_t>::max()
                                 : std::numeric_limits<uint16_t>::max();
    if (!(steps >= low && steps <= high)) // NaN fails too
        return false;
    raw = uint16_t(int32_t(steps));
    return true;
}

EncodedAnalogOutput encodeWith(uint16_t code, double at4mA, double at20mA)
{
    for (const SourceEncoding &encoding : sourceEncodings) {
        if (encoding.code != code)
            continue;
        EncodedAnalogOutput encoded;
        encoded.code = code;
        encoded.ok = toRaw(at4mA, encoding.resolution, encoding.isSigned, encoded.raw4mA)
                     && toRaw(at20mA, encoding.resolution, encoding.isSigned, encoded.raw20mA);
        return encoded;
    }
    return {};
}

// Compared after rounding, so that 655.349 does not end up as the marker.
bool fitsFineResolution(double at4mA, double at20mA)
{
    return std::round(at4mA / 0.01) < fineRawLimit && std::round(at20mA / 0.01) < fineRawLimit;
}

} // namespace

QString unitFor(const QString &source)
{
    if (source == AnalogSource::kinematicViscosity || source == AnalogSource::kinematicViscosityMapped)
        return QStringLiteral("cSt");
    if (source == AnalogSource::dynamicViscosity)
        return QStringLiteral("mPas");
    if (source == AnalogSource::density)
        return QStringLiteral("kg/m³");
    if (source == AnalogSource::temperature)
        return QStringLiteral("°C");
    return QStringLiteral("-");
}

AnalogOutputSetting decodeAnalogOutput(uint16_t code, uint16_t raw4mA, uint16_t raw20mA)
{
    AnalogOutputSetting setting;
    setting.source = AnalogSource::none;
    for (const SourceEncoding &encoding : sourceEncodings) {
        if (encoding.code != code)
            continue;
        setting.source = encoding.source;
        if (encoding.isSigned) {
            setting.at4mA = int16_t(raw4mA) * encoding.resolution;
            setting.at20mA = int16_t(raw20mA) * encoding.resolution;
        } else {
            setting.at4mA = raw4mA * encoding.resolution;
            setting.at20mA = raw20mA * encoding.resolution;
        }
        break;
    }
    setting.unit = unitFor(setting.source);
    return setting;
}

EncodedAnalogOutput encodeAnalogOutput(const QString &source, double at4mA, double at20mA,
                                       const QDateTime &firmwareDate)
{
    const bool known = source == AnalogSource::kinematicViscosity
                       || source == AnalogSource::kinematicViscosityMapped
                       || source == AnalogSource::dynamicViscosity
                       || source == AnalogSource::density || source == AnalogSource::temperature;
    if (!known)
        return {true, offCode, 0, 0};

    if (source == AnalogSource::temperature) {
        if (at4mA > maxTemperature || at20mA > maxTemperature)
            return {};
        return encodeWith(22, at4mA, at20mA);
    }

    // Only temperature can go below zero.
    if (at4mA < 0 || at20mA < 0)
        return {};

    if (source == AnalogSource::density)
        return encodeWith(19, at4mA, at20mA);

    if (source == AnalogSource::kinematicViscosity) {
        if (fitsFineResolution(at4mA, at20mA))
            return encodeWith(18, at4mA, at20mA);
        // Register 26 came with the 32-bit viscosity.
        if (firmwareBefore(firmwareDate, FirmwareGeneration::Nu32Bit))
            return {};
        return encodeWith(26, at4mA, at20mA);
    }

    if (source == AnalogSource::dynamicViscosity) {
        if (firmwareBefore(firmwareDate, FirmwareGeneration::Eta32Bit))
            return {};
        return encodeWith(fitsFineResolution(at4mA, at20mA) ? 20 : 30, at4mA, at20mA);
    }

    // The mapped viscosity.
    if (firmwareBefore(firmwareDate, FirmwareGeneration::MappedNu))
        return {};
    return encodeWith(27, at4mA, at20mA);
}
