/*
 * Reads and writes the flat register array and joins register pairs into 32-bit words and floats.
 * It also turns physical values into raw fields, and any result outside a field's range becomes
 * that field's no-value marker.
 */
#include "sim/registerimage.h"

#include <cmath>
#include <cstring>

uint16_t RegisterImage::get(int reg) const
{
    // at() throws std::out_of_range outside 0..255, so a wide access at register 255 throws on reg
    // + 1.
    return registers.at(reg);
}

void RegisterImage::set(int reg, uint16_t value)
{
    registers.at(reg) = value;
}

uint32_t RegisterImage::getUInt32(int reg) const
{
    // For example, registers 0x1234 and 0x5678 give 0x12345678.
    return uint32_t(get(reg)) << 16 | get(reg + 1);
}

void RegisterImage::setUInt32(int reg, uint32_t value)
{
    set(reg, uint16_t(value >> 16));
    set(reg + 1, uint16_t(value & 0xFFFF));
}

float RegisterImage::getFloat(int reg) const
{
    const uint32_t bits = getUInt32(reg);
    float value;
    // memcpy moves the 32 bits into the float unchanged, with no numeric conversion.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void RegisterImage::setFloat(int reg, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    setUInt32(reg, bits);
}

namespace {

// Rounds value / resolution and checks it against [lowest, highest]; the
// marker itself lies outside that range, so it is never produced by rounding.
bool scaled(double value, double resolution, double lowest, double highest, double &raw)
{
    raw = std::round(value / resolution);
    // NaN or infinite input gives a non-finite raw value and fails here.
    return std::isfinite(raw) && raw >= lowest && raw <= highest;
}

} // namespace

uint16_t encodeUnsigned16(double value, double resolution)
{
    double raw;
    return scaled(value, resolution, 0, noValueUnsigned16 - 1, raw) ? uint16_t(raw)
                                                                    : noValueUnsigned16;
}

uint16_t encodeSigned16(double value, double resolution)
{
    double raw;
    // For example, 3276.7 at resolution 0.1 rounds to 32767, which is above 32766, so the result
    // is 0x7FFF.
    if (!scaled(value, resolution, -32768, noValueSigned16 - 1, raw))
        return noValueSigned16;
    return uint16_t(int16_t(raw));
}

uint32_t encodeUnsigned32(double value, double resolution)
{
    double raw;
    return scaled(value, resolution, 0, double(noValueUnsigned32 - 1), raw) ? uint32_t(raw)
                                                                            : noValueUnsigned32;
}
