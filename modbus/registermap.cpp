#include "modbus/registermap.h"

#include "modbus/frames.h"

namespace {

// Positions inside the measurement block (register number - 16).
constexpr int frameNrIndex = 0;      // registers 16..17
constexpr int nu16Index = 2;         // register 18, 0.01 cSt, firmware before 2023-03-20
constexpr int rhoIndex = 3;          // register 19, 0.1 kg/m³
constexpr int temperatureIndex = 6;  // register 22, signed, 0.01 °C
constexpr int stateIndex = 7;        // register 23
constexpr int nu32Index = 8;         // registers 24..25, 0.001 cSt
constexpr int nuUcIndex = 11;        // register 27, 0.1 cSt
constexpr int eta32Index = 12;       // registers 28..29, 0.001 mPa·s

double scaledUInt16(uint16_t raw, double scale)
{
    return raw == noValueUInt16 ? MeasurementBlock::notAvailable : raw * scale;
}

double scaledUInt32(uint32_t raw, double scale)
{
    return raw == noValueUInt32 ? MeasurementBlock::notAvailable : raw * scale;
}

uint32_t wideAt(const QVector<uint16_t> &block, int index)
{
    return ModbusFrames::toUInt32({block.at(index), block.at(index + 1)});
}

} // namespace

QDate firmwareGenerationDate(FirmwareGeneration generation)
{
    switch (generation) {
    case FirmwareGeneration::Nu32Bit:
        return QDate(2023, 3, 20);
    case FirmwareGeneration::Eta32Bit:
        return QDate(2024, 2, 21);
    case FirmwareGeneration::MappedNu:
        return QDate(2024, 10, 8);
    }
    return QDate();
}

QDateTime firmwareGenerationStart(FirmwareGeneration generation)
{
    // startOfDay rather than 00:00 so that a zone whose clocks skip midnight still gets a valid
    // first instant of the day.
    return firmwareGenerationDate(generation).startOfDay(Qt::LocalTime);
}

bool firmwareBefore(const QDateTime &firmwareDate, FirmwareGeneration generation)
{
    return !firmwareDate.isValid() || firmwareDate < firmwareGenerationStart(generation);
}

MeasurementBlock decodeMeasurementBlock(const QVector<uint16_t> &block,
                                        const QDateTime &firmwareDate)
{
    MeasurementBlock decoded;
    if (block.size() != measurementBlockSize)
        return decoded;

    decoded.frameNr = wideAt(block, frameNrIndex);
    decoded.state = block.at(stateIndex);

    if (firmwareBefore(firmwareDate, FirmwareGeneration::Nu32Bit))
        decoded.nu = scaledUInt16(block.at(nu16Index), 0.01);
    else
        decoded.nu = scaledUInt32(wideAt(block, nu32Index), 0.001);

    decoded.rho = scaledUInt16(block.at(rhoIndex), 0.1);

    const uint16_t temperature = block.at(temperatureIndex);
    if (temperature != noValueTemperature)
        decoded.T = int16_t(temperature) * 0.01;

    // Older firmware does not measure eta; it follows from nu [mm²/s] and rho [kg/m³] as
    // mPa·s, and is NaN when either is.
    if (firmwareBefore(firmwareDate, FirmwareGeneration::Eta32Bit))
        decoded.eta = decoded.nu * decoded.rho / 1000.0;
    else
        decoded.eta = scaledUInt32(wideAt(block, eta32Index), 0.001);

    if (!firmwareBefore(firmwareDate, FirmwareGeneration::MappedNu))
        decoded.nuUc = scaledUInt16(block.at(nuUcIndex), 0.1);

    return decoded;
}

const QMap<uint16_t, QString> &systemStateTexts()
{
    // Built on first use and kept for the process. Bit 9 and bits 12..15 have no entry, so
    // systemStateText shows nothing for them.
    static const QMap<uint16_t, QString> texts = {
        {0x0000, QStringLiteral("normal")},
        {0x0001, QStringLiteral("no resonance detected")},
        {0x0002, QStringLiteral("out of range")},
        {0x0004, QStringLiteral("frequency controller error")},
        {0x0008, QStringLiteral("noise error")},
        {0x0010, QStringLiteral("invalid configuration")},
        {0x0020, QStringLiteral("resonator error")},
        {0x0040, QStringLiteral("temperature sensor error")},
        {0x0080, QStringLiteral("hardware error")},
        {0x0100, QStringLiteral("firmware error")},
        {0x0400, QStringLiteral("supply voltage error")},
        {0x0800, QStringLiteral("internal temperature error")},
    };
    return texts;
}

QString systemStateText(uint16_t state, bool multiLine)
{
    const QMap<uint16_t, QString> &texts = systemStateTexts();
    const QString separator = multiLine ? QStringLiteral("\n") : QStringLiteral(", ");
    QString text;
    for (int bit = 0; bit < 16; ++bit) {
        const uint16_t flag = uint16_t(1u << bit);
        if (!(state & flag))
            continue;
        const auto found = texts.constFind(flag);
        if (found == texts.constEnd())
            continue;
        if (!text.isEmpty())
            text += separator;
        text += found.value();
    }
    return text.isEmpty() ? texts.value(0) : text;
}
