// The store's files: the CSV export line by line, reading it back, every import failure with its
// line number, the xlsx workbook read back from its zip container, and what an export does while
// the event loop runs under it (records appended, the store cleared, Cancel).

#include "base/exportprogressdialog.h"
#include "data/csvreader.h"
#include "data/csvwriter.h"
#include "data/measurementdata.h"
#include "data/workbookwriter.h"

#include "tests/support/localzone.h"
#include "tests/support/storesummaries.h"

#include <QtTest>
#include <QtWidgets>

#include <zlib.h>

#include <cmath>
#include <ctime>
#include <functional>

#include <sys/stat.h>

namespace {

// The texts of the files' headers.
const FileOptions fileOptions{QStringLiteral("TAVO-Rarivazi"), QStringLiteral("Brenquist")};
const double noValue = std::nan("");
// Local wall-clock time with milliseconds; most records are derived from it in steps of 500 ms, so
// record n of fillNumbered lies at example plus 500·n ms.
const QDateTime example(QDate(2024, 3, 5), QTime(14, 7, 9, 125), Qt::LocalTime);

// The CSV column titles in file order: date, frame number, nu, eta, rho, T, state, nuUc. This is
// neither the order of the Record fields nor that of append's arguments, so an expected line must
// be read against these titles.
const QByteArray csvTitles =
    "date/time (yyyy-MM-ddTHH:mm:ss.zzz);measurementNo.;kin. viscosity (cSt);"
    "dyn. viscosity (mPas);density (kg/m^3);temperature (deg C);statusCode;"
    "kin. viscosity mapped (cSt)";
// Four comment lines built from fileOptions, then the titles. An export of no record is exactly
// this text, so several cases compare a whole file against it.
const QByteArray csvHeader = "#\n# TAVO-Rarivazi Data Export File\n# Brenquist, 2024\n#\n"
                             + csvTitles + "\n";

// One record, its fields after the timestamp in the order MeasurementData::append takes them:
// frame number, state, then T, rho, nu, eta and nuUc.
struct Record
{
    QDateTime timestamp;
    uint32_t frameNr;
    uint16_t systemState;
    double T, rho, nu, eta, nuUc;
};

// Appends each record in list order; append returning false fails the running test through
// QVERIFY.
void fill(MeasurementData &store, const QVector<Record> &records)
{
    for (const Record &r : records)
        QVERIFY(store.append(r.timestamp, r.frameNr, r.systemState, r.T, r.rho, r.nu, r.eta, r.nuUc));
}

// Records 500 ms apart with values derived from their number.
void fillNumbered(MeasurementData &store, int count, int firstNumber = 0)
{
    // Example: i = 3 gives time example+1500 ms, frame and state 3, T 0.75, rho 803, nu 1.5, eta
    // 1.2 and nuUc NaN. firstNumber lets a later call continue the sequence with later times, as
    // the cases that append from the event loop do with 600, 1000 and 20000.
    for (int i = firstNumber; i < firstNumber + count; ++i)
        QVERIFY(store.append(example.addMSecs(500 * i), uint32_t(i), uint16_t(i), i * 0.25,
                             800 + i, i * 0.5, i * 0.4, noValue));
}

QByteArray fileContents(const QString &fileName)
{
    QFile file(fileName);
    // A file that cannot be opened reads as an empty array, so a missing file compares equal to an
    // empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &fileName, const QByteArray &contents)
{
    QFile file(fileName);
    // WriteOnly truncates an existing file, so the new contents replace it entirely; the size
    // check catches a short write.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(contents), qint64(contents.size()));
}

bool sameValue(double a, double b)
{
    // Plain == is false for two NaNs, so matching missing values are checked separately; -0.0 and
    // 0.0 still compare equal.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The progress dialog of the export that runs now; null when there is none.
QProgressDialog *exportDialog()
{
    // The last progress dialog found among the top-level widgets is returned. The callers'
    // QVERIFY(progress) catches the case where none is open.
    QProgressDialog *progress = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QProgressDialog *>(widget))
            progress = dialog;
    }
    return progress;
}

// Runs action once the export has started, from the event loop the export lets run.
void whileExporting(std::function<void(QProgressDialog *)> action)
{
    // A zero timeout fires only when control next reaches the event loop, which in these tests
    // first happens inside the export's write call. action is captured by value, as the argument
    // is gone when the timer fires.
    QTimer::singleShot(0, [action]() { action(exportDialog()); });
}

// The names of the files in a directory, hidden ones included.
QStringList strayFiles(const QString &directory)
{
    // Hidden and system entries are listed too, so a temporary file an export left behind, even
    // one named with a leading dot, shows as a difference between two listings.
    return QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// One member of a zip file, inflated with zlib a piece at a time and handed to take: an xlsx
// workbook is a zip of XML files, and a worksheet of a million rows inflates to some 250 MB.
bool readZipMember(const QString &zipName, const QByteArray &memberName,
                   const std::function<void(const QByteArray &)> &take)
{
    // The whole zip is loaded at once; its header fields are read by byte offset with the
    // little-endian helpers below, as zip stores all its numbers.
    const QByteArray zip = fileContents(zipName);
    const auto u16 = [&](int at) { return int(uchar(zip[at]) | uchar(zip[at + 1]) << 8); };
    const auto u32 = [&](int at) { return int(uint(u16(at)) | uint(u16(at + 2)) << 16); };
    // The end-of-central-directory record is searched from the back, since a comment may follow
    // it. Its field at offset 10 is the total entry count and its field at 16 is the central
    // directory's offset.
    const int directoryEnd = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (directoryEnd < 0)
        return false;
    int entry = u32(directoryEnd + 16);
    for (int i = 0; i < u16(directoryEnd + 10); ++i) {
        // Central directory entry layout: compression method at 10, compressed size at 20, name
        // length at 28, extra and comment lengths at 30 and 32, local header offset at 42, and the
        // name from 46.
        const int nameLength = u16(entry + 28);
        if (zip.mid(entry + 46, nameLength) == memberName) {
            // The local header carries its own name and extra lengths at 26 and 28, which may
            // differ from the central ones. The data therefore starts 30 bytes plus both of these
            // after the local header.
            const int local = u32(entry + 42);
            const QByteArray stored = zip.mid(local + 30 + u16(local + 26) + u16(local + 28),
                                              u32(entry + 20));
            // Method 0 means stored: the bytes are handed over unchanged, in one piece.
            if (u16(entry + 10) == 0) {
                take(stored);
                return true;
            }
            z_stream stream = {};
            // Negative window bits select raw deflate with no zlib header or checksum, the form
            // zip members are stored in.
            inflateInit2(&stream, -MAX_WBITS);
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.constData()));
            stream.avail_in = uInt(stored.size());
            // A 1 MiB output buffer reused on each round. Only its filled part is handed to take,
            // so memory stays bounded whatever size the member inflates to.
            QByteArray piece(1 << 20, '\0');
            int result = Z_OK;
            // Z_OK means more output may follow and Z_STREAM_END ends the member. Any other code,
            // such as a data error, also ends the loop and makes the result false.
            while (result == Z_OK) {
                stream.next_out = reinterpret_cast<Bytef *>(piece.data());
                stream.avail_out = uInt(piece.size());
                result = inflate(&stream, Z_NO_FLUSH);
                if (result == Z_OK || result == Z_STREAM_END)
                    take(piece.left(piece.size() - int(stream.avail_out)));
            }
            inflateEnd(&stream);
            return result == Z_STREAM_END;
        }
        // Moves to the next entry: 46 fixed bytes plus the name, extra and comment lengths.
        entry += 46 + nameLength + u16(entry + 30) + u16(entry + 32);
    }
    // The member is not listed in the central directory.
    return false;
}

QByteArray zipMember(const QString &zipName, const QByteArray &memberName)
{
    QByteArray whole;
    // Pieces are joined into one array. On failure the result is empty, which readWorkbook passes
    // on to its XML readers as an empty document.
    if (!readZipMember(zipName, memberName, [&whole](const QByteArray &piece) { whole += piece; }))
        return QByteArray();
    return whole;
}

struct Cell
{
    // Cell holds what one c element of a worksheet gives, after shared strings are resolved.
    QString type;  // the t attribute: empty for a number, "s" or "inlineStr" for text
    int style = 0; // index into the cell formats
    QString value; // the number as written, or the text
};

