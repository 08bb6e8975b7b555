#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>

// The diagnostic dump: registers 0..148 saved to a file named after the sensor and the minute,
// for service, as registerImageBytes() lays them out (the layout of the first bytes of a
// calibration file). A read carries at most 95 registers here, so the registers come in two
// blocks.

namespace DumpBlock {
constexpr uint8_t firstBlockFirst = 0;
constexpr uint8_t firstBlockLast = 94;
constexpr uint8_t secondBlockFirst = 95;
constexpr uint8_t secondBlockLast = 148;
constexpr int firstBlockSize = firstBlockLast - firstBlockFirst + 1;
constexpr int secondBlockSize = secondBlockLast - secondBlockFirst + 1;
constexpr int registerCount = firstBlockSize + secondBlockSize;
} // namespace DumpBlock

// "dump-0A-0B-0C-0D-2025-03-04T09-07.bin": the serial number's bytes, highest first, and the
// local minute of saving. Two dumps of one sensor within a minute share the name.
QString dumpFileName(uint32_t serialNumber, const QDateTime &localTime);

// Writes contents to fileName, replacing a file of that name entirely: an older, longer file
// must not keep its tail behind the new dump. Returns false if the file could not be opened or
// not written in full.
bool writeDumpFile(const QString &fileName, const QByteArray &contents);
