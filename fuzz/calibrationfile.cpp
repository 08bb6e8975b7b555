// A calibration file from bytes: read, checked against a connected sensor's serial number. A file
// that is not complete, or fails any check, is never passed as one to program.

#include "debug/calibrationfile.h"
#include "fuzz/support.h"

#include <QBuffer>

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::setUp();
    QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly);
    QVector<uint16_t> image;
    const bool complete = readCalibrationImage(file, image);
    check(!complete || image.size() == calibrationImageWords);
    check(!complete || int(size) >= calibrationImageBytes);
    if (!complete)
        return 0;

    const CalibrationFileInfo info = calibrationFileInfo(image);
    // The sensor connected: the one the file names, or another.
    for (uint32_t sensor : {info.serialNumber, info.serialNumber ^ 1u}) {
        const CalibrationFileCheck result = checkCalibrationFile(info, sensor);
        if (result != CalibrationFileCheck::Valid) {
            check(!calibrationCheckText(result, QStringLiteral("TAVO")).isEmpty());
            continue;
        }
        // Checked again here, by the words themselves.
        check(image.at(CalibrationWord::testValue) == calibrationTestValue);
        check(info.serialNumber == sensor);
        check(info.date.isValid() && !(info.date < earliestCalibrationDate()));
        check(calibrationBlock(image).size() == calibrationBlockSize);
    }
    return 0;
}