struct Workbook
{
    // cellFormatCodes and cellFormatBold are parallel lists, indexed by a cell's style, with one
    // entry per xf of cellXfs.
    QMap<QString, Cell> cells; // by reference, "A1"
    QMap<int, double> widths;  // by column number from 1
    QStringList cellFormatCodes;
    QList<bool> cellFormatBold;
    bool valid = false;

    bool isText(const QString &reference) const
    {
        // A missing reference yields a default Cell with an empty type, so isText is false for it.
        const QString type = cells.value(reference).type;
        return type == QLatin1String("s") || type == QLatin1String("inlineStr");
    }
    bool isNumber(const QString &reference) const
    {
        // contains is needed, as a missing reference also has an empty type and would otherwise
        // count as a number.
        return cells.contains(reference) && cells.value(reference).type.isEmpty();
    }
    QString formatCode(const QString &reference) const
    {
        // QList::value returns a default for an index out of range, so an unknown style gives an
        // empty code, and false in bold.
        return cellFormatCodes.value(cells.value(reference).style);
    }
    bool bold(const QString &reference) const
    {
        return cellFormatBold.value(cells.value(reference).style);
    }
    QStringList rowReferences(int row) const
    {
        QStringList references;
        for (auto it = cells.begin(); it != cells.end(); ++it) {
            // The row is taken from the second character on, which holds for references with one
            // column letter, A to H in these workbooks. Keys come in QMap order, so A4 comes
            // before B4.
            if (it.key().mid(1).toInt() == row)
                references.append(it.key());
        }
        return references;
    }
};

Workbook readWorkbook(const QString &fileName)
{
    Workbook workbook;
    QStringList shared;
    // The shared strings in document order; a cell with t="s" holds an index into this list.
    QXmlStreamReader strings(zipMember(fileName, "xl/sharedStrings.xml"));
    // Collects the text of each t element in order, stepping with readNext past everything else
    // until the input ends.
    while (strings.readNextStartElement() || !strings.atEnd()) {
        if (strings.isStartElement() && strings.name() == QLatin1String("t"))
            shared.append(strings.readElementText());
        else
            strings.readNext();
    }

    const QByteArray sheetXml = zipMember(fileName, "xl/worksheets/sheet1.xml");
    QXmlStreamReader sheet(sheetXml);
    QString reference;
    while (!sheet.atEnd()) {
        if (!sheet.readNext() || !sheet.isStartElement())
            continue;
        const QXmlStreamAttributes attributes = sheet.attributes();
        // A c element starts a cell. Its reference is kept so that the v or inline t element
        // inside it is stored in the same cell.
        if (sheet.name() == QLatin1String("c")) {
            reference = attributes.value(QLatin1String("r")).toString();
            Cell &cell = workbook.cells[reference];
            cell.type = attributes.value(QLatin1String("t")).toString();
            cell.style = attributes.value(QLatin1String("s")).toInt();
        } else if (sheet.name() == QLatin1String("v") || sheet.name() == QLatin1String("t")) {
            Cell &cell = workbook.cells[reference];
            // For t="s" the value read is an index: v "3" is replaced by shared[3].
            cell.value = sheet.readElementText();
            if (cell.type == QLatin1String("s"))
                cell.value = shared.value(cell.value.toInt());
        } else if (sheet.name() == QLatin1String("col")) {
            // A col element sets one width for each column from min to max. For example, min 1,
            // max 2 and width 20 set both widths[1] and widths[2] to 20.
            for (int column = attributes.value(QLatin1String("min")).toInt();
                 column <= attributes.value(QLatin1String("max")).toInt(); ++column)
                workbook.widths[column] = attributes.value(QLatin1String("width")).toDouble();
        }
    }

    QXmlStreamReader styles(zipMember(fileName, "xl/styles.xml"));
    QMap<int, QString> numberFormats;
    QList<bool> boldFonts;
    // Tracks the list the current element belongs to. xf elements occur in both cellStyleXfs and
    // cellXfs, and a cell's s attribute counts only in cellXfs; font and b belong to fonts.
    QString section;
    while (!styles.atEnd()) {
        styles.readNext();
        if (!styles.isStartElement())
            continue;
        const QXmlStreamAttributes attributes = styles.attributes();
        const QStringRef name = styles.name();
        if (name == QLatin1String("fonts") || name == QLatin1String("cellXfs")
            || name == QLatin1String("cellStyleXfs"))
            section = name.toString();
        else if (name == QLatin1String("numFmt"))
            numberFormats[attributes.value(QLatin1String("numFmtId")).toInt()] =
                attributes.value(QLatin1String("formatCode")).toString();
        else if (name == QLatin1String("font") && section == QLatin1String("fonts"))
            boldFonts.append(false);
        else if (name == QLatin1String("b") && section == QLatin1String("fonts"))
            boldFonts.last() = true;
        else if (name == QLatin1String("xf") && section == QLatin1String("cellXfs")) {
            // Built-in number formats have no numFmt element, so their code reads as empty. That
            // is how the workbook test tells a plain number from the date column's custom format.
            workbook.cellFormatCodes.append(
                numberFormats.value(attributes.value(QLatin1String("numFmtId")).toInt()));
            workbook.cellFormatBold.append(
                boldFonts.value(attributes.value(QLatin1String("fontId")).toInt()));
        }
    }
    // valid needs a found worksheet and both XML readers free of errors. A missing styles member
    // reads as empty XML.
    workbook.valid = !sheetXml.isEmpty() && !sheet.hasError() && !styles.hasError();
    return workbook;
}

// The milliseconds since 1899-12-30 00:00 of an Excel date number, in wall-clock time.
QDateTime fromExcelDate(double days)
{
    // Rounded to whole milliseconds first, so the split into days and time of day is exact. For
    // example, 1.5 days is 129 600 000 ms: one day plus 43 200 000 ms, the day after the base day
    // at 12:00.
    const qint64 msecs = qRound64(days * 86400000.0);
    return QDateTime(QDate(1899, 12, 30).addDays(msecs / 86400000),
                     QTime::fromMSecsSinceStartOfDay(int(msecs % 86400000)), Qt::LocalTime);
}

// A worksheet too large to hold as cells: its number of rows, and its first and last rows as text.
struct SheetSummary
{
    int rows = 0;
    QByteArray head;
    QByteArray tail;
};

SheetSummary summariseSheet(const QString &fileName, const QByteArray &member)
{
    // 64 KiB of each end of the sheet are kept. That is enough for the title rows and the first
    // and last record rows that the week test reads with rowValues.
    constexpr int kept = 1 << 16;
    SheetSummary summary;
    // The last four bytes of the last piece, for a "<row " cut in two; too short to hold one.
    QByteArray carry;
    readZipMember(fileName, member, [&](const QByteArray &piece) {
        // A "<row " cut between two pieces lies whole in carry plus the new piece. carry is four
        // bytes, one short of the pattern, so no row is counted twice. For example, "<ro" ending
        // one piece and "w r=" starting the next are found once, in "<ro" + "w r=".
        summary.rows += QByteArray(carry + piece).count("<row ");
        carry = piece.right(4);
        if (summary.head.size() < kept)
            summary.head += piece.left(kept - summary.head.size());
        // Holds the last 64 KiB of everything inflated so far; only the final value is used.
        summary.tail = QByteArray(summary.tail + piece).right(kept);
    });
    return summary;
}

// The cells of one row found in a piece of a worksheet's XML, by column letter.
QMap<QString, QString> rowValues(const QByteArray &xml, int row)
{
    QMap<QString, QString> values;
    // The closing quote in the pattern keeps row 5 from matching the start of row 50.
    const QByteArray start = "<row r=\"" + QByteArray::number(row) + "\"";
    const int begin = xml.indexOf(start);
    const int end = xml.indexOf("</row>", begin);
    if (begin < 0 || end < 0)
        return values;
    // end + 6 takes in "</row>" itself, so the reader sees one whole row element even though head
    // and tail are cut at arbitrary bytes.
    QXmlStreamReader reader(xml.mid(begin, end + 6 - begin));
    QString column;
    while (!reader.atEnd()) {
        if (!reader.readNext() || !reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("c"))
            column = reader.attributes().value(QLatin1String("r")).toString().remove(QRegularExpression(QStringLiteral("[0-9]")));
        else if (reader.name() == QLatin1String("v") || reader.name() == QLatin1String("t"))
            values[column] = reader.readElementText();
    }
    return values;
}

} // namespace

