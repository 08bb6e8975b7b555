#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

// The sensor's two 4-20 mA outputs. Each is driven by one register of the measurement block; the
// number of that register is the output's source code, and the values at 4 mA and at 20 mA are
// stored in that register's own encoding (multiples of its resolution).

// The texts of the source lists, which are also the names the helpers below take and return.
namespace AnalogSource {
inline const QString none = QStringLiteral("None");
inline const QString kinematicViscosity = QStringLiteral("kinematic Viscosity");
inline const QString kinematicViscosityMapped = QStringLiteral("kinematic Viscosity mapped");
inline const QString dynamicViscosity = QStringLiteral("dynamic Viscosity");
inline const QString density = QStringLiteral("Density");
inline const QString temperature = QStringLiteral("Temperature");
} // namespace AnalogSource

struct AnalogOutputSetting
{
    QString source;
    QString unit;
    double at4mA = 0;
    double at20mA = 0;
};

struct EncodedAnalogOutput
{
    // False when the range cannot be stored for this source on this firmware; nothing is to
    // be written then.
    bool ok = false;
    uint16_t code = 0;
    uint16_t raw4mA = 0;
    uint16_t raw20mA = 0;
};

// "cSt", "mPas", "kg/m³", "°C", or "-" for "None" and anything unknown.
QString unitFor(const QString &source);

// What the sensor's registers say; an unknown code reads as "None" with both values 0.
AnalogOutputSetting decodeAnalogOutput(uint16_t code, uint16_t raw4mA, uint16_t raw20mA);

// Chooses the source code for the range: the fine 0.01 resolution where the range fits into
// 16 bits, the coarse 0.1 one otherwise, and only codes that the sensor's firmware knows.
// "None" and unknown sources switch the output off (0, 0, 0) whatever the values.
EncodedAnalogOutput encodeAnalogOutput(const QString &source, double at4mA, double at20mA,
                                       const QDateTime &firmwareDate);
