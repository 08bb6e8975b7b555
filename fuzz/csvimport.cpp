// A whole CSV file from bytes on disk through the import, into an empty store and into one that
// holds records, as a file and as a journal being restored. Whatever the file holds: the store's
// sequences stay equally long and in time order, a journal gives no record from a line that was
// not finished, and what was kept goes out and back in unchanged.

#include "data/csvreader.h"
#include "data/csvwriter.h"
#include "data/measurementdata.h"
#include "fuzz/support.h"

#include <QDateTime>

#include <algorithm>

using fuzzsupport::check;

namespace {

void checkConsistent(const MeasurementData &store)
{
    const int n = store.timestamps.size();
    check(store.frameNr.size() == n && store.systemState.size() == n && store.T.size() == n
          && store.rho.size() == n && store.nu.size() == n && store.eta.size() == n && store.nuUc.size() == n);
    for (int i = 1; i < n; ++i)
        check(!(store.timestamps.at(i) < store.timestamps.at(i - 1)));
}

void fill(MeasurementData &store)
{
    const QDateTime start(QDate(2024, 3, 5), QTime(14, 0));
    for (int i = 0; i < 3; ++i)
        store.append(start.addSecs(i), uint32_t(i + 1), 0, 20.0, 870.0, 10.0, 8.7, 10.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::setUp();
    const QString input = fuzzsupport::writeFile(QStringLiteral("input.csv"), data, size);
    if (input.isEmpty())
        return 0;

    // Lines a journal may give records from: those that end.
    const int endedLines = int(std::count(data, data + size, uint8_t('\n')));

    for (bool filled : {false, true}) {
        for (auto unended : {CsvReader::UnendedLastLine::Read, CsvReader::UnendedLastLine::Ignored}) {
            MeasurementData store;
            if (filled)
                fill(store);
            CsvReader::ImportReport report;
            const bool ok = CsvReader(store).read(input, unended, &report);
            checkConsistent(store);
            check(report.records == store.timestamps.size());
            // A success keeps at least one record; a failure says why.
            check(!ok || store.timestamps.size() > 0);
            check(ok || !report.failure.isEmpty());
            if (unended == CsvReader::UnendedLastLine::Ignored)
                check(store.timestamps.size() <= endedLines);
            if (!ok || unended == CsvReader::UnendedLastLine::Ignored || filled)
                continue;

            // Export, import, export: the same bytes.
            const QString first = fuzzsupport::folder() + QStringLiteral("/first.csv");
            const QString second = fuzzsupport::folder() + QStringLiteral("/second.csv");
            check(CsvWriter(store, FileOptions()).write(first));
            MeasurementData again;
            check(CsvReader(again).read(first));
            check(again.timestamps.size() == store.timestamps.size());
            check(CsvWriter(again, FileOptions()).write(second));
            check(fuzzsupport::readFile(first) == fuzzsupport::readFile(second));
        }
    }
    return 0;
}