class tst_MeasurementDataFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void csvLayout();
    void csvOfEmptyStore();
    void csvRoundTrip();
    void importLayouts_data();
    void importLayouts();
    void importFailures_data();
    void importFailures();
    void importDropsLinesOutOfOrder();
    void importReadsRepeatedAutumnHour();
    void importRefusesWhatIsNotAFile_data();
    void importRefusesWhatIsNotAFile();
    void importOfNoRecordFails_data();
    void importOfNoRecordFails();
    void csvExportFailures_data();
    void csvExportFailures();
    void csvExportReplacesThroughLinkKeepingPermissions();
    void exportOnFullDiskKeepsEarlierFile_data();
    void exportOnFullDiskKeepsEarlierFile();

    void progressDialog_data();
    void progressDialog();
    void exportLeavesOutRecordsAppendedMeanwhile_data();
    void exportLeavesOutRecordsAppendedMeanwhile();
    void csvExportEndsWhenStoreIsCleared();

    void workbookContents();
    void workbookOfEmptyStore();
    void workbookThroughSymbolicLink();
    void workbookNotSaved_data();
    void workbookNotSaved();
    void workbookOfAWeekGoesOnOnMoreSheets();
    void exportOfATimeRange_data();
    void exportOfATimeRange();
    void workbookCompressedWhileThePollGoesOn();

private:
    // One temporary folder serves all cases. fifo.csv, protected.csv, protected.xlsx and
    // folder.xlsx are made on first need and stay for later rows and cases.
    QTemporaryDir directory;
};

void tst_MeasurementDataFiles::initTestCase()
{
    QVERIFY(directory.isValid());
    // The window's progress dialog, which the cancel and event-loop cases work through.
    useExportProgressDialogs();
}

void tst_MeasurementDataFiles::csvLayout()
{
    MeasurementData store;
    // The third record has the same time as the second; equal timestamps must be accepted, as fill
    // checks each append.
    fill(store, {{example, 1234, 0x0011, -2.5, 874.56, 12.3456, 10.8, noValue},
                 {example.addMSecs(500), 1235, 0xa0f0, 20.004, 1000.05, 0.125, -0.001, 1.005},
                 {example.addMSecs(500), 0, 0, noValue, noValue, noValue, noValue, HUGE_VAL}});
    const QString fileName = directory.filePath(QStringLiteral("layout.csv"));
    // Ten thousand bytes, longer than the export. Any of them left after the exported lines would
    // show up as an extra line.
    writeFile(fileName, QByteArray(10000, 'x')); // replaced, not appended to

    // QTest::ignoreMessage also fails the test when the expected message is never emitted, so this
    // checks that the export is logged.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: CSV exported: ")
                                                + fileName));
    QVERIFY(CsvWriter(store, fileOptions).write(fileName));
    const QList<QByteArray> lines = fileContents(fileName).split('\n');
    // Each column is rounded as in the file: nu 12.3456 becomes 12.35 and eta 10.8 becomes 10.80
    // (two decimals), rho 874.56 becomes 874.6 (one decimal), and T -2.5 becomes -2.50. States are
    // four hex digits, NaN is "nan", infinity is "inf". The final line end leaves an empty last
    // element.
    const QList<QByteArray> expected = {
        "#",
        "# TAVO-Rarivazi Data Export File",
        "# Brenquist, 2024",
        "#",
        csvTitles,
        "2024-03-05T14:07:09.125;1234;12.35;10.80;874.6;-2.50;0x0011;nan",
        "2024-03-05T14:07:09.625;1235;0.13;-0.00;1000.0;20.00;0xa0f0;1.00",
        "2024-03-05T14:07:09.625;0;nan;nan;nan;nan;0x0000;inf",
        ""};
    QCOMPARE(lines, expected);
}

void tst_MeasurementDataFiles::csvOfEmptyStore()
{
    MeasurementData store;
    const QString fileName = directory.filePath(QStringLiteral("empty.csv"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: CSV exported: ")
                                                + fileName));
    QVERIFY(CsvWriter(store, fileOptions).write(fileName));
    // An empty store writes the header alone and still counts as success.
    QCOMPARE(fileContents(fileName), csvHeader);
}

