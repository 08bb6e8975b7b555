#pragma once

#include "data/measurementrecord.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

// The measurement workbook: a worksheet with the application's and the company's name in A1 and
// A2, bold column titles in row 4 and one row per record from row 5, columns fitted to their
// contents. Records beyond the rows of one worksheet (a week at two records a second) go on on
// further worksheets, "Sheet2" and on, each with the same title rows; below that the workbook
// has the one worksheet. Written with libxlsxwriter in its constant-memory mode, which sends each finished row
// to a temporary file instead of keeping a million rows of cells in memory; rows must therefore
// be written in order.
//
// The workbook is written under a temporary name beside the target and renamed over it only once
// complete, so a failed or cancelled export leaves an existing file as it was.
class XlsxExport
{
public:
    // A worksheet has 1,048,576 rows; the first four hold the titles.
    static constexpr int recordsPerSheet = 1048576 - 4;

    explicit XlsxExport(const QString &fileName);
    // Discards a workbook that was not saved.
    ~XlsxExport();
    XlsxExport(const XlsxExport &) = delete;
    XlsxExport &operator=(const XlsxExport &) = delete;

    // Creates the temporary file and the workbook, and writes rows 1 to 4.
    bool begin(const QString &applicationName, const QString &companyName);
    // Writes record index (0 for the first) to row 5 + index, or, from recordsPerSheet on, to the
    // rows of the next worksheet. Records must come in order. NaN values leave their cell empty;
    // infinite ones, which a worksheet cannot hold as numbers, are written as the text inf or -inf.
    bool writeRecord(int index, const MeasurementRecord &record);
    // Fits the column widths, writes the workbook and puts it in place of the target file.
    bool save();
    // Frees the workbook without writing it and removes the temporary file.
    void discard();

    // Why the last operation failed.
    QString errorString() const { return error; }

    // Characters Excel's General format takes to show value: up to 11, as many digits as fit.
    static int generalNumberWidth(double value);

private:
    bool addWorksheet();
    bool succeeded(int result);
    void keepFirstError(int result);
    void writeNumber(uint32_t row, uint16_t column, double value);
    void noteWidth(int column, int characters);

    QString fileName;
    QString temporaryName;
    lxw_workbook *workbook = nullptr;
    lxw_worksheet *worksheet = nullptr; // the one written now
    std::vector<lxw_worksheet *> worksheets;
    QByteArray titles[2]; // A1 and A2 of every sheet
    lxw_format *headerFormat = nullptr;
    lxw_format *dateFormat = nullptr;
    // Longest text shown in each of the columns A to H, in characters.
    int widest[8] = {};
    // The first error of a series of cell writes.
    int writeResult = 0;
    QString error;
};
