// What the store's files cost against the least anyone could pay for the same file, each pair
// measured side by side in alternating rounds, the best of each (five rounds for the CSV file,
// three for the slow workbook):
//
//   CSV export   CsvWriter, progress dialog and all, against writing the same bytes,
//                already formatted in memory, to a file (target: within 5 times)
//   CSV import   CsvReader against reading the same file and splitting it into lines
//                and fields without converting anything (target: within 5 times)
//   XLSX export  WorkbookWriter against a bare libxlsxwriter loop writing the same cells
//                from values prepared beforehand, on as many sheets (target: within 1.5 times)
//
// and then one CSV export of ten times as many records through the progress-dialog path, which
// must take seconds, not the minutes of a dialog updated per record.
//
// The records are 500 ms apart as the live poll makes them, with values that went through the
// sensor's float registers; half of them have no mapped viscosity. Files go to a temporary folder
// (the page cache, in practice: the figures are the program's cost, not the disk's).
//
//   QT_QPA_PLATFORM=offscreen bench_measurementdatafiles [records [csv|xlsx|large]]
//
// records defaults to 1000000; a part name runs that part only.

#include "base/exportprogressdialog.h"
#include "base/globals.h"
#include "data/calendar.h"
#include "data/csvreader.h"
#include "data/csvwriter.h"
#include "data/localdatetimefactory.h"
#include "data/measurementdata.h"
#include "data/workbookwriter.h"

#include <QApplication>
#include <QProcess>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace {

constexpr int csvRounds = 5;
constexpr int xlsxRounds = 3;

// Wall-clock and processor time of one run, in milliseconds. On a machine shared with other
// work the processor time is the steadier figure: it leaves out the time spent waiting for a core.
struct Timing
{
    double wall;
    double cpu;
};

double processorMsecs()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

Timing msecsOf(const std::function<void()> &run)
{
    QElapsedTimer clock;
    const double cpuStart = processorMsecs();
    clock.start();
    run();
    return {clock.nsecsElapsed() / 1e6, processorMsecs() - cpuStart};
}

// The longest the event loop went without a turn while run() ran: how long the window froze.
double longestWaitMs(const std::function<void()> &run)
{
    QElapsedTimer sinceTurn;
    double longest = 0;
    QTimer turn;
    turn.setInterval(5);
    QObject::connect(&turn, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTurn.nsecsElapsed() / 1e6);
        sinceTurn.start();
    });
    sinceTurn.start();
    turn.start();
    run();
    return std::max(longest, sinceTurn.nsecsElapsed() / 1e6);
}

void fillStore(MeasurementData &store, long long records)
{
    store.clear();
    LocalDateTimeFactory localTimes;
    const QDateTime start(QDate(2026, 1, 5), QTime(8, 0), Qt::LocalTime);
    const int64_t startLocal = calendar::daysFromCivil(2026, 1, 5) * 86400000LL
                               + 8 * 3600000LL;
    const double noValue = std::nan("");
    for (long long i = 0; i < records; ++i) {
        QDateTime time;
        if (!localTimes.fromLocalMSecs(startLocal + i * 500, &time))
            time = start.addMSecs(i * 500);
        const double phase = double(i % 7200) / 7200 * 6.2832;
        const float T = float(20 + 15 * std::sin(phase));
        const float rho = float(870 - 0.7 * T);
        const float nu = float(12.5 * std::exp(-0.03 * (T - 20)));
        store.append(time, uint32_t(i + 1), uint16_t(i % 97 == 0 ? 0x0011 : 0), T, rho, nu,
                     double(float(nu * rho / 1000)), i % 2 ? noValue : double(float(nu * 1.02)));
    }
}

// Reads the file in blocks of 1 MiB and finds every line end and field separator, as the least
// a reader of the file has to do.
long long splitFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    std::vector<char> block(1 << 20);
    long long fields = 0;
    size_t kept = 0;
    for (;;) {
        const qint64 n = file.read(block.data() + kept, qint64(block.size() - kept));
        if (n <= 0)
            break;
        const char *p = block.data();
        const char *end = p + kept + size_t(n);
        while (const char *lineEnd = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)))) {
            for (const char *field = p; field; ++fields) {
                field = static_cast<const char *>(std::memchr(field, ';', size_t(lineEnd - field)));
                if (field)
                    ++field;
            }
            p = lineEnd + 1;
        }
        kept = size_t(end - p);
        std::memmove(block.data(), p, kept);
    }
    return fields;
}

// The cells WorkbookWriter writes, prepared before the clock starts.
struct PreparedRow
{
    lxw_datetime time;
    double values[6]; // frameNr, nu, eta, rho, T, nuUc
    char state[8];
};