void tst_MeasurementDataFiles::csvRoundTrip()
{
    // More records than one block of the file and one batch of the export, values with every
    // kind of rounding, summer and winter time: groups of 100 records a week apart, at noon (a
    // time in the hour that repeats in autumn would be ambiguous without the records before it).
    MeasurementData store;
    // Eight special values, put into T of every 50th record in turn: record 50·k takes specials[k
    // % 8].
    const double specials[] = {noValue, HUGE_VAL, -HUGE_VAL, -0.0, -0.004, 0.005, 99999.995, 1e20};
    // 20000 records in 200 groups of 100. Group g lies on the day 7·g after the first, its records
    // 500 ms apart from 12:00 on, so every group stays within one minute of noon.
    for (int i = 0; i < 20000; ++i) {
        const QDateTime time(QDate(2023, 1, 1).addDays(7 * (i / 100)),
                             QTime(12, 0).addMSecs(500 * (i % 100)), Qt::LocalTime);
        // The sign alternates with i: i = 3 gives -3.7037034.
        const double v = (i % 2 ? -1 : 1) * i * 1.2345678;
        fill(store, {{time, uint32_t(i * 7919), uint16_t(i * 31), i % 50 == 0 ? specials[i / 50 % 8] : v,
                      v * 3, v / 7, v + 0.005, i % 3 ? noValue : v * 1e-3}});
    }
    const QString fileName = directory.filePath(QStringLiteral("roundtrip.csv"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: CSV exported: ")
                                                + fileName));
    QVERIFY(CsvWriter(store, fileOptions).write(fileName));

    MeasurementData read;
    // Three records already in the store, which the import must replace rather than add to.
    fillNumbered(read, 3); // replaced by the import
    QVERIFY(CsvReader(read).read(fileName));
    QCOMPARE(read.timestamps.size(), store.timestamps.size());
    // The file holds T, nu, eta and nuUc with two decimals and rho with one. Values read back
    // therefore equal the stored ones rounded the same way: 1.2345678 comes back as 1.23.
    const auto rounded = [](double value, int decimals) {
        return QString::number(value, 'f', decimals).toDouble();
    };
    for (int i = 0; i < store.timestamps.size(); ++i) {
        QCOMPARE(read.timestamps.at(i), store.timestamps.at(i));
        // Imported times must be local wall-clock times, the same spec as the stored ones.
        QCOMPARE(read.timestamps.at(i).timeSpec(), Qt::LocalTime);
        QCOMPARE(read.frameNr.at(i), store.frameNr.at(i));
        QCOMPARE(read.systemState.at(i), store.systemState.at(i));
        QVERIFY(sameValue(read.T.at(i), rounded(store.T.at(i), 2)));
        QVERIFY(sameValue(read.rho.at(i), rounded(store.rho.at(i), 1)));
        QVERIFY(sameValue(read.nu.at(i), rounded(store.nu.at(i), 2)));
        QVERIFY(sameValue(read.eta.at(i), rounded(store.eta.at(i), 2)));
        QVERIFY(sameValue(read.nuUc.at(i), rounded(store.nuUc.at(i), 2)));
    }
    // The import stores its records a batch at a time; the summaries keep up.
    const QString mismatch = storeSummaryMismatch(read);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void tst_MeasurementDataFiles::importLayouts_data()
{
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("LF") << QByteArray("\n");
    QTest::newRow("CR LF") << QByteArray("\r\n");
}

void tst_MeasurementDataFiles::importLayouts()
{
    QFETCH(QByteArray, lineEnd);
    // The import must accept several layouts. Six fields have no eta and no nuUc, seven have no
    // nuUc, eight are complete, and further fields are ignored. A state may be given without "0x".
    // Comments and blank lines are skipped anywhere. The expected eta 0.8 of the first line equals
    // nu 1.00 times rho 800.0 over 1000.
    const QList<QByteArray> lines = {
        "#", "# other application's header", "", csvTitles,
        "2024-03-05T14:07:09.125;1;1.00;800.0;20.00;0x0000",
        "2024-03-05T14:07:09.625;2;1.50;1.20;801.5;-3.25;0x0201",
        "# a comment between records",
        "2024-03-05T14:07:10.125;3;12.35;10.80;874.6;-2.50;0x0011;nan",
        "2024-03-05T14:07:10.625;4;1;2;3;4;00ff;5;x;y;;z"};
    const QString fileName = directory.filePath(QStringLiteral("layouts.csv"));
    // The file starts with a UTF-8 byte order mark, which must not spoil the first line.
    writeFile(fileName, "\xef\xbb\xbf" + lines.join(lineEnd)); // no line end after the last

    MeasurementData store;
    QVERIFY(CsvReader(store).read(fileName));
    QCOMPARE(store.timestamps.size(), 4);
    QCOMPARE(store.timestamps.at(0), example);
    QCOMPARE(store.timestamps.at(3), example.addMSecs(1500));
    QCOMPARE(store.frameNr, (QVector<uint32_t>{1, 2, 3, 4}));
    // "00ff" without a prefix reads as 0x00ff.
    QCOMPARE(store.systemState, (QVector<uint16_t>{0, 0x0201, 0x0011, 0x00ff}));
    QCOMPARE(store.T, (QVector<double>{20, -3.25, -2.5, 4}));
    QCOMPARE(store.rho, (QVector<double>{800, 801.5, 874.6, 3}));
    QCOMPARE(store.nu, (QVector<double>{1, 1.5, 12.35, 1}));
    QCOMPARE(store.eta, (QVector<double>{0.8, 1.2, 10.8, 2}));
    QVERIFY(std::isnan(store.nuUc.at(0)) && std::isnan(store.nuUc.at(1))
            && std::isnan(store.nuUc.at(2)));
    QCOMPARE(store.nuUc.at(3), 5.0);
}

void tst_MeasurementDataFiles::importFailures_data()
{
    QTest::addColumn<QByteArray>("badLine");
    QTest::addColumn<QString>("failure");

    // Each follows a comment, the title and two good lines, so it is line 7.
    QTest::newRow("5 fields") << QByteArray("2024-03-05T14:07:12.000;1;1.00;800.0;20.00")
                              << "not enough columns";
    // A line of spaces is not skipped like an empty line: it is read as a record with too few
    // fields.
    QTest::newRow("empty-looking line of blanks") << QByteArray("  ") << "not enough columns";
    QTest::newRow("no milliseconds") << QByteArray("2024-03-05T14:07:12;9;1;2;3;4;0x0000;5")
                                     << "could not read date/time";
    QTest::newRow("no such day") << QByteArray("2024-02-30T14:07:12.000;9;1;2;3;4;0x0000;5")
                                 << "could not read date/time";
    // 1969 parses but falls outside the accepted years. Year 10000 already fails to parse.
    QTest::newRow("before 1970") << QByteArray("1969-12-31T23:59:59.999;9;1;2;3;4;0x0000;5")
                                 << "date/time outside the years 1970 to 9999";
    QTest::newRow("year 10000") << QByteArray("10000-01-01T00:00:00.000;9;1;2;3;4;0x0000;5")
                                << "could not read date/time";
    QTest::newRow("frame") << QByteArray("2024-03-05T14:07:12.000;9.5;1;2;3;4;0x0000;5")
                           << "could not read frameNr";
    // A decimal comma is not accepted.
    QTest::newRow("nu") << QByteArray("2024-03-05T14:07:12.000;9;1,5;2;3;4;0x0000;5")
                        << "could not read nu";
    QTest::newRow("rho") << QByteArray("2024-03-05T14:07:12.000;9;1;2;x;4;0x0000;5")
                         << "could not read rho";
    QTest::newRow("T") << QByteArray("2024-03-05T14:07:12.000;9;1;2;3;;0x0000;5")
                       << "could not read T";
    QTest::newRow("state") << QByteArray("2024-03-05T14:07:12.000;9;1;2;3;4;0xg000;5")
                           << "could not read systemState";
    QTest::newRow("eta") << QByteArray("2024-03-05T14:07:12.000;9;1;two;3;4;0x0000;5")
                         << "could not read eta";
    QTest::newRow("nuUc") << QByteArray("2024-03-05T14:07:12.000;9;1;2;3;4;0x0000;n/a")
                          << "could not read nuUc";
    // Thirteen bytes with a NUL and high bytes, built by length so the array is not cut at the
    // first zero byte.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe;\x01;\x02\x03;;;;;", 13)
                            << "could not read date/time";
}

void tst_MeasurementDataFiles::importFailures()
{
    QFETCH(QByteArray, badLine);
    QFETCH(QString, failure);

    const QString fileName = directory.filePath(QStringLiteral("bad.csv"));
    // The file's lines are: 1 "#", 2 the titles, 3 blank, 4 a six-field record at example, 5
    // blank, 6 a record at example+875 ms, 7 the bad line, and 8 a good record that must not be
    // read.
    writeFile(fileName, "#\n" + csvTitles + "\n\n"
                            "2024-03-05T14:07:09.125;1;1.00;800.0;20.00;0x0000\n"
                            "\n2024-03-05T14:07:10.000;2;1;2;3;4;0x0001;5\n"
                            + badLine + "\n2024-03-05T14:07:13.000;3;1;2;3;4;0x0000;5\n");
    MeasurementData store;
    // Five records before the import; after the failure only what preceded the bad line is left.
    fillNumbered(store, 5);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("MeasurementData: CSV import line: 7 ") + failure));
    CsvReader::ImportReport report;
    QVERIFY(!CsvReader(store).read(fileName, CsvReader::UnendedLastLine::Read, &report));
    // The lines before stay, the store's earlier records do not.
    QCOMPARE(store.frameNr, (QVector<uint32_t>{1, 2}));
    // 14:07:10.000 is 875 ms after example's 14:07:09.125.
    QCOMPARE(store.timestamps.constLast(), example.addMSecs(875));
    // What the user is told.
    QCOMPARE(report.failedLine, qint64(7));
    QCOMPARE(report.failure, failure);
    QCOMPARE(report.records, 2);
    QCOMPARE(report.droppedLines, qint64(0));
}

void tst_MeasurementDataFiles::importDropsLinesOutOfOrder()
{
    const QString fileName = directory.filePath(QStringLiteral("order.csv"));
    writeFile(fileName, "2024-03-05T14:07:09.125;1;1;2;3;4;0x0000;5\n"
                        "2024-03-05T14:07:09.124;2;1;2;3;4;0x0000;5\n"
                        "2024-03-05T14:07:09.125;3;1;2;3;4;0x0000;5\n");
    MeasurementData store;
    QTest::ignoreMessage(QtWarningMsg, "MeasurementData: new timestamp 2024-03-05T14:07:09.124 is "
                                       "older than last data time 2024-03-05T14:07:09.125");
    CsvReader::ImportReport report;
    QTest::ignoreMessage(QtWarningMsg, "MeasurementData: CSV import: 1 lines left out, the first "
                                       "line 2: earlier than the line before it");
    QVERIFY(CsvReader(store).read(fileName, CsvReader::UnendedLastLine::Read, &report));
    QCOMPARE(store.frameNr, (QVector<uint32_t>{1, 3}));
    QCOMPARE(report.droppedLines, qint64(1));
    QCOMPARE(report.firstDroppedLine, qint64(2));
    QCOMPARE(report.records, 2);

    // Many lines, every 97th a second older than the one before it, so that the lines dropped
    // fall at every place of the import's batches of records.
    const QString format = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");
    QByteArray lines;
    QVector<uint32_t> kept;
    QDateTime previous;
    for (int i = 0; i < 1000; ++i) {
        const QDateTime time = example.addMSecs(i % 97 == 96 ? (i - 2) * 500 : i * 500);
        lines += time.toString(format).toLatin1() + ";" + QByteArray::number(i) + ";1;2;3;4;0;5\n";
        if (i % 97 == 96) {
            // The warning names the last kept time, which is why previous is set only for kept
            // lines.
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("MeasurementData: new timestamp %1 is older "
                                                           "than last data time %2")
                                                .arg(time.toString(format), previous.toString(format))));
        } else {
            kept.append(uint32_t(i));
            previous = time;
        }
    }
    writeFile(fileName, lines);
    QTest::ignoreMessage(QtWarningMsg, "MeasurementData: CSV import: 10 lines left out, the first "
                                       "line 97: earlier than the line before it");
    QVERIFY(CsvReader(store).read(fileName, CsvReader::UnendedLastLine::Read, &report));
    QCOMPARE(store.frameNr, kept);
    QCOMPARE(report.droppedLines, qint64(10));
    QCOMPARE(report.firstDroppedLine, qint64(97));
    // The kept records must stay in non-decreasing time order.
    for (int k = 1; k < store.timestamps.size(); ++k)
        QVERIFY(store.timestamps.at(k - 1) <= store.timestamps.at(k));
}

