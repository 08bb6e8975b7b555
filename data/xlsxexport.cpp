#include "data/xlsxexport.h"

#include "data/exporttarget.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include <QDir>
#include <windows.h>
#endif

namespace {

constexpr lxw_row_t firstDataRow = 4; // row 5, counted from 0

// "2024-03-05 14:07:09.125", as the date format shows every time.
constexpr int shownDateTimeLength = 23;
// Excel's General format never shows a number in more than 11 characters.
constexpr int maxGeneralNumberWidth = 11;

const char *const columnTitles[8] = {
    "date/time",
    "measurementNo. ",
    "kin. viscosity (cSt)",
    "dyn. viscosity (mPas)",
    "density (kg/m\u00b3)",
    "temperature (\u00b0C)",
    "statusCode",
    "kin. viscosity mapped (cSt)",
};

// Puts source in place of target, replacing it in one step where the system can.
bool replaceFile(const QString &source, const QString &target, QString *error)
{
#ifdef Q_OS_WIN
    // Fails while another program holds the target open, as Excel does with its files.
    if (MoveFileExW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(source).utf16()),
                    reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(target).utf16()),
                    MOVEFILE_REPLACE_EXISTING))
        return true;
    *error = qt_error_string(int(GetLastError()));
    return false;
#else
    if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    *error = qt_error_string(errno);
    return false;
#endif
}

} // namespace

XlsxExport::XlsxExport(const QString &fileName)
    : fileName(fileName)
{
}

XlsxExport::~XlsxExport()
{
    discard();
}

bool XlsxExport::succeeded(int result)
{
    if (result == LXW_NO_ERROR)
        return true;
    error = QString::fromUtf8(lxw_strerror(lxw_error(result)));
    return false;
}

bool XlsxExport::begin(const QString &applicationName, const QString &companyName)
{
    // A name given by a symbolic link is written where the link points, and the link stays.
    const QFileInfo link(fileName);
    if (link.isSymLink())
        fileName = link.symLinkTarget();
    error = exportTargetProblem(fileName);
    if (!error.isEmpty())
        return false;

    // A name of our own beside the target: the rename at the end then stays on one file system.
    // Created here, with the permissions a new file gets, so that a folder we cannot write to
    // shows before any record is written.
    const QFileInfo target(fileName);
    for (int attempt = 0; attempt < 16 && temporaryName.isEmpty(); ++attempt) {
        const QString name = target.absolutePath() + QLatin1String("/.") + target.fileName()
                             + QLatin1Char('.')
                             + QString::number(QRandomGenerator::global()->generate(), 36)
                             + QLatin1String(".tmp");
        QFile file(name);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            temporaryName = name;
        else if (!file.exists()) {
            error = file.errorString();
            return false;
        }
    }
    if (temporaryName.isEmpty()) {
        error = QStringLiteral("no free temporary file name");
        return false;
    }

    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    workbook = workbook_new_opt(QFile::encodeName(temporaryName).constData(), &options);
    if (!workbook) {
        error = QStringLiteral("cannot create the workbook");
        return false;
    }
    headerFormat = workbook_add_format(workbook);
    format_set_bold(headerFormat);
    dateFormat = workbook_add_format(workbook);
    format_set_num_format(dateFormat, "YYYY-MM-DD hh:mm:ss.000");
    titles[0] = (applicationName + QLatin1String(" Data Export File")).toUtf8();
    titles[1] = (companyName + QLatin1String(", 2024")).toUtf8();
    return addWorksheet();
}

bool XlsxExport::addWorksheet()
{
    // Named by the library as Excel names new sheets: "Sheet1", "Sheet2", ...
    worksheet = workbook_add_worksheet(workbook, nullptr);
    if (!worksheet) {
        error = QStringLiteral("cannot add a worksheet");
        return false;
    }
    worksheets.push_back(worksheet);
    for (int row = 0; row < 2; ++row) {
        if (!succeeded(worksheet_write_string(worksheet, lxw_row_t(row), 0,
                                              titles[row].constData(), nullptr)))
            return false;
        noteWidth(0, QString::fromUtf8(titles[row]).size());
    }
    for (int column = 0; column < 8; ++column) {
        if (!succeeded(worksheet_write_string(worksheet, 3, lxw_col_t(column), columnTitles[column],
                                              headerFormat)))
            return false;
        noteWidth(column, QString::fromUtf8(columnTitles[column]).size());
    }
    return true;
}

void XlsxExport::keepFirstError(int result)
{
    if (writeResult == LXW_NO_ERROR)
        writeResult = result;
}

void XlsxExport::noteWidth(int column, int characters)
{
    widest[column] = std::max(widest[column], characters);
}

