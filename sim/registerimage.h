#pragma once

#include <array>
#include <cstdint>

// The sensor's holding registers 0..255 as one flat array. libmodbus serves
// reads and writes straight from data(), so the device model and the protocol
// engine always see the same values.
class RegisterImage
{
public:
    static constexpr int size = 256;

    uint16_t get(int reg) const;
    void set(int reg, uint16_t value);

    // Wide values span two registers, high word in the lower-numbered one.
    uint32_t getUInt32(int reg) const;
    void setUInt32(int reg, uint32_t value);
    float getFloat(int reg) const;
    void setFloat(int reg, float value);

    uint16_t *data() { return registers.data(); }

private:
    std::array<uint16_t, size> registers{};
};

// "No value" markers of the measurement block: what the sensor reports for a
// quantity it cannot measure or cannot represent in the field's range.
constexpr uint16_t noValueUnsigned16 = 0xFFFF;
constexpr uint16_t noValueSigned16 = 0x7FFF;
constexpr uint32_t noValueUnsigned32 = 0xFFFFFFFF;

// Physical value -> raw register value in multiples of resolution, rounded to
// the nearest step. A value the field cannot hold (negative where unsigned,
// too large, NaN) becomes the field's marker, so a marker never appears as a
// legitimate reading.
uint16_t encodeUnsigned16(double value, double resolution);
uint16_t encodeSigned16(double value, double resolution);
uint32_t encodeUnsigned32(double value, double resolution);