void tst_MeasurementDataFiles::importReadsRepeatedAutumnHour()
{
    if (!QFile::exists(QStringLiteral("/usr/share/zoneinfo/Europe/Berlin")))
        QSKIP("no zone data for Europe/Berlin");
    LocalZone berlin("Europe/Berlin");

    // Every 10 minutes from 01:00 summer time to 04:00 winter time on 2026-10-25: 02:00 to 02:50
    // appear twice in the file with the same text.
    MeasurementData store;
    // 23:00 UTC is 01:00 summer time (UTC+2). 25 records 10 minutes apart reach 03:00 UTC, which
    // is 04:00 winter time (UTC+1).
    const qint64 start = QDateTime(QDate(2026, 10, 24), QTime(23, 0), Qt::UTC).toMSecsSinceEpoch();
    for (int i = 0; i <= 24; ++i)
        QVERIFY(store.append(QDateTime::fromMSecsSinceEpoch(start + i * 600000LL, Qt::LocalTime),
                             uint32_t(i), 0, 20, 800, 1, 0.8, noValue));
    const QString fileName = directory.filePath(QStringLiteral("autumn.csv"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: CSV exported: ")
                                                + fileName));
    QVERIFY(CsvWriter(store, fileOptions).write(fileName));
    // Records 7 and 13 both print as 02:10. Record 7 is 00:10 UTC plus two hours; record 13 is
    // 01:10 UTC plus one.
    QCOMPARE(fileContents(fileName).count("T02:10:00.000"), 2);

    MeasurementData read;
    QVERIFY(CsvReader(read).read(fileName));
    // Equal timestamps, offsets included, mean the import told the two runs of 02:00 to 02:50
    // apart.
    QCOMPARE(read.timestamps, store.timestamps);
    QCOMPARE(read.timestamps.at(7).offsetFromUtc(), 7200);
    QCOMPARE(read.timestamps.at(13).offsetFromUtc(), 3600);

    // A line that merely goes back, at the same wall time, is still refused.
    writeFile(fileName, "2026-10-25T02:30:00.000;1;1;2;3;4;0x0000;5\n"
                        "2026-10-25T02:40:00.000;2;1;2;3;4;0x0000;5\n"
                        "2026-10-25T01:30:00.000;3;1;2;3;4;0x0000;5\n");
    QTest::ignoreMessage(QtWarningMsg, "MeasurementData: new timestamp 2026-10-25T01:30:00.000 is "
                                       "older than last data time 2026-10-25T02:40:00.000");
    QVERIFY(CsvReader(read).read(fileName));
    // Frame 3 is left out, yet the read succeeds with the two earlier lines.
    QCOMPARE(read.frameNr, (QVector<uint32_t>{1, 2}));
}

void tst_MeasurementDataFiles::importRefusesWhatIsNotAFile_data()
{
    QTest::addColumn<QString>("name"); // in the test's folder, or absolute
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "missing.csv" << "No such file or directory";
    // "." resolves to the test's folder itself.
    QTest::newRow("folder") << "." << "not a regular file";
    // Opening a pipe waits for a writer, reading /dev/zero never ends: either hung the window.
    QTest::newRow("FIFO") << "fifo.csv" << "not a regular file";
    QTest::newRow("endless device") << "/dev/zero" << "not a regular file";
}

void tst_MeasurementDataFiles::importRefusesWhatIsNotAFile()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    const QString fifo = directory.filePath(QStringLiteral("fifo.csv"));
    // The FIFO is made once and kept for later rows; where mkfifo fails, the case is skipped.
    if (!QFile::exists(fifo) && ::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        QSKIP("cannot make a FIFO here");
    if (name.startsWith(QLatin1Char('/')) && !QFile::exists(name))
        QSKIP("no such device here");

    MeasurementData store;
    fillNumbered(store, 3);
    CsvReader::ImportReport report;
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("MeasurementData: cannot open CSV file for reading: ")
                                    + reason));
    // QDir::filePath keeps an absolute name such as /dev/zero as it is and puts a relative one in
    // the test's folder.
    QVERIFY(!CsvReader(store).read(QDir(directory.path()).filePath(name),
                             CsvReader::UnendedLastLine::Read, &report));
    // A file that cannot be opened leaves the store's records in place, unlike a readable file
    // that fails.
    QCOMPARE(store.frameNr, (QVector<uint32_t>{0, 1, 2}));
    QCOMPARE(report.failure, reason);
    // records reports the store's size after the refusal: the three earlier records.
    QCOMPARE(report.records, 3);
}

void tst_MeasurementDataFiles::importOfNoRecordFails_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("failure");
    QTest::newRow("0 bytes") << QByteArray() << "no record in the file";
    QTest::newRow("header only") << csvHeader << "no record in the file";
    // Read as one line that begins with "#": a comment.
    QTest::newRow("CR line ends")
        << QByteArray(csvHeader + "2024-03-05T14:07:09.125;1;1;2;3;4;0x0000;5\n").replace('\n', '\r')
        << "no record in the file; its lines end in a carriage return alone";
}

void tst_MeasurementDataFiles::importOfNoRecordFails()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, failure);
    const QString fileName = directory.filePath(QStringLiteral("norecord.csv"));
    writeFile(fileName, contents);
    MeasurementData store;
    fillNumbered(store, 3);
    CsvReader::ImportReport report;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("MeasurementData: CSV import: ") + failure));
    QVERIFY(!CsvReader(store).read(fileName, CsvReader::UnendedLastLine::Read, &report));
    QCOMPARE(report.failure, failure);
    // failedLine is 0 as no single line failed, and the store is emptied even though the import
    // fails.
    QCOMPARE(report.failedLine, qint64(0));
    QCOMPARE(store.timestamps.size(), 0);
}

void tst_MeasurementDataFiles::csvExportFailures_data()
{
    QTest::addColumn<QString>("target"); // in the test's folder, or absolute
    QTest::addColumn<QString>("warning");
    const QString cannotOpen = QStringLiteral("MeasurementData: cannot open CSV file for writing: ");
    QTest::newRow("folder") << "." << cannotOpen + QStringLiteral("not a regular file");
    // The warning is matched only as a prefix, so any reason after it is accepted.
    QTest::newRow("no such folder") << "no/such.csv" << QString(cannotOpen);
    // Root may write it, and renaming over it needs no permission on it: the bits decide.
    QTest::newRow("write-protected file") << "protected.csv" << cannotOpen + QStringLiteral("the file is write-protected");
    // Renaming a file over the device would take it away.
    QTest::newRow("device") << "/dev/full" << cannotOpen + QStringLiteral("not a regular file");
}

void tst_MeasurementDataFiles::csvExportFailures()
{
    QFETCH(QString, target);
    QFETCH(QString, warning);
    const QString fileName = QDir(directory.path()).filePath(target);
    const QString protectedFile = directory.filePath(QStringLiteral("protected.csv"));
    // Made once, read-only for owner and group; later rows find it already there and leave it so.
    if (!QFile::exists(protectedFile)) {
        writeFile(protectedFile, "before");
        QVERIFY(QFile::setPermissions(protectedFile, QFile::ReadOwner | QFile::ReadGroup));
    }
    if (target.startsWith(QLatin1Char('/')) && !QFile::exists(target))
        QSKIP("no such device here");
    const QStringList before = strayFiles(directory.path());

    MeasurementData store;
    fillNumbered(store, 10);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^')
                                                          + QRegularExpression::escape(warning)));
    QVERIFY(!CsvWriter(store, fileOptions).write(fileName));
    // No temporary or partly written file may be left in the folder.
    QCOMPARE(strayFiles(directory.path()), before);
    // The protected file stays unchanged in every row, not only when it is the target.
    QCOMPARE(fileContents(protectedFile), QByteArray("before"));
    if (target.startsWith(QLatin1Char('/')))
        QVERIFY(!QFileInfo(target).isFile());
}

