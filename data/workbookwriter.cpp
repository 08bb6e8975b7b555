#include "data/workbookwriter.h"

#include "data/besideeventloop.h"
#include "data/xlsxexport.h"

#include <QDebug>

#include <memory>
#include <utility>

WorkbookWriter::WorkbookWriter(MeasurementData &store, FileOptions options)
    : store(store)
    , options(std::move(options))
{
}

bool WorkbookWriter::write(const QString &fileName, const MeasurementData::TimeRange &range)
{
    // The progress stays up after the last record, for the compression below.
    const std::unique_ptr<ExportProgress> progress =
        MeasurementData::makeExportProgress({QStringLiteral("XLSX Export"), true});

    const MeasurementData::ExportSpan span = store.exportSpan(range);
    XlsxExport workbook(fileName);
    if (!workbook.begin(options.applicationName, options.companyName)) {
        qWarning().noquote() << "MeasurementData: cannot create XLSX file:"
                             << workbook.errorString();
        return false;
    }

    const MeasurementData::ExportEnd end =
        store.exportRecords(*progress, span, [&](int first, int last) {
            for (int i = first; i < last; ++i) {
                if (!workbook.writeRecord(i - span.first, store.record(i)))
                    return false;
            }
            return true;
        });
    if (end == MeasurementData::ExportEnd::Canceled) {
        workbook.discard();
        qDebug() << "MeasurementData: XLSX export canceled.";
        return false;
    }
    bool saved = end == MeasurementData::ExportEnd::Complete;
    if (saved) {
        // Compressing the workbook is most of the export's time, some 8 s for a million
        // records, and the library cannot stop half-way. It runs on a thread of its own so that
        // the live poll goes on recording meanwhile; the dialog, modal as before, shows only
        // that work goes on. The records are all in the library's files by now: nothing there
        // touches the store.
        progress->finishing();
        saved = runBesideEventLoop([&workbook] { return workbook.save(); });
    }
    if (!saved) {
        workbook.discard();
        qWarning().noquote() << "MeasurementData: cannot save XLSX file:" << workbook.errorString();
        return false;
    }
    qDebug().noquote() << "MeasurementData: XLSX exported:" << fileName;
    return true;
}