int XlsxExport::generalNumberWidth(double value)
{
    // Ten significant digits, trailing zeros dropped: "874.5599976", "1234", "0.1".
    return std::min(int(QByteArray::number(value, 'g', 10).size()), maxGeneralNumberWidth);
}

void XlsxExport::writeNumber(uint32_t row, uint16_t column, double value)
{
    if (std::isnan(value))
        return;
    if (std::isinf(value)) {
        const char *text = value > 0 ? "inf" : "-inf";
        keepFirstError(worksheet_write_string(worksheet, row, column, text, nullptr));
        noteWidth(column, int(std::strlen(text)));
        return;
    }
    keepFirstError(worksheet_write_number(worksheet, row, column, value, nullptr));
    // Only while a number could still widen the column: the titles are wider than any number in
    // every column but A, so this is hardly ever computed.
    if (widest[column] < maxGeneralNumberWidth)
        noteWidth(column, generalNumberWidth(value));
}

bool XlsxExport::writeRecord(int index, const MeasurementRecord &record)
{
    const QDateTime &timestamp = record.timestamp;
    // Records beyond a sheet's rows go on on the next sheet, under its own titles. The rows of
    // each sheet are written in order, as the constant-memory mode needs.
    const int sheet = index / recordsPerSheet;
    while (int(worksheets.size()) <= sheet) {
        if (!addWorksheet())
            return false;
    }
    worksheet = worksheets[size_t(sheet)];
    const lxw_row_t row = firstDataRow + lxw_row_t(index % recordsPerSheet);
    writeResult = LXW_NO_ERROR;

    int year, month, day;
    timestamp.date().getDate(&year, &month, &day);
    const QTime time = timestamp.time();
    if (year >= 1900 && year <= 9999) {
        // Excel keeps a date-time as days since 1899-12-30 in a number; the library converts.
        lxw_datetime dateTime = {year, month, day, time.hour(), time.minute(),
                                 time.second() + time.msec() / 1000.0};
        writeResult = worksheet_write_datetime(worksheet, row, 0, &dateTime, dateFormat);
        noteWidth(0, shownDateTimeLength);
    } else {
        // Excel has no date before 1900; the time is kept as text rather than shown as ####.
        const QByteArray text = timestamp.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
        writeResult = worksheet_write_string(worksheet, row, 0, text.constData(), nullptr);
        noteWidth(0, text.size());
    }
    writeNumber(row, 1, record.frameNr);
    writeNumber(row, 2, record.nu);
    writeNumber(row, 3, record.eta);
    writeNumber(row, 4, record.rho);
    writeNumber(row, 5, record.T);
    char state[8];
    std::snprintf(state, sizeof state, "0x%04x", unsigned(record.systemState));
    keepFirstError(worksheet_write_string(worksheet, row, 6, state, nullptr));
    noteWidth(6, 6);
    writeNumber(row, 7, record.nuUc);
    return succeeded(writeResult);
}

bool XlsxExport::save()
{
    if (!workbook) {
        error = QStringLiteral("no workbook");
        return false;
    }
    // libxlsxwriter does not measure cells; a column unit is the width of one digit, and one more
    // leaves a margin like Excel's own fitting.
    // The same widths on every sheet, fitted to the widest content of all.
    for (lxw_worksheet *sheet : worksheets) {
        for (int column = 0; column < 8; ++column) {
            worksheet_set_column(sheet, lxw_col_t(column), lxw_col_t(column), widest[column] + 1,
                                 nullptr);
        }
    }
    const lxw_error closed = workbook_close(workbook);
    workbook = nullptr;
    worksheet = nullptr;
    worksheets.clear();
    if (!succeeded(closed)) {
        discard();
        return false;
    }
    // Replacing a file keeps who may read it.
    if (QFile::exists(fileName))
        QFile::setPermissions(temporaryName, QFile::permissions(fileName));
    if (!replaceFile(temporaryName, fileName, &error)) {
        discard();
        return false;
    }
    temporaryName.clear();
    return true;
}

void XlsxExport::discard()
{
    if (workbook) {
        // The library writes nothing before workbook_close() and has no call to drop a workbook
        // but the one workbook_close() ends with, which leaves the worksheet's temporary row file
        // open. Close that first.
        for (lxw_worksheet *sheet : worksheets) {
            if (sheet->optimize_tmpfile) {
                std::fclose(sheet->optimize_tmpfile);
                sheet->optimize_tmpfile = nullptr;
            }
        }
        lxw_workbook_free(workbook);
        workbook = nullptr;
        worksheet = nullptr;
        worksheets.clear();
    }
    if (!temporaryName.isEmpty()) {
        QFile::remove(temporaryName);
        temporaryName.clear();
    }
}