void tst_MeasurementDataFiles::csvExportReplacesThroughLinkKeepingPermissions()
{
    // The new file is renamed into place: it must land where the link points, and keep who may
    // read the file it replaces.
    const QString target = directory.filePath(QStringLiteral("target.csv"));
    const QString link = directory.filePath(QStringLiteral("link.csv"));
    writeFile(target, "old");
    const QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions(target, permissions));
    QVERIFY(QFile::link(target, link));
    MeasurementData store;
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: CSV exported: ") + link));
    QVERIFY(CsvWriter(store, fileOptions).write(link));
    // The link must still be a link, so the export wrote through it instead of replacing it.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(fileContents(target), csvHeader);
    // Owner, group and others; the user bits depend on who runs the test.
    QCOMPARE(QFile::permissions(target) & QFile::Permissions(0x7077), permissions);
}

void tst_MeasurementDataFiles::exportOnFullDiskKeepsEarlierFile_data()
{
    QTest::addColumn<bool>("workbook");
    QTest::newRow("CSV") << false;
    QTest::newRow("XLSX") << true;
}

void tst_MeasurementDataFiles::exportOnFullDiskKeepsEarlierFile()
{
    // A file system of 256 KiB, filled by the export: the earlier file must stay whole, and no
    // part of the new one may be left, as a cut last line would read back as a record.
    QFETCH(bool, workbook);
    const QString mountPoint = directory.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mountPoint));
    // Mounting a file system needs privileges; where mount fails, the case is skipped.
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                          QStringLiteral("-o"), QStringLiteral("size=256k"),
                                          QStringLiteral("tmpfs"), mountPoint});
    if (!mount.waitForFinished() || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        QSKIP("cannot mount a small file system here");
    // Unmounts when the case ends, whichever way it ends, including on a failing QCOMPARE.
    const auto unmount = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("umount"), {mountPoint});
    });

    const QString fileName = mountPoint + (workbook ? QStringLiteral("/week.xlsx")
                                                    : QStringLiteral("/week.csv"));
    // An earlier file on the small file system, which the failing export must not damage.
    writeFile(fileName, "the earlier export");
    MeasurementData store;
    fillNumbered(store, workbook ? 100000 : 20000); // 1.4 MB as CSV, 2.6 MB as a workbook
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(workbook ? QStringLiteral("^MeasurementData: cannot save XLSX file: ")
                                                                   : QStringLiteral("^MeasurementData: error while writing to CSV file: ")));
    QVERIFY(workbook ? !WorkbookWriter(store, fileOptions).write(fileName) : !CsvWriter(store, fileOptions).write(fileName));
    QCOMPARE(fileContents(fileName), QByteArray("the earlier export"));
    // Only the earlier file remains: no temporary file of the export is left on the mount.
    QCOMPARE(strayFiles(mountPoint), QStringList{QFileInfo(fileName).fileName()});
}

void tst_MeasurementDataFiles::progressDialog_data()
{
    QTest::addColumn<bool>("workbook");
    QTest::newRow("CSV") << false;
    QTest::newRow("XLSX") << true;
}

void tst_MeasurementDataFiles::progressDialog()
{
    // The dialog as it is set up, and Cancel: nothing of the file is written, and a file of that
    // name stays as it was.
    QFETCH(bool, workbook);
    const QString fileName = directory.filePath(workbook ? QStringLiteral("cancel.xlsx")
                                                         : QStringLiteral("cancel.csv"));
    writeFile(fileName, "before");
    const QStringList before = strayFiles(directory.path());
    MeasurementData store;
    // 1000 records, which the dialog's maximum must equal.
    fillNumbered(store, 1000);

    bool seen = false;
    // Runs when the export first lets the event loop run: checks the dialog's set-up, then presses
    // Cancel.
    whileExporting([&](QProgressDialog *progress) {
        QVERIFY(progress);
        seen = true;
        QCOMPARE(progress->labelText(), workbook ? QStringLiteral("XLSX Export")
                                                 : QStringLiteral("CSV Export"));
        const QList<QPushButton *> buttons = progress->findChildren<QPushButton *>();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first()->text(), QStringLiteral("Cancel"));
        QCOMPARE(progress->windowModality(), Qt::WindowModal);
        QCOMPARE(progress->minimumDuration(), 1000);
        QCOMPARE(progress->maximum(), 1000);
        // The dialog has no parent: it is a top-level window, which is how exportDialog finds it.
        QVERIFY(!progress->parent());
        progress->cancel();
    });
    QTest::ignoreMessage(QtDebugMsg, workbook ? "MeasurementData: XLSX export canceled."
                                              : "MeasurementData: CSV export canceled.");
    QVERIFY(workbook ? !WorkbookWriter(store, fileOptions).write(fileName) : !CsvWriter(store, fileOptions).write(fileName));
    // seen shows the checks ran at all, since the action runs only if the export reaches the event
    // loop.
    QVERIFY(seen);
    QCOMPARE(fileContents(fileName), QByteArray("before"));
    QCOMPARE(strayFiles(directory.path()), before);
    // Cancel leaves the store's records untouched.
    QCOMPARE(store.timestamps.size(), 1000);
}

void tst_MeasurementDataFiles::exportLeavesOutRecordsAppendedMeanwhile_data()
{
    QTest::addColumn<bool>("workbook");
    QTest::newRow("CSV") << false;
    QTest::newRow("XLSX") << true;
}

void tst_MeasurementDataFiles::exportLeavesOutRecordsAppendedMeanwhile()
{
    QFETCH(bool, workbook);
    const QString fileName = directory.filePath(workbook ? QStringLiteral("growing.xlsx")
                                                         : QStringLiteral("growing.csv"));
    MeasurementData store;
    fillNumbered(store, 600);
    // The poll appending from the event loop, which the export runs on its first record.
    whileExporting([&](QProgressDialog *) { fillNumbered(store, 100, 600); });

    QTest::ignoreMessage(QtDebugMsg, qPrintable((workbook ? QStringLiteral("MeasurementData: XLSX exported: ")
                                                          : QStringLiteral("MeasurementData: CSV exported: "))
                                                + fileName));
    QVERIFY(workbook ? WorkbookWriter(store, fileOptions).write(fileName) : CsvWriter(store, fileOptions).write(fileName));
    QCOMPARE(store.timestamps.size(), 700);
    if (workbook) {
        const Workbook read = readWorkbook(fileName);
        QVERIFY(read.valid);
        // Record 599 is on row 4 + 600 = 604, below the four title rows. Row 605 would hold record
        // 600, the first one appended.
        QCOMPARE(read.cells.value(QStringLiteral("B604")).value, QStringLiteral("599"));
        QVERIFY(read.rowReferences(605).isEmpty());
    } else {
        const QList<QByteArray> lines = fileContents(fileName).split('\n');
        // Five header lines, 600 records and the empty piece after the final line end: 606
        // elements.
        QCOMPARE(lines.size(), 5 + 600 + 1);
        QVERIFY(lines.at(5 + 599).contains(";599;"));
    }
}

void tst_MeasurementDataFiles::csvExportEndsWhenStoreIsCleared()
{
    // Cleared and filled again from the event loop: the new records are not the ones exported.
    MeasurementData store;
    fillNumbered(store, 600);
    whileExporting([&](QProgressDialog *) {
        // The store is emptied and refilled with records 1000 to 1699 while the export is under
        // way.
        store.clear();
        fillNumbered(store, 700, 1000);
    });
    const QString fileName = directory.filePath(QStringLiteral("cleared.csv"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: CSV exported: ")
                                                + fileName));
    QVERIFY(CsvWriter(store, fileOptions).write(fileName));
    // Only the header: no record of either filling reaches the file.
    QCOMPARE(fileContents(fileName), csvHeader);
}

void tst_MeasurementDataFiles::workbookCompressedWhileThePollGoesOn()
{
    // Compressing the workbook is its longest step. The event loop runs meanwhile, behind the
    // dialog that now only shows that work goes on, and a record the poll appends then is
    // kept in the store and left out of the file.
    MeasurementData store;
    fillNumbered(store, 20000);
    QProgressDialog *progress = nullptr;
    int appendedWhileCompressing = 0;
    QTimer poll;
    // Polls every millisecond for the dialog and keeps it once found.
    poll.setInterval(1);
    connect(&poll, &QTimer::timeout, [&] {
        if (!progress)
            progress = exportDialog();
        // A maximum of 0 is QProgressDialog's busy form. The case expects it during compression,
        // with no Cancel button left, and appends exactly one record then.
        if (progress && progress->maximum() == 0 && appendedWhileCompressing == 0) {
            QCOMPARE(progress->findChildren<QPushButton *>().size(), 0);
            fillNumbered(store, 1, 20000);
            ++appendedWhileCompressing;
        }
    });
    poll.start();

    const QString fileName = directory.filePath(QStringLiteral("compressed.xlsx"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: XLSX exported: ")
                                                + fileName));
    QVERIFY(WorkbookWriter(store, fileOptions).write(fileName));
    poll.stop();
    // Exactly one append shows the busy phase was reached while the event loop ran.
    QCOMPARE(appendedWhileCompressing, 1);
    QCOMPARE(store.timestamps.size(), 20001);
    const Workbook read = readWorkbook(fileName);
    QVERIFY(read.valid);
    // Record 19999 is on row 20004. Row 20005 would hold the appended record 20000.
    QCOMPARE(read.cells.value(QStringLiteral("B20004")).value, QStringLiteral("19999"));
    QVERIFY(read.rowReferences(20005).isEmpty());
}

