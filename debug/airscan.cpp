/*
 * Decodes one polled reply of the air-scan block, compares the measured resonance frequency and
 * quality factor with the air model from the calibration, and turns the outcome into the user's
 * verdict and three read-outs. decodeAirScanBlock feeds airScanDeviation, whose result goes to
 * both airScanMessage and airScanTexts; the arithmetic stays in float until the final comparisons
 * and formatting.
 */
#include "debug/airscan.h"

#include "modbus/frames.h"

#include <cmath>

namespace {

// Register reg sits at index reg - 64 of the block: resonanceFrequency (66) takes the words at
// indices 2 and 3 and hands that pair to ModbusFrames::toFloat.
float floatAt(const QVector<uint16_t> &block, uint8_t reg)
{
    return ModbusFrames::toFloat(block.mid(reg - AirScanRegister::first, 2));
}

} // namespace

AirScanReading decodeAirScanBlock(const QVector<uint16_t> &block)
{
    AirScanReading reading;
    // The cast makes a word such as 0xFFFF read as -1, which the tab treats as a failed scan.
    reading.status = int16_t(block.at(AirScanRegister::status - AirScanRegister::first));
    reading.fr = floatAt(block, AirScanRegister::resonanceFrequency);
    reading.Q = floatAt(block, AirScanRegister::qualityFactor);
    reading.D = floatAt(block, AirScanRegister::admittance);
    reading.T = floatAt(block, AirScanRegister::modelVariable);
    reading.f0 = floatAt(block, AirScanRegister::f0);
    reading.a1 = floatAt(block, AirScanRegister::a1);
    reading.a2 = floatAt(block, AirScanRegister::a2);
    reading.Q0 = floatAt(block, AirScanRegister::Q0);
    reading.b1 = floatAt(block, AirScanRegister::b1);
    reading.b2 = floatAt(block, AirScanRegister::b2);
    return reading;
}

AirScanDeviation airScanDeviation(const AirScanReading &r)
{
    AirScanDeviation deviation;
    // Worked example: T = 2, a1 = 0.01, a2 = 0.001 and f0 = 1000 give (0.004 + 1.02) * 1000 = 1024
    // Hz.
    const float modelFr = ((r.a2 * r.T) * r.T + (r.a1 * r.T + 1.0f)) * r.f0;
    deviation.dFr = r.fr - modelFr;
    const float modelQ = ((r.b1 * r.T) + 1.0f + r.T * (r.b2 * r.T)) * r.Q0;
    // A ratio minus one: Q 110 against a model of 100 gives 0.1, exactly the limit. A zero model
    // gives an infinity or NaN, which airScanMessage fails.
    deviation.dQ = r.Q / modelQ - 1.0f;
    deviation.D = r.D;
    return deviation;
}

QString airScanMessage(const AirScanDeviation &deviation)
{
    // Written as "within the limit" rather than "beyond it", so that NaN fails.
    const bool frequencyOk = std::isfinite(deviation.dFr) && std::fabs(deviation.dFr) <= maxFrequencyDeviation;
    // Widened to double before the comparison: the float nearest 0.1 lies above 0.1 and fails.
    const bool qualityOk = std::isfinite(deviation.dQ) && double(deviation.dQ) <= maxQualityDeviation;
    const bool admittanceOk = std::isfinite(deviation.D) && double(deviation.D) >= minAdmittance;

    QString message;
    if (!frequencyOk)
        message += QStringLiteral("Deviation of resonance frequency fr is too high.\n");
    if (!qualityOk)
        message += QStringLiteral("Deviation of quality factor Q is too high.\n");
    if (!admittanceOk)
        message += QStringLiteral("Resonance admittance D is too low.\n");
    // Empty only when all three limits pass.
    if (message.isEmpty())
        return QStringLiteral("Air scan looks good.");
    return message + QStringLiteral("Please clean sensor and try again.");
}

QString airScanFailedMessage()
{
    return QStringLiteral("Air scan failed. Please clean sensor and try again.");
}

AirScanTexts airScanTexts(const AirScanDeviation &deviation)
{
    // Scaled in float before formatting: 0.0523 shows as "5.2". D in siemens times 1e6 gives µS,
    // so 2.5e-6 shows as "2.50".
    const float dQPercent = deviation.dQ * 100.0f;
    AirScanTexts texts;
    texts.devFr = QString::number(double(deviation.dFr), 'f', 2);
    texts.devQ = QString::number(double(dQPercent), 'f', 1);
    texts.D = QString::number(double(deviation.D) * 1000000.0, 'f', 2);
    return texts;
}
