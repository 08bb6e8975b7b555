/*
 * Reads and writes calibration images as 16-bit words stored low byte first, takes the identifying
 * words and the date out of an image, and checks that a file belongs to the connected sensor
 * before its block is programmed. readCalibrationImage fills the image that calibrationFileInfo,
 * checkCalibrationFile and calibrationBlock then read, and registerImageBytes writes the same
 * layout back.
 */
#include "debug/calibrationfile.h"

#include "modbus/frames.h"

QDateTime earliestCalibrationDate()
{
    return QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::LocalTime);
}

bool readCalibrationImage(QIODevice &file, QVector<uint16_t> &image)
{
    // Zeroed first, so words beyond a short file's end are defined zeros.
    image.fill(0, calibrationImageWords);
    const QByteArray bytes = file.read(calibrationImageBytes);
    // The i + 1 bound drops a trailing odd byte: five bytes fill words 0 and 1. The bytes 0x2A,
    // 0x00 give 42.
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        image[i / 2] = uint16_t(uint8_t(bytes.at(i)) | uint8_t(bytes.at(i + 1)) << 8);
    return bytes.size() == calibrationImageBytes;
}

QByteArray registerImageBytes(const QVector<uint16_t> &registers)
{
    QByteArray bytes;
    bytes.reserve(2 * registers.size());
    for (uint16_t value : registers) {
        bytes.append(char(value & 0xFF));
        bytes.append(char(value >> 8));
    }
    return bytes;
}

QDateTime calibrationDate(const QVector<uint16_t> &image)
{
    // Guards the two-word read below, which needs words 144 and 145.
    if (image.size() < CalibrationWord::calibrationDate + 2)
        return QDateTime();
    const uint32_t seconds = ModbusFrames::toUInt32(image.mid(CalibrationWord::calibrationDate, 2));
    // The seconds count from 1970 UTC and are presented in local time.
    return QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::LocalTime);
}

CalibrationFileInfo calibrationFileInfo(const QVector<uint16_t> &image)
{
    CalibrationFileInfo info;
    info.testValue = image.at(CalibrationWord::testValue);
    info.serialNumber = ModbusFrames::toUInt32(image.mid(CalibrationWord::serialNumber, 2));
    info.date = calibrationDate(image);
    return info;
}

CalibrationFileCheck checkCalibrationFile(const CalibrationFileInfo &info, uint32_t deviceSerialNumber)
{
    // The checks run in the enum's order and return at the first failure, so a foreign file with a
    // bad test value reports only that.
    if (info.testValue != calibrationTestValue)
        return CalibrationFileCheck::InvalidTestValue;
    if (info.serialNumber != deviceSerialNumber)
        return CalibrationFileCheck::OtherSensor;
    if (info.date < earliestCalibrationDate())
        return CalibrationFileCheck::InvalidDate;
    return CalibrationFileCheck::Valid;
}

QString calibrationCheckText(CalibrationFileCheck check, const QString &productName)
{
    switch (check) {
    case CalibrationFileCheck::Valid:
        break;
    case CalibrationFileCheck::InvalidTestValue:
        return QStringLiteral("Invalid Calibration File");
    case CalibrationFileCheck::OtherSensor:
        return QStringLiteral("The selected calibration file does not match the connected ") + productName
                + QStringLiteral("!");
    case CalibrationFileCheck::InvalidDate:
        return QStringLiteral("The selected calibration file has an invalid calibration date!");
    }
    // Reached only for Valid.
    return QString();
}

QVector<uint16_t> calibrationBlock(const QVector<uint16_t> &image)
{
    return image.mid(CalibrationWord::firstBlock, calibrationBlockSize);
}