void tst_MeasurementDataFiles::workbookContents()
{
    MeasurementData store;
    fill(store, {{example, 1234, 0x0011, -2.5, 874.56, 12.3456, 10.8, noValue},
                 {example.addMSecs(1), 4294967295u, 0x0201, noValue, 1e-7, -HUGE_VAL, 1.0 / 3, 0.1}});
    const QString fileName = directory.filePath(QStringLiteral("workbook.xlsx"));
    // An older file of the same name, which the workbook must replace.
    writeFile(fileName, "an older file");
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: XLSX exported: ")
                                                + fileName));
    QVERIFY(WorkbookWriter(store, fileOptions).write(fileName));
    // No temporary file is left next to the workbook after a successful save.
    QCOMPARE(strayFiles(directory.path()).filter(QStringLiteral(".tmp")), QStringList());

    const Workbook workbook = readWorkbook(fileName);
    QVERIFY(workbook.valid);
    QCOMPARE(workbook.cells.value(QStringLiteral("A1")).value,
             QStringLiteral("TAVO-Rarivazi Data Export File"));
    QCOMPARE(workbook.cells.value(QStringLiteral("A2")).value, QStringLiteral("Brenquist, 2024"));
    QVERIFY(workbook.isText(QStringLiteral("A1")) && workbook.isText(QStringLiteral("A2")));
    QVERIFY(!workbook.bold(QStringLiteral("A1")));
    // Row 1 holds only A1. Row 3 stays empty between the two header rows and the titles on row 4.
    QCOMPARE(workbook.rowReferences(1), QStringList{QStringLiteral("A1")});
    QCOMPARE(workbook.rowReferences(3), QStringList());

    const QStringList titles = {QStringLiteral("date/time"), QStringLiteral("measurementNo. "),
                                QStringLiteral("kin. viscosity (cSt)"),
                                QStringLiteral("dyn. viscosity (mPas)"),
                                QStringLiteral("density (kg/m\u00b3)"),
                                QStringLiteral("temperature (\u00b0C)"), QStringLiteral("statusCode"),
                                QStringLiteral("kin. viscosity mapped (cSt)")};
    for (int column = 0; column < 8; ++column) {
        // 'A' + column gives the letters A to H.
        const QString reference = QLatin1Char('A' + column) + QStringLiteral("4");
        QCOMPARE(workbook.cells.value(reference).value, titles.at(column));
        QVERIFY(workbook.isText(reference));
        QVERIFY(workbook.bold(reference));
        // Fitted: at least the title, at most a few characters more than the widest content.
        const double width = workbook.widths.value(column + 1);
        // Each column is at least as wide as its title and at most three wider. The date column
        // may reach 34, as its date texts are wider than its title.
        QVERIFY2(width >= titles.at(column).size() && width <= (column == 0 ? 31 : titles.at(column).size()) + 3,
                 qPrintable(QStringLiteral("%1: %2").arg(reference).arg(width)));
    }

    // Row 5: the date a real date number with its milliseconds, values unrounded, state as text,
    // the NaN cell left out.
    QVERIFY(workbook.isNumber(QStringLiteral("A5")));
    QCOMPARE(workbook.formatCode(QStringLiteral("A5")), QStringLiteral("YYYY-MM-DD hh:mm:ss.000"));
    QVERIFY(!workbook.bold(QStringLiteral("A5")));
    // The date number converts back to example exactly, milliseconds included.
    QCOMPARE(fromExcelDate(workbook.cells.value(QStringLiteral("A5")).value.toDouble()), example);
    QCOMPARE(fromExcelDate(workbook.cells.value(QStringLiteral("A6")).value.toDouble()),
             example.addMSecs(1));
    const QStringList numbers = {QStringLiteral("B5"), QStringLiteral("C5"), QStringLiteral("D5"),
                                 QStringLiteral("E5"), QStringLiteral("F5")};
    const QVector<double> values = {1234, 12.3456, 10.8, 874.56, -2.5};
    for (int i = 0; i < numbers.size(); ++i) {
        QVERIFY(workbook.isNumber(numbers.at(i)));
        QVERIFY(workbook.formatCode(numbers.at(i)).isEmpty());
        QCOMPARE(workbook.cells.value(numbers.at(i)).value.toDouble(), values.at(i));
    }
    QVERIFY(workbook.isText(QStringLiteral("G5")));
    QCOMPARE(workbook.cells.value(QStringLiteral("G5")).value, QStringLiteral("0x0011"));
    // A NaN nuUc leaves H5 out altogether instead of writing an empty or text cell.
    QVERIFY(!workbook.cells.contains(QStringLiteral("H5")));

    // Row 6: the largest frame number, NaN T left out, -inf as text, a third as written.
    QCOMPARE(workbook.cells.value(QStringLiteral("B6")).value, QStringLiteral("4294967295"));
    // A NaN T leaves F6 out, while nu -inf is written as the text "-inf".
    QVERIFY(!workbook.cells.contains(QStringLiteral("F6")));
    QVERIFY(workbook.isText(QStringLiteral("C6")));
    QCOMPARE(workbook.cells.value(QStringLiteral("C6")).value, QStringLiteral("-inf"));
    QCOMPARE(workbook.cells.value(QStringLiteral("D6")).value.toDouble(), 1.0 / 3);
    QCOMPARE(workbook.cells.value(QStringLiteral("E6")).value.toDouble(), 1e-7);
    QCOMPARE(workbook.cells.value(QStringLiteral("G6")).value, QStringLiteral("0x0201"));
    QCOMPARE(workbook.cells.value(QStringLiteral("H6")).value.toDouble(), 0.1);
    QVERIFY(workbook.rowReferences(7).isEmpty());
}

void tst_MeasurementDataFiles::workbookOfEmptyStore()
{
    MeasurementData store;
    const QString fileName = directory.filePath(QStringLiteral("empty.xlsx"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: XLSX exported: ")
                                                + fileName));
    QVERIFY(WorkbookWriter(store, fileOptions).write(fileName));
    const Workbook workbook = readWorkbook(fileName);
    QVERIFY(workbook.valid);
    // Two header cells plus eight titles, and no data cells.
    QCOMPARE(workbook.cells.size(), 2 + 8);
    QVERIFY(workbook.rowReferences(5).isEmpty());
    // Widths are given for all eight columns even with no data.
    QCOMPARE(workbook.widths.size(), 8);
}

void tst_MeasurementDataFiles::workbookThroughSymbolicLink()
{
    const QString target = directory.filePath(QStringLiteral("target.xlsx"));
    const QString link = directory.filePath(QStringLiteral("link.xlsx"));
    writeFile(target, "old");
    QVERIFY(QFile::link(target, link));
    MeasurementData store;
    fillNumbered(store, 3);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: XLSX exported: ")
                                                + link));
    QVERIFY(WorkbookWriter(store, fileOptions).write(link));
    QVERIFY(QFileInfo(link).isSymLink());
    // Three records on rows 5 to 7. B7 holds frame 2, read from the link's target.
    QCOMPARE(readWorkbook(target).cells.value(QStringLiteral("B7")).value, QStringLiteral("2"));
}

void tst_MeasurementDataFiles::workbookNotSaved_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no such folder") << QStringLiteral("no/such.xlsx")
                                    << "MeasurementData: cannot create XLSX file: ";
    QTest::newRow("a folder of that name") << QStringLiteral("folder.xlsx")
                                           << "MeasurementData: cannot create XLSX file: not a regular file";
    QTest::newRow("write-protected file") << QStringLiteral("protected.xlsx")
                                          << "MeasurementData: cannot create XLSX file: the file is write-protected";
}

