#pragma once

#include "data/fileoptions.h"
#include "data/measurementdata.h"

#include <QString>

// Writes the records of a store to a CSV file: the header csvHeader makes from the options, then
// one line per record. The export's progress is shown through what the store's export progress
// factory makes, which lets the event loop run: records appended meanwhile stay in the store but
// not in the file.
class CsvWriter
{
public:
    CsvWriter(MeasurementData &store, FileOptions options);

    // Every record, or those in range, the first one in the first data line. Written beside the
    // target and put in its place only when complete, so an existing file stays as it was unless
    // the export succeeds. False when the file cannot be written, the target is write-protected
    // or not a regular file, or the user cancels.
    bool write(const QString &fileName, const MeasurementData::TimeRange &range = {});

private:
    MeasurementData &store;
    FileOptions options;
};
