#pragma once

#include "sim/registerimage.h"

#include <array>
#include <chrono>
#include <cstdint>

// The sensor's service functions: the air scan of the resonator and the calibration block with
// the air model, and the test value that opens every register image.
namespace DiagReg {
constexpr int testValue = 0;          // always 42
constexpr int resonanceFrequency = 66; // 66-67, float, Hz
constexpr int qualityFactor = 68;     // 68-69, float
constexpr int bandwidth = 70;         // 70-71, float, Hz; the master does not evaluate it
constexpr int admittance = 72;        // 72-73, float, siemens
constexpr int modelVariable = 82;     // 82-83, float, the variable of the air model
constexpr int airScanStatus = 94;     // signed: 0 running, negative failed, positive finished
constexpr int firstCalibration = 96;  // the calibration block, 96..146
constexpr int lastCalibration = 146;
constexpr int airModel = 124;         // 124-135: f0, a1, a2, Q0, b1, b2, floats
constexpr int calibrationDate = 144;  // 144-145, uint32 seconds since 1970-01-01 UTC
} // namespace DiagReg

// Values of Reg::command.
constexpr uint16_t commandStoreCalibration = 2; // keep the block 96..146 across restarts
constexpr uint16_t commandAirScan = 165;

enum class AirScanOutcome {
    Clean, // within the air model's limits
    Dirty, // frequency 23 Hz low, quality factor 18 % high, admittance 0.9 uS
    Failed, // the scan itself fails: negative status, no new values
};

struct DiagnosticsConfig
{
    std::chrono::milliseconds airScanDuration{60000};
    AirScanOutcome airScanOutcome = AirScanOutcome::Clean;
};

class Diagnostics
{
public:
    Diagnostics(RegisterImage &image, const DiagnosticsConfig &config);

    // Returns false for a command that is not a diagnostics command.
    bool runCommand(uint16_t command);

    // Called once per measurement: ends a running scan when its time is up.
    void update();

    // A calibration written but not stored is gone after a restart; a running scan is lost.
    void restart();

private:
    using Clock = std::chrono::steady_clock;

    void writeCalibration();
    // Keeps the calibration block as it stands, to come back after a restart.
    void storeCalibration();
    void finishAirScan();

    RegisterImage &image;
    DiagnosticsConfig config;
    std::array<uint16_t, DiagReg::lastCalibration - DiagReg::firstCalibration + 1> storedCalibration{};
    bool scanning = false;
    Clock::time_point scanDone;
};
