#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

// The measurement workbook: one worksheet with the application's and the company's name in A1 and
// A2, bold column titles in row 4 and one row per record from row 5, columns fitted to their
// contents. Written with libxlsxwriter in its constant-memory mode, which sends each finished row
// to a temporary file instead of keeping a million rows of cells in memory; rows must therefore
// be written in order.
//
// The workbook is written under a temporary name beside the target and renamed over it only once
// complete, so a failed or cancelled export leaves an existing file as it was.
class XlsxExport
{
public:
    // A worksheet has 1,048,576 rows; the first four hold the titles.
    static constexpr int maxRecords = 1048576 - 4;

    explicit XlsxExport(const QString &fileName);
    // Discards a workbook that was not saved.
    ~XlsxExport();
    XlsxExport(const XlsxExport &) = delete;
    XlsxExport &operator=(const XlsxExport &) = delete;

    // Creates the temporary file and the workbook, and writes rows 1 to 4.
    bool begin(const QString &applicationName, const QString &companyName);
    // Writes record index (0 for the first) to row 5 + index. NaN values leave their cell empty;
    // infinite ones, which a worksheet cannot hold as numbers, are written as the text inf or -inf.
    bool writeRecord(int index, const QDateTime &timestamp, uint32_t frameNr, uint16_t systemState,
                     double T, double rho, double nu, double eta, double nuUc);
    // Fits the column widths, writes the workbook and puts it in place of the target file.
    bool save();
    // Frees the workbook without writing it and removes the temporary file.
    void discard();

    // Why the last operation failed.
    QString errorString() const { return error; }

    // Characters Excel's General format takes to show value: up to 11, as many digits as fit.
    static int generalNumberWidth(double value);

private:
    bool succeeded(int result);
    void keepFirstError(int result);
    void writeNumber(uint32_t row, uint16_t column, double value);
    void noteWidth(int column, int characters);

    QString fileName;
    QString temporaryName;
    lxw_workbook *workbook = nullptr;
    lxw_worksheet *worksheet = nullptr;
    lxw_format *headerFormat = nullptr;
    lxw_format *dateFormat = nullptr;
    // Longest text shown in each of the columns A to H, in characters.
    int widest[8] = {};
    // The first error of a series of cell writes.
    int writeResult = 0;
    QString error;
};
