#pragma once

#include <QDateTime>
#include <QIODevice>
#include <QString>
#include <QVector>

#include <cstdint>

// A calibration file (*.bin) holds an image of the sensor's registers 0..202, one 16-bit word per
// register, low byte first. Only its calibration block is written to the sensor; the words
// around it identify the sensor the calibration was made for.

namespace CalibrationWord {
constexpr int testValue = 0;        // 42 in every calibration file
constexpr int serialNumber = 2;     // 2-3, uint32, high word first
constexpr int firstBlock = 96;      // the calibration block, written to registers 96..146
constexpr int lastBlock = 146;
constexpr int calibrationDate = 144; // 144-145, uint32 seconds since 1970-01-01 UTC, inside the block
} // namespace CalibrationWord

constexpr uint16_t calibrationTestValue = 42;
constexpr int calibrationImageWords = 203;
constexpr int calibrationImageBytes = 2 * calibrationImageWords;
constexpr int calibrationBlockSize = CalibrationWord::lastBlock - CalibrationWord::firstBlock + 1;

// A calibration made before this is not one of ours: 2020-01-01 00:00 local time.
QDateTime earliestCalibrationDate();

// Sets image to calibrationImageWords zeros and fills it from the first calibrationImageBytes
// bytes of file. Returns false if the file is shorter; the words read so far stay in image.
// Longer files are fine, the rest is not read.
bool readCalibrationImage(QIODevice &file, QVector<uint16_t> &image);

// The words as they lie in a file: low byte first. The inverse of readCalibrationImage, used by
// the diagnostic dump, whose files have the same layout.
QByteArray registerImageBytes(const QVector<uint16_t> &registers);

// The calibration date in registers 144..145 of an image that starts at register 0, in local
// time. images shorter than 146 words give an invalid date.
QDateTime calibrationDate(const QVector<uint16_t> &image);

struct CalibrationFileInfo
{
    uint16_t testValue = 0;
    uint32_t serialNumber = 0;
    QDateTime date; // local time
};

// image must hold calibrationImageWords words.
CalibrationFileInfo calibrationFileInfo(const QVector<uint16_t> &image);

// The checks a file passes before it may be programmed, in the order they are made; only the
// first failing one is reported.
enum class CalibrationFileCheck {
    Valid,
    InvalidTestValue,
    OtherSensor,
    InvalidDate,
};

CalibrationFileCheck checkCalibrationFile(const CalibrationFileInfo &info, uint32_t deviceSerialNumber);

// The warning for a failed check; productName names the sensor. Empty for Valid.
QString calibrationCheckText(CalibrationFileCheck check, const QString &productName);

// Words 96..146 of the image, as written to registers 96..146.
QVector<uint16_t> calibrationBlock(const QVector<uint16_t> &image);
