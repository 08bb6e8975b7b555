#pragma once

#include <QString>
#include <QVector>

#include <cstdint>

// The resonator check in air: the sensor measures its resonance while the resonator is clean and
// dry, and the measurement is compared with the air model the sensor carries in its calibration.
// Everything here is single precision on purpose: the sensor computes in float, and a verdict at
// a threshold must come out the same as on the sensor's side.

namespace AirScanRegister {
// The block polled while a scan runs; value i of the reply is register 64 + i.
constexpr uint8_t first = 64;
constexpr uint8_t last = 148;
constexpr int blockSize = last - first + 1;

constexpr uint8_t resonanceFrequency = 66; // 66-67, float, Hz
constexpr uint8_t qualityFactor = 68;      // 68-69, float
constexpr uint8_t admittance = 72;         // 72-73, float, siemens
constexpr uint8_t modelVariable = 82;      // 82-83, float, the variable of both model polynomials
constexpr uint8_t status = 94;             // signed: 0 running, negative failed, positive finished
// The air model, part of the calibration block.
constexpr uint8_t f0 = 124; // 124-125, float, Hz
constexpr uint8_t a1 = 126;
constexpr uint8_t a2 = 128;
constexpr uint8_t Q0 = 130;
constexpr uint8_t b1 = 132;
constexpr uint8_t b2 = 134;
} // namespace AirScanRegister

// What one poll of the block says.
struct AirScanReading
{
    int16_t status = 0;
    float fr = 0;
    float Q = 0;
    float D = 0;
    float T = 0;
    float f0 = 0;
    float a1 = 0;
    float a2 = 0;
    float Q0 = 0;
    float b1 = 0;
    float b2 = 0;
};

// block must hold AirScanRegister::blockSize values.
AirScanReading decodeAirScanBlock(const QVector<uint16_t> &block);

struct AirScanDeviation
{
    float dFr = 0; // measured minus modelled resonance frequency, Hz
    float dQ = 0;  // measured quality factor relative to the model, minus 1
    float D = 0;   // measured admittance, siemens
};

// The model: fr = (a2 T² + a1 T + 1) f0 and Q = (b1 T + 1 + b2 T²) Q0, evaluated in float and
// in the sensor's order of operations.
AirScanDeviation airScanDeviation(const AirScanReading &reading);

// Limits of a clean resonator: a frequency within ±10 Hz of the model, a quality factor at most
// 10 % above it and an admittance of at least 1.5 µS. Only the frequency is judged both ways.
constexpr float maxFrequencyDeviation = 10.0f; // Hz
constexpr double maxQualityDeviation = 0.1;
constexpr double minAdmittance = 1.5e-6; // S

// The user's message: one line per failed limit and the advice to clean, or "Air scan looks
// good.". A value that is not a finite number fails its limit: a sensor without a usable air
// model must not look good.
QString airScanMessage(const AirScanDeviation &deviation);

// Shown when the sensor reports a failed scan (negative status).
QString airScanFailedMessage();

// The three read-outs of the tab: Hz with 2 decimals, percent with 1, µS with 2.
struct AirScanTexts
{
    QString devFr;
    QString devQ;
    QString D;
};
AirScanTexts airScanTexts(const AirScanDeviation &deviation);