std::vector<PreparedRow> prepareRows(const MeasurementData &store)
{
    std::vector<PreparedRow> rows(size_t(store.timestamps.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        const int k = int(i);
        const QDate date = store.timestamps.at(k).date();
        const QTime time = store.timestamps.at(k).time();
        rows[i].time = {date.year(), date.month(), date.day(), time.hour(), time.minute(),
                        time.second() + time.msec() / 1000.0};
        const double values[6] = {double(store.frameNr.at(k)), store.nu.at(k), store.eta.at(k),
                                  store.rho.at(k), store.T.at(k), store.nuUc.at(k)};
        std::copy(values, values + 6, rows[i].values);
        std::snprintf(rows[i].state, sizeof rows[i].state, "0x%04x", unsigned(store.systemState.at(k)));
    }
    return rows;
}

bool bareWorkbook(const QString &fileName, const std::vector<PreparedRow> &rows)
{
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    lxw_workbook *workbook = workbook_new_opt(QFile::encodeName(fileName).constData(), &options);
    lxw_format *bold = workbook_add_format(workbook);
    format_set_bold(bold);
    lxw_format *date = workbook_add_format(workbook);
    format_set_num_format(date, "YYYY-MM-DD hh:mm:ss.000");
    const char *titles[8] = {"date/time", "measurementNo. ", "kin. viscosity (cSt)",
                             "dyn. viscosity (mPas)", "density (kg/m\u00b3)", "temperature (\u00b0C)",
                             "statusCode", "kin. viscosity mapped (cSt)"};
    // Sheets of 1 048 572 records below four title rows, as the export fills them.
    constexpr size_t perSheet = 1048576 - 4;
    std::vector<lxw_worksheet *> sheets;
    lxw_worksheet *sheet = nullptr;
    static const lxw_col_t valueColumns[6] = {1, 2, 3, 4, 5, 7};
    for (size_t i = 0; i < rows.size() || sheets.empty(); ++i) {
        if (i % perSheet == 0) {
            sheet = workbook_add_worksheet(workbook, nullptr);
            sheets.push_back(sheet);
            worksheet_write_string(sheet, 0, 0, "TAVO-Rarivazi Data Export File", nullptr);
            worksheet_write_string(sheet, 1, 0, "Brenquist, 2024", nullptr);
            for (lxw_col_t column = 0; column < 8; ++column)
                worksheet_write_string(sheet, 3, column, titles[column], bold);
        }
        if (i >= rows.size())
            break;
        const lxw_row_t row = lxw_row_t(4 + i % perSheet);
        lxw_datetime time = rows[i].time;
        worksheet_write_datetime(sheet, row, 0, &time, date);
        for (int v = 0; v < 6; ++v) {
            if (!std::isnan(rows[i].values[v]))
                worksheet_write_number(sheet, row, valueColumns[v], rows[i].values[v], nullptr);
        }
        worksheet_write_string(sheet, row, 6, rows[i].state, nullptr);
    }
    for (lxw_worksheet *each : sheets) {
        for (lxw_col_t column = 0; column < 8; ++column)
            worksheet_set_column(each, column, column, 20, nullptr);
    }
    return workbook_close(workbook) == LXW_NO_ERROR;
}

struct Pair
{
    Timing floor = {1e300, 1e300};
    Timing ours = {1e300, 1e300};
};

void report(const char *name, int round, const Timing &floor, const Timing &ours, Pair &best)
{
    std::printf("%-12s round %d: floor %8.1f ms (cpu %8.1f) | ours %8.1f ms (cpu %8.1f) | "
                "ratio %5.2f (cpu %5.2f)\n",
                name, round, floor.wall, floor.cpu, ours.wall, ours.cpu, ours.wall / floor.wall,
                ours.cpu / floor.cpu);
    std::fflush(stdout);
    best.floor = {std::min(best.floor.wall, floor.wall), std::min(best.floor.cpu, floor.cpu)};
    best.ours = {std::min(best.ours.wall, ours.wall), std::min(best.ours.cpu, ours.cpu)};
}

void summary(const char *name, int rounds, const Pair &best, const char *target)
{
    std::printf("best of %d: %-11s floor %8.1f ms, ours %8.1f ms, ratio %5.2f | cpu: floor %8.1f "
                "ms, ours %8.1f ms, ratio %5.2f (target %s)\n",
                rounds, name, best.floor.wall, best.ours.wall, best.ours.wall / best.floor.wall,
                best.floor.cpu, best.ours.cpu, best.ours.cpu / best.floor.cpu, target);
}

void silence(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char *argv[])
{
    // As the application does; TAVO_BENCH_TZ_UNPINNED=1 measures the import without it.
    if (!qEnvironmentVariableIsSet("TAVO_BENCH_TZ_UNPINNED"))
        pinLocalTimeZone();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qInstallMessageHandler(silence);
    const FileOptions fileOptions{QStringLiteral("TAVO-Rarivazi"), QStringLiteral("Brenquist")};
    // The exports run as the window runs them, through its progress dialog.
    useExportProgressDialogs();

    const long long records = argc > 1 ? std::max(1LL, std::atoll(argv[1])) : 1000000LL;
    const QString part = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const auto runs = [&part](const char *name) { return part.isEmpty() || part == QLatin1String(name); };
    QTemporaryDir directory;
    const QString csv = directory.filePath(QStringLiteral("records.csv"));
    const QString floorCsv = directory.filePath(QStringLiteral("floor.csv"));
    const QString xlsx = directory.filePath(QStringLiteral("records.xlsx"));
    const QString floorXlsx = directory.filePath(QStringLiteral("floor.xlsx"));

    std::printf("records: %lld, TZ=%s, files in %s\n", records,
                std::getenv("TZ") ? std::getenv("TZ") : "(unset)", qPrintable(directory.path()));
    MeasurementData &store = *measurementData;
    fillStore(store, records);

    // The exported bytes, for the floor of the export and as the file of both import figures.
    if (!CsvWriter(store, fileOptions).write(csv))
        return 1;
    QByteArray bytes;
    {
        QFile file(csv);
        file.open(QIODevice::ReadOnly);
        bytes = file.readAll();
    }
    std::printf("CSV file: %.1f MB\n", bytes.size() / 1e6);

    Pair csvExport, csvImport, xlsxExport;
    MeasurementData imported;
    for (int round = 1; round <= csvRounds && runs("csv"); ++round) {
        QFile::remove(floorCsv);
        const Timing floor = msecsOf([&] {
            QFile file(floorCsv);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
            for (int at = 0; at < bytes.size(); at += 1 << 20)
                file.write(bytes.constData() + at, std::min(1 << 20, bytes.size() - at));
        });
        QFile::remove(csv);
        const Timing ours = msecsOf([&] { CsvWriter(store, fileOptions).write(csv); });
        report("CSV export", round, floor, ours, csvExport);
    }
    for (int round = 1; round <= csvRounds && runs("csv"); ++round) {
        long long fields = 0;
        const Timing floor = msecsOf([&] { fields = splitFile(csv); });
        const Timing ours = msecsOf([&] { CsvReader(imported).read(csv); });
        report("CSV import", round, floor, ours, csvImport);
        if (imported.timestamps.size() != store.timestamps.size() || fields < records * 8)
            std::fprintf(stderr, "import read %d records, %lld fields\n",
                         imported.timestamps.size(), fields);
    }
    imported.clear();

    // The same file through pandas.read_csv with its dates parsed (Debian's python3-pandas), the
    // way a lab would read it in a script: the best of three, inside one Python process.
    if (runs("pandas")) {
        const Timing ours = msecsOf([&] { CsvReader(imported).read(csv); });
        imported.clear();
        QProcess python;
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import sys, time
import pandas
best = None
for _ in range(3):
    start = time.perf_counter()
    frame = pandas.read_csv(sys.argv[1], sep=';', comment='#', header=0)
    frame.iloc[:, 0] = pandas.to_datetime(frame.iloc[:, 0], format='%Y-%m-%dT%H:%M:%S.%f')
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print('%d %.1f' % (len(frame), best * 1000))
)"), csv});
        python.waitForFinished(-1);
        const QList<QByteArray> answer = python.readAllStandardOutput().trimmed().split(' ');
        if (python.exitCode() != 0 || answer.size() != 2) {
            std::printf("pandas: not available (%s)\n", python.readAllStandardError().trimmed().constData());
        } else {
            std::printf("CSV import of the same file: ours %.1f ms, pandas.read_csv with dates %.1f ms "
                        "(%s rows), ours %.2f x pandas\n",
                        ours.wall, answer[1].toDouble(), answer[0].constData(),
                        ours.wall / answer[1].toDouble());
        }
    }

    const std::vector<PreparedRow> rows = runs("xlsx") ? prepareRows(store) : std::vector<PreparedRow>();
    for (int round = 1; round <= xlsxRounds && runs("xlsx"); ++round) {
        const Timing floor = msecsOf([&] { bareWorkbook(floorXlsx, rows); });
        double waitMs = 0;
        const Timing ours = msecsOf(
            [&] { waitMs = longestWaitMs([&] { WorkbookWriter(store, fileOptions).write(xlsx); }); });
        report("XLSX export", round, floor, ours, xlsxExport);
        std::printf("XLSX export  round %d: longest wait of the event loop %.0f ms\n", round, waitMs);
    }
    if (runs("xlsx"))
        std::printf("xlsx files: floor %.1f MB, ours %.1f MB\n", QFileInfo(floorXlsx).size() / 1e6,
                    QFileInfo(xlsx).size() / 1e6);

    if (runs("csv")) {
        summary("CSV export", csvRounds, csvExport, "5");
        summary("CSV import", csvRounds, csvImport, "5");
    }
    if (runs("xlsx"))
        summary("XLSX export", xlsxRounds, xlsxExport, "1.5");
    std::fflush(stdout);

    // Ten times the records through the whole export, progress dialog shown after its second.
    if (!runs("large"))
        return 0;
    const long long many = records * 10;
    fillStore(store, many);
    QFile::remove(csv);
    const Timing manyMs = msecsOf([&] { CsvWriter(store, fileOptions).write(csv); });
    std::printf("CSV export of %lld records with the progress dialog: %.2f s (cpu %.2f s), %.1f MB\n",
                many, manyMs.wall / 1000, manyMs.cpu / 1000, QFileInfo(csv).size() / 1e6);
    return 0;
}
