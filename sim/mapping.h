#pragma once

#include "sim/registerimage.h"

#include <cstdint>

// The sensor's viscosity mapping nu' = k * nu^alpha, applied to every measurement and reported
// as the mapped viscosity (register 27, from firmware 2024-10-08). The master writes k, alpha and
// the fluid model A, B, C it fitted them with; command 1 takes them over. Until then the sensor
// keeps the mapping in use, and a restart without command 1 puts that mapping back into the
// registers.
namespace MappingReg {
constexpr int k = 192;     // 192-193, float
constexpr int alpha = 194; // 194-195, float
constexpr int A = 196;     // 196-197, float, cSt
constexpr int B = 198;     // 198-199, float, degC
constexpr int C = 200;     // 200-201, float, degC
constexpr int first = k;
constexpr int last = C + 1;
} // namespace MappingReg

class ViscosityMapping
{
public:
    // Starts with the identity mapping (k = alpha = 1) and no fluid model (NaN).
    explicit ViscosityMapping(RegisterImage &image);

    // Command 1: what stands in the registers becomes the mapping in use.
    void takeOver();
    // Registers written but not taken over are gone after a restart.
    void restart();

    // k * nu^alpha with the mapping in use; k and alpha are single floats, as the registers
    // hold them.
    double apply(double nu) const;

private:
    void writeRegisters();

    RegisterImage &image;
    float k = 1.0f;
    float alpha = 1.0f;
    float model[3]; // A, B, C
};