void tst_MeasurementDataFiles::workbookNotSaved()
{
    QFETCH(QString, target);
    QFETCH(QString, warning);
    // mkpath also succeeds when the folder already exists, so every row can call it.
    QVERIFY(QDir(directory.path()).mkpath(QStringLiteral("folder.xlsx")));
    const QString protectedFile = directory.filePath(QStringLiteral("protected.xlsx"));
    if (!QFile::exists(protectedFile)) {
        writeFile(protectedFile, "before");
        QVERIFY(QFile::setPermissions(protectedFile, QFile::ReadOwner | QFile::ReadGroup));
    }
    const QStringList before = strayFiles(directory.path());

    MeasurementData store;
    fillNumbered(store, 10);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^')
                                                          + QRegularExpression::escape(warning)));
    QVERIFY(!WorkbookWriter(store, fileOptions).write(directory.filePath(target)));
    QCOMPARE(strayFiles(directory.path()), before);
    // The folder that has the workbook's name survives the failed save.
    QVERIFY(QFileInfo(directory.filePath(QStringLiteral("folder.xlsx"))).isDir());
    QCOMPARE(fileContents(protectedFile), QByteArray("before"));
}

void tst_MeasurementDataFiles::workbookOfAWeekGoesOnOnMoreSheets()
{
    // Two records a second for a week: 1 209 600. A sheet holds 1 048 572 records below its four
    // title rows; the rest go on on "Sheet2", under the same titles.
    constexpr int records = 1200000;
    // A worksheet holds at most 1048576 rows; four of them are taken by the titles.
    constexpr int perSheet = 1048576 - 4;
    MeasurementData store;
    // The first record's nuUc is NaN, every later one's is 0.1.
    store.append(example, 0, 0, 0, 800, 0, 0, noValue);
    for (int i = 1; i < records; ++i)
        store.append(example.addMSecs(500LL * i), uint32_t(i), uint16_t(i), i * 0.25, 800 + i,
                     i * 0.5, i * 0.4, 0.1);
    QCOMPARE(store.timestamps.size(), records);
    const QString fileName = directory.filePath(QStringLiteral("week.xlsx"));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("MeasurementData: XLSX exported: ")
                                                + fileName));
    QVERIFY(WorkbookWriter(store, fileOptions).write(fileName));

    const QByteArray workbookXml = zipMember(fileName, "xl/workbook.xml");
    // Two sheet elements: 1200000 records need a second sheet after the first 1048572.
    QCOMPARE(workbookXml.count("<sheet "), 2);
    QVERIFY(workbookXml.contains("name=\"Sheet1\"") && workbookXml.contains("name=\"Sheet2\""));

    // Rows 1, 2 and 4 of titles on each sheet, then the records.
    const SheetSummary first = summariseSheet(fileName, "xl/worksheets/sheet1.xml");
    const SheetSummary second = summariseSheet(fileName, "xl/worksheets/sheet2.xml");
    // The empty row 3 has no row element, so each sheet counts three title rows. Sheet1 has
    // 1048575 rows, and Sheet2 has 3 + 151428 = 151431.
    QCOMPARE(first.rows, 3 + perSheet);
    QCOMPARE(second.rows, 3 + records - perSheet);

    // Checks one record row against the values record i was given. For example, i = perSheet - 1 =
    // 1048571 lies on row 1048576, the first sheet's last row.
    const auto checkRecord = [&](const QByteArray &xml, int row, int i) {
        const QMap<QString, QString> values = rowValues(xml, row);
        QCOMPARE(fromExcelDate(values.value(QStringLiteral("A")).toDouble()),
                 example.addMSecs(500LL * i));
        QCOMPARE(values.value(QStringLiteral("B")), QString::number(i));
        QCOMPARE(values.value(QStringLiteral("C")).toDouble(), i * 0.5);
        QCOMPARE(values.value(QStringLiteral("E")).toDouble(), 800.0 + i);
        // The state is text of four lowercase hex digits of the 16-bit value, which wraps. i =
        // 1048572 gives 65532, so "0xfffc".
        QCOMPARE(values.value(QStringLiteral("G")),
                 QStringLiteral("0x%1").arg(uint16_t(i), 4, 16, QLatin1Char('0')));
    };
    for (const SheetSummary *sheet : {&first, &second}) {
        QCOMPARE(rowValues(sheet->head, 1).value(QStringLiteral("A")),
                 QStringLiteral("TAVO-Rarivazi Data Export File"));
        QCOMPARE(rowValues(sheet->head, 2).value(QStringLiteral("A")), QStringLiteral("Brenquist, 2024"));
        QCOMPARE(rowValues(sheet->head, 4).value(QStringLiteral("H")),
                 QStringLiteral("kin. viscosity mapped (cSt)"));
    }
    checkRecord(first.head, 5, 0);
    checkRecord(first.tail, 4 + perSheet, perSheet - 1);
    // The second sheet starts again at row 5, with record 1048572.
    checkRecord(second.head, 5, perSheet);
    checkRecord(second.tail, 4 + records - perSheet, records - 1);
    // No row follows the last record: row 4 + 151428 + 1 = 151433 must be absent.
    QVERIFY(!second.tail.contains("<row r=\"" + QByteArray::number(5 + records - perSheet) + "\""));
}


void tst_MeasurementDataFiles::exportOfATimeRange_data()
{
    // Ten records half a second apart, numbered 0 to 9.
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<QVector<uint32_t>>("frames");
    // Ranges include both ends: 1000 to 2500 ms covers records 2 to 5, at 1000, 1500, 2000 and
    // 2500 ms.
    QTest::newRow("ends on records") << example.addMSecs(1000) << example.addMSecs(2500)
                                     << QVector<uint32_t>{2, 3, 4, 5};
    // 1200 to 2400 ms contains only 1500 and 2000, so records 3 and 4.
    QTest::newRow("ends between records") << example.addMSecs(1200) << example.addMSecs(2400)
                                          << QVector<uint32_t>{3, 4};
    // A null start leaves the range open at the beginning.
    QTest::newRow("open start") << QDateTime() << example.addMSecs(500) << QVector<uint32_t>{0, 1};
    // An end past the last record at 4500 ms takes everything from 4000 ms on.
    QTest::newRow("beyond the last") << example.addMSecs(4000) << example.addSecs(60)
                                     << QVector<uint32_t>{8, 9};
    // 1100 to 1400 ms contains neither record 2 at 1000 nor record 3 at 1500.
    QTest::newRow("between two records") << example.addMSecs(1100) << example.addMSecs(1400)
                                         << QVector<uint32_t>{};
}

void tst_MeasurementDataFiles::exportOfATimeRange()
{
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    QFETCH(QVector<uint32_t>, frames);
    MeasurementData store;
    fillNumbered(store, 10);
    const MeasurementData::TimeRange range = {from, to};
    // countIn must agree with the records listed for the range.
    QCOMPARE(store.countIn(range), frames.size());

    const QString csv = directory.filePath(QStringLiteral("range.csv"));
    QVERIFY(CsvWriter(store, fileOptions).write(csv, range));
    MeasurementData back;
    if (frames.isEmpty()) {
        // An empty range still writes the header, and the export succeeds.
        QCOMPARE(fileContents(csv), csvHeader);
    } else {
        QVERIFY(CsvReader(back).read(csv));
        QCOMPARE(back.frameNr, frames);
        for (int i = 0; i < frames.size(); ++i)
            QCOMPARE(back.timestamps.at(i), store.timestamps.at(int(frames.at(i))));
    }

    // The workbook starts the range in its first data row, as a whole export starts the store.
    const QString xlsx = directory.filePath(QStringLiteral("range.xlsx"));
    QVERIFY(WorkbookWriter(store, fileOptions).write(xlsx, range));
    const Workbook workbook = readWorkbook(xlsx);
    QVERIFY(workbook.valid);
    for (int i = 0; i < frames.size(); ++i)
        QCOMPARE(workbook.cells.value(QStringLiteral("B%1").arg(5 + i)).value.toUInt(), frames.at(i));
    // Nothing follows the range's last row; for an empty range, row 5 itself stays empty.
    QVERIFY(workbook.rowReferences(5 + frames.size()).isEmpty());
}

QTEST_MAIN(tst_MeasurementDataFiles)
#include "tst_measurementdatafiles.moc"
