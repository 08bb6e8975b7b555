#include "sim/diagnostics.h"

#include "sim/log.h"

namespace {

// The resonator's air model, as a calibration would have found it: the frequency and the quality
// factor fall slightly with the model variable (about the resonator's temperature, degC), which
// is 23 while the scan runs.
constexpr float modelF0 = 7412.5f; // Hz
constexpr float modelA1 = -1.2e-4f;
constexpr float modelA2 = 2.0e-7f;
constexpr float modelQ0 = 1850.0f;
constexpr float modelB1 = -2.0e-3f;
constexpr float modelB2 = 1.0e-5f;
constexpr float scanVariable = 23.0f;

// Calibrated 2024-06-12 08:30:00 UTC.
constexpr uint32_t calibrationSeconds = 1718181000;

// What a scan measures on a clean resonator, relative to the model, and on a dirty one: both
// clear of the master's limits (10 Hz, +10 %, 1.5 uS) by a wide margin.
constexpr float cleanFrequencyOffset = 1.5f;  // Hz
constexpr float cleanQualityRatio = 0.96f;
constexpr float cleanAdmittance = 3.8e-6f;    // S
constexpr float dirtyFrequencyOffset = -23.4f; // Hz
constexpr float dirtyQualityRatio = 1.18f;
constexpr float dirtyAdmittance = 0.9e-6f;    // S

constexpr uint16_t testValue = 42;
constexpr int16_t scanFinished = 1;
constexpr int16_t scanFailed = -1;

} // namespace

Diagnostics::Diagnostics(RegisterImage &image, const DiagnosticsConfig &config)
    : image(image)
    , config(config)
{
    image.set(DiagReg::testValue, testValue);
    writeCalibration();
    storeCalibration();
}

void Diagnostics::writeCalibration()
{
    // The block's other words stand for the density and viscosity coefficients, which nothing
    // here evaluates: a pattern that differs from word to word, so that a read-back shows a
    // shifted or lost word.
    for (int reg = DiagReg::firstCalibration; reg <= DiagReg::lastCalibration; ++reg)
        image.set(reg, uint16_t(0x3F00 + 0x0101 * (reg - DiagReg::firstCalibration)));
    const float model[] = {modelF0, modelA1, modelA2, modelQ0, modelB1, modelB2};
    for (int i = 0; i < 6; ++i)
        image.setFloat(DiagReg::airModel + 2 * i, model[i]);
    image.setUInt32(DiagReg::calibrationDate, calibrationSeconds);
}

bool Diagnostics::runCommand(uint16_t command)
{
    switch (command) {
    case commandStoreCalibration:
        storeCalibration();
        simlog::trace("command %u: calibration block stored", unsigned(command));
        return true;
    case commandAirScan:
        scanning = true;
        scanDone = Clock::now() + config.airScanDuration;
        image.set(DiagReg::airScanStatus, 0);
        simlog::trace("command %u: air scan started, %lld ms", unsigned(command),
                      static_cast<long long>(config.airScanDuration.count()));
        return true;
    default:
        return false;
    }
}

void Diagnostics::update()
{
    if (scanning && Clock::now() >= scanDone)
        finishAirScan();
}

void Diagnostics::finishAirScan()
{
    scanning = false;
    if (config.airScanOutcome == AirScanOutcome::Failed) {
        image.set(DiagReg::airScanStatus, uint16_t(scanFailed));
        simlog::trace("air scan failed");
        return;
    }

    // The model as it stands in the calibration block, which may have been reprogrammed.
    const float T = scanVariable;
    const float f0 = image.getFloat(DiagReg::airModel);
    const float a1 = image.getFloat(DiagReg::airModel + 2);
    const float a2 = image.getFloat(DiagReg::airModel + 4);
    const float Q0 = image.getFloat(DiagReg::airModel + 6);
    const float b1 = image.getFloat(DiagReg::airModel + 8);
    const float b2 = image.getFloat(DiagReg::airModel + 10);
    const float modelFr = (a2 * T * T + a1 * T + 1.0f) * f0;
    const float modelQ = (b2 * T * T + b1 * T + 1.0f) * Q0;

    const bool clean = config.airScanOutcome == AirScanOutcome::Clean;
    const float fr = modelFr + (clean ? cleanFrequencyOffset : dirtyFrequencyOffset);
    const float Q = modelQ * (clean ? cleanQualityRatio : dirtyQualityRatio);
    image.setFloat(DiagReg::resonanceFrequency, fr);
    image.setFloat(DiagReg::qualityFactor, Q);
    image.setFloat(DiagReg::bandwidth, fr / Q);
    image.setFloat(DiagReg::admittance, clean ? cleanAdmittance : dirtyAdmittance);
    image.setFloat(DiagReg::modelVariable, T);
    image.set(DiagReg::airScanStatus, uint16_t(scanFinished));
    simlog::trace("air scan finished: fr %.2f Hz, Q %.1f", double(fr), double(Q));
}

void Diagnostics::storeCalibration()
{
    for (std::size_t i = 0; i < storedCalibration.size(); ++i)
        storedCalibration[i] = image.get(DiagReg::firstCalibration + int(i));
}

void Diagnostics::restart()
{
    scanning = false;
    for (std::size_t i = 0; i < storedCalibration.size(); ++i)
        image.set(DiagReg::firstCalibration + int(i), storedCalibration[i]);
}
