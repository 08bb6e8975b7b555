#pragma once

#include "data/currentvalues.h"

#include <QDateTime>
#include <QString>

#include <cstdint>

// The texts of the status bar that say how the line and the recording stand, made from plain
// values so that they can be checked without a window.

// The line as the user chose it.
struct LineDescription
{
    QString port;
    uint32_t baudrate = 0;
    int address = 0;
};

// "Connected to /dev/ttyUSB0, 19200 baud, address 1"
QString connectedText(const LineDescription &line);
// "Line lost at 12:03:04 (serial port lost); looking for the sensor..."
QString lostText(const QDateTime &lostAt, const QString &reason);
// "Connected to ...; back at 12:05:00 after a gap of 1 min 56 s"
QString restoredText(const LineDescription &line, const QDateTime &lostAt, const QDateTime &backAt);

// "12345 records, 2026-12-13 06:00:00 to 2026-12-13 12:00:00, newest 1 s old"; "No records".
QString recordsText(int count, const QDateTime &first, const QDateTime &last, const QDateTime &now);

// Line errors since connecting, by kind; the link's texts decide the kind.
struct LineErrorCounts
{
    int timeouts = 0;
    int crc = 0;
    int other = 0;

    void count(const QString &linkError);
    int total() const { return timeouts + crc + other; }
};

// "Line errors: 3 time-outs, 1 CRC, 0 other"; empty while there was none.
QString lineErrorsText(const LineErrorCounts &counts);
