/*
 * Keeps the viscosity mapping in use apart from its copy in the registers. Construction and
 * restart write the in-use k, alpha and fluid model into the image, and command 1 reads the
 * registers back as the new mapping.
 */
#include "sim/mapping.h"

#include "sim/log.h"

#include <cmath>
#include <limits>

ViscosityMapping::ViscosityMapping(RegisterImage &image)
    : image(image)
    , model{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::quiet_NaN()}
{
    // The identity mapping and NaN model go into the registers now, so a master sees the mapping
    // in use before any command 1.
    writeRegisters();
}

void ViscosityMapping::writeRegisters()
{
    image.setFloat(MappingReg::k, k);
    image.setFloat(MappingReg::alpha, alpha);
    image.setFloat(MappingReg::A, model[0]);
    image.setFloat(MappingReg::B, model[1]);
    image.setFloat(MappingReg::C, model[2]);
}

void ViscosityMapping::takeOver()
{
    k = image.getFloat(MappingReg::k);
    alpha = image.getFloat(MappingReg::alpha);
    model[0] = image.getFloat(MappingReg::A);
    model[1] = image.getFloat(MappingReg::B);
    model[2] = image.getFloat(MappingReg::C);
    simlog::trace("command 1: mapping k %g, alpha %g in use (model A %g, B %g, C %g)", double(k),
                  double(alpha), double(model[0]), double(model[1]), double(model[2]));
}

void ViscosityMapping::restart()
{
    writeRegisters();
}

double ViscosityMapping::apply(double nu) const
{
    // For example, k 2 and alpha 0.5 turn nu 16 into 2 * 4 = 8.
    return double(k) * std::pow(nu, double(alpha));
}
