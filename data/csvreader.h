#pragma once

#include "data/measurementdata.h"

#include <QString>

#include <cstdint>

// Reads a CSV file into a store, replacing its records.
class CsvReader
{
public:
    explicit CsvReader(MeasurementData &store);

    // What a last line without a line end is: the last record of a file that another program
    // wrote, or, in a file that is written record by record, the line its writer was stopped in
    // the middle of. Cut short, "12.35" reads as 12.3 and a line of fewer fields as another
    // layout, so such a line is left out, with a warning.
    enum class UnendedLastLine { Read, Ignored };
    // What an import did, for the user's message: the log alone is not seen.
    struct ImportReport
    {
        int records = 0;           // records in the store afterwards
        int64_t droppedLines = 0;  // data lines read but not kept
        int64_t firstDroppedLine = 0;
        QString firstDroppedReason;
        int64_t failedLine = 0;    // the line the import stopped at; 0 when it did not stop at one
        QString failure;           // why the import failed; empty when it succeeded
    };
    // Replaces the records with those of fileName. False when the file cannot be opened or read,
    // is not a regular file (a pipe or a device would never end, or block the window), holds no
    // record, or a line cannot be read; the records of the lines before it stay in the store
    // then. A line older than the one before it is dropped and the import goes on.
    bool read(const QString &fileName, UnendedLastLine unendedLastLine = UnendedLastLine::Read,
              ImportReport *report = nullptr);

private:
    MeasurementData &store;
};
