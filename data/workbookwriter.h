#pragma once

#include "data/fileoptions.h"
#include "data/measurementdata.h"

#include <QString>

// Writes the records of a store to an xlsx workbook laid out by XlsxExport, the options' texts
// in its title rows. Progress and the temporary file as CsvWriter; compressing the workbook
// after the last record runs beside the event loop and cannot be canceled.
class WorkbookWriter
{
public:
    WorkbookWriter(MeasurementData &store, FileOptions options);

    // Every record, or those in range, the first one in the first data row. False when the file
    // cannot be written, the target is write-protected or not a regular file, or the user
    // cancels; an existing file then stays as it was.
    bool write(const QString &fileName, const MeasurementData::TimeRange &range = {});

private:
    MeasurementData &store;
    FileOptions options;
};
