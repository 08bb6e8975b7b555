// The recorder's file: appending after what an existing file holds (a repeat left out, an older
// record in a new file, a cut line removed), the files it refuses, its journal file among the
// window's journals, and what it counts when the disk is full at the end.

#include "data/csvreader.h"
#include "data/measurementdata.h"
#include "data/recordfile.h"
#include "data/recordingjournal.h"
#include "tests/data/smallfilesystem.h"

#include <QtTest>

namespace {
const QString application = QStringLiteral("TAVO-Rarivazi");
const QString company = QStringLiteral("Brenquist");
// Time of the last record in a prepared file. Each row moves the new record from it by
// secondsAfterLast; for example, -3600 gives 08:00:00.000, the time that the "older" warning
// pattern names.
const QDateTime lastTime(QDate(2026, 12, 13), QTime(9, 0));
// Frame number of that last record. The repeat row reuses it with a zero-second offset, so its
// first appended record equals the last line exactly.
constexpr uint32_t lastFrameNr = 7;

// The 100 ms sync and retry intervals keep the QTRY waits and the disk-full test short. The
// application and company texts are the same ones header() uses, so a file started with header()
// counts as this application's.
RecordFile::Options options()
{
    RecordFile::Options options;
    options.applicationName = application;
    options.companyName = company;
    options.timing.syncIntervalMs = 100;
    options.timing.retryIntervalMs = 100;
    options.timing.finishTimeoutMs = 1000;
    return options;
}

QByteArray header()
{
    return csvHeader(application, company);
}

// Every record gets the same measured values, so two records differ only in timestamp and frame
// number. Those are the two things the repeat and older-record rows vary.
MeasurementRecord record(const QDateTime &timestamp, uint32_t frameNr)
{
    MeasurementRecord record;
    record.timestamp = timestamp;
    record.frameNr = frameNr;
    record.T = 79.5;
    record.rho = 829.4;
    record.nu = 11.27;
    record.eta = 9.35;
    record.nuUc = 11.3;
    return record;
}

// Expected lines come from the same formatter the recorder's output is compared against, byte for
// byte. The returned length marks how much of the stack buffer holds the line.
QByteArray lineOf(const MeasurementRecord &record)
{
    char line[maxCsvRecordLineLength];
    return QByteArray(line, formatCsvRecordLine(line, record));
}

// An unreadable file yields a marker text instead of an empty array. A missing file then fails a
// comparison with empty expected contents instead of matching it.
QByteArray contents(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot open)");
}

// QVERIFY and QCOMPARE here return only from this helper. A failure is still recorded against the
// calling test function.
void writeFile(const QString &fileName, const QByteArray &bytes)
{
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}
} // namespace

class tst_RecordFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void appendsAfterWhatTheFileHolds_data();
    void appendsAfterWhatTheFileHolds();
    void refusesWhatIsNotItsFile_data();
    void refusesWhatIsNotItsFile();
    void journalFileIsOneOfTheJournals();
    void countsOnlyWhatReachedTheFile();

private:
    // Replaced in init() before every test function and every data row. The previous temporary
    // folder is then removed, so each case starts empty.
    std::unique_ptr<QTemporaryDir> workDir;
};

void tst_RecordFile::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
}

void tst_RecordFile::appendsAfterWhatTheFileHolds_data()
{
    QTest::addColumn<QByteArray>("before");       // null: no file
    QTest::addColumn<QByteArray>("kept");         // what of it stays, before the lines added
    QTest::addColumn<bool>("secondNameTaken");    // "records-2.csv" is there already
    QTest::addColumn<qint64>("secondsAfterLast"); // the new record's time
    QTest::addColumn<uint>("frameNr");
    QTest::addColumn<int>("appended");            // a RecordFile::Appended
    QTest::addColumn<QString>("newFile");         // where the records go from then on
    QTest::addColumn<QString>("warning");         // a pattern; empty: none

    // last is a whole record line with its line end. cut is a record line without a line end, as a
    // writer stopped mid-line leaves it.
    const QByteArray last = lineOf(record(lastTime, lastFrameNr));
    const QByteArray cut = "2026-12-13T09:00:00.500;8;11.2";
    // The warnings are matched as regular expressions, so dots and parentheses are escaped. %1 in
    // older takes the escaped name of the file that recording moves to.
    const QString cutRemoved = QStringLiteral("^RecordFile: the cut last line of .*/records\\.csv was removed$");
    const QString older = QStringLiteral(
        "^RecordFile: the record of 2026-12-13T08:00:00\\.000 is older than the last one in .*/records\\.csv "
        "\\(2026-12-13T09:00:00\\.000\\): the clock went back; records go on in .*/%1$");
    const int queued = int(RecordFile::Appended::Queued);
    // A null before writes no file. kept is just the header, so the recorder writes the header
    // into a file it creates.
    QTest::newRow("new file") << QByteArray() << header() << false << qint64(1) << 8u << queued << QString()
                              << QString();
    QTest::newRow("after a whole line") << header() + last << header() + last << false << qint64(1) << 8u << queued
                                        << QString() << QString();
    // No record yet, so none is older.
    QTest::newRow("after the header") << header() << header() << false << qint64(-3600) << 8u << queued << QString()
                                      << QString();
    // The header without its final line end must come out whole, with records on lines of their
    // own after it.
    QTest::newRow("after the header without its line end")
        << header().chopped(1) << header() << false << qint64(1) << 8u << queued << QString() << QString();
    // The cut line is dropped: the file keeps header and last, then gets the new lines, and a
    // warning is expected.
    QTest::newRow("after a cut line") << header() + last + cut << header() + last << false << qint64(1) << 8u
                                      << queued << QString() << cutRemoved;
    // A restart within the sensor's second reads the same measurement again.
    QTest::newRow("the last measurement again")
        << header() + last << header() + last << false << qint64(0) << lastFrameNr
        << int(RecordFile::Appended::Repeat) << QString() << QString();
    // The clock went back between two runs.
    QTest::newRow("older than the last line")
        << header() + last << header() + last << false << qint64(-3600) << 8u << int(RecordFile::Appended::NewFile)
        << QStringLiteral("records-2.csv") << older.arg(QStringLiteral("records-2\\.csv"));
    // records-2.csv already holds another file, so recording moves on to records-3.csv. The taken
    // file must stay untouched, which is checked further down.
    QTest::newRow("older, and the second name taken")
        << header() + last << header() + last << true << qint64(-3600) << 8u << int(RecordFile::Appended::NewFile)
        << QStringLiteral("records-3.csv") << older.arg(QStringLiteral("records-3\\.csv"));
}

void tst_RecordFile::appendsAfterWhatTheFileHolds()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, kept);
    QFETCH(bool, secondNameTaken);
    QFETCH(qint64, secondsAfterLast);
    QFETCH(uint, frameNr);
    QFETCH(int, appended);
    QFETCH(QString, newFile);
    QFETCH(QString, warning);

    const QString fileName = workDir->filePath(QStringLiteral("records.csv"));
    if (!before.isNull())
        writeFile(fileName, before);
    const QString taken = workDir->filePath(QStringLiteral("records-2.csv"));
    const QByteArray someoneElses = "not ours\n";
    if (secondNameTaken)
        writeFile(taken, someoneElses);
    // ignoreMessage must be registered before the warning is emitted. An expected message that
    // never comes also fails the test.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));

    RecordFile file(options());
    QString error;
    QVERIFY2(file.openCsv(fileName, &error), qPrintable(error));
    // next is always one second and one frame after first, so it is queued in whichever file first
    // led to.
    const MeasurementRecord first = record(lastTime.addSecs(secondsAfterLast), frameNr);
    const MeasurementRecord next = record(first.timestamp.addSecs(1), frameNr + 1);
    QCOMPARE(int(file.append(first)), appended);
    QCOMPARE(file.append(next), RecordFile::Appended::Queued);
    // Everything queued has reached the files once finish() returns, so they are read only after
    // it.
    QVERIFY(file.finish());

    // The whole lines before stay as they were; what this run added follows them, or starts the
    // new file.
    const QByteArray added = (appended == int(RecordFile::Appended::Repeat) ? QByteArray() : lineOf(first))
                             + lineOf(next);
    if (newFile.isEmpty()) {
        QCOMPARE(file.fileName(), fileName);
        QCOMPARE(contents(fileName), kept + added);
    } else {
        QCOMPARE(file.fileName(), workDir->filePath(newFile));
        QCOMPARE(contents(fileName), kept);
        QCOMPARE(contents(file.fileName()), header() + added);
    }
    if (secondNameTaken)
        QCOMPARE(contents(taken), someoneElses);
    // Counts only this run's records, not the lines already in the file: 1 after a repeat,
    // otherwise 2, even when they went to a new file.
    QCOMPARE(file.recordsInFile(), qint64(appended == int(RecordFile::Appended::Repeat) ? 1 : 2));

    // What was written reads back whole and in order.
    MeasurementData store;
    CsvReader::ImportReport report;
    // The file is read back with an unended last line ignored. Zero dropped lines then shows that
    // every written line ended properly.
    QVERIFY2(CsvReader(store).read(file.fileName(), CsvReader::UnendedLastLine::Ignored, &report),
             qPrintable(report.failure));
    QCOMPARE(report.droppedLines, int64_t(0));
}

void tst_RecordFile::refusesWhatIsNotItsFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("message");

    QTest::newRow("a folder") << QStringLiteral("records.csv") << true << QByteArray()
                              << QStringLiteral("/records.csv is not a regular file");
    QTest::newRow("another program's file")
        << QStringLiteral("records.csv") << false << QByteArray("name,value\nx,1\n")
        << QStringLiteral("/records.csv is not a CSV file of this application; records are not appended to it");
    // 70000 bytes without a line end exceed the 64 kB window (65536), so no cut point is found.
    // The file must be left byte for byte as it was.
    QTest::newRow("no line end in its last 64 kB")
        << QStringLiteral("records.csv") << false << header() + QByteArray(70000, '1')
        << QStringLiteral("cannot remove the cut last line of ");
    // No file is written. The parent folder itself is missing, so opening fails with the system's
    // error text.
    QTest::newRow("in a folder that is not there")
        << QStringLiteral("missing/records.csv") << false << QByteArray()
        << QStringLiteral("/missing/records.csv: No such file or directory");
}

void tst_RecordFile::refusesWhatIsNotItsFile()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(QByteArray, before);
    QFETCH(QString, message);

    const QString fileName = workDir->filePath(name);
    if (folder)
        QVERIFY(QDir().mkpath(fileName));
    else if (!before.isEmpty())
        writeFile(fileName, before);

    RecordFile file(options());
    QString error;
    QVERIFY(!file.openCsv(fileName, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    // A refused open leaves no file name. finish() with nothing open still reports success.
    QVERIFY(file.fileName().isEmpty());
    if (!before.isEmpty())
        QCOMPARE(contents(fileName), before);
    QVERIFY(file.finish());
}

void tst_RecordFile::journalFileIsOneOfTheJournals()
{
    // A folder full of the window's earlier journals, each with a record.
    const QString folder = workDir->filePath(QStringLiteral("journal"));
    QVERIFY(QDir().mkpath(folder));
    const QByteArray earlier = header() + lineOf(record(lastTime, lastFrameNr));
    // keptFiles + 2 earlier journals, named on zero-padded days 01 onward. With the new file
    // added, three must go for keptFiles to remain.
    for (int day = 1; day <= RecordingJournal::keptFiles + 2; ++day)
        writeFile(QDir(folder).filePath(QStringLiteral("journal-202612%1T120000.000Z.csv")
                                            .arg(day, 2, 10, QLatin1Char('0'))),
                  earlier);

    // Held by pointer so a second RecordFile can replace it later in the test.
    auto file = std::make_unique<RecordFile>(options());
    QString error;
    QVERIFY2(file->openJournal(folder, &error), qPrintable(error));
    const QString first = file->fileName();
    QVERIFY(RecordingJournal::isJournalFileName(first));
    // Pruned as the window prunes: the oldest went, the new file is the newest.
    QStringList journals = RecordingJournal::journalFiles(folder);
    QCOMPARE(journals.size(), RecordingJournal::keptFiles);
    QCOMPARE(journals.constLast(), first);
    // A window started meanwhile neither offers to restore it nor removes it.
    QVERIFY(RecordingJournal::isInUse(first));
    {
        MeasurementData store;
        // Created with its own store in the same folder and destroyed at the block's end. Starting
        // it must not remove the file still marked in use.
        RecordingJournal window(&store, folder, {true, application, company});
        QVERIFY(window.start());
        QVERIFY(RecordingJournal::journalFiles(folder).contains(first));
    }

    // A record older than the last starts another journal file.
    const MeasurementRecord now = record(lastTime, lastFrameNr + 1);
    const MeasurementRecord before = record(lastTime.addSecs(-3600), lastFrameNr + 2);
    QCOMPARE(file->append(now), RecordFile::Appended::Queued);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^RecordFile: the record of .* is older than the last one in .*: the clock went back; records go on in .*")));
    QCOMPARE(file->append(before), RecordFile::Appended::NewFile);
    const QString second = file->fileName();
    QVERIFY(second != first);
    QCOMPARE(RecordingJournal::journalFiles(folder).constLast(), second);
    QVERIFY(RecordingJournal::isInUse(second));

    QVERIFY(file->finish());
    QVERIFY(!RecordingJournal::isInUse(first));
    QVERIFY(!RecordingJournal::isInUse(second));
    QCOMPARE(contents(first), header() + lineOf(now));
    QCOMPARE(contents(second), header() + lineOf(before));
    // The count spans both journal files this RecordFile wrote: one record each.
    QCOMPARE(file->recordsInFile(), qint64(2));

    // As the window's: a journal file that got no record is not kept.
    file = std::make_unique<RecordFile>(options());
    QVERIFY2(file->openJournal(folder, &error), qPrintable(error));
    const QString unused = file->fileName();
    QVERIFY(QFile::exists(unused));
    QVERIFY(file->finish());
    // finish() deletes a journal file that received no record.
    QVERIFY(!QFile::exists(unused));
}

void tst_RecordFile::countsOnlyWhatReachedTheFile()
{
    // The disk fills while recording and stays full to the end: the count is what the file holds.
    SmallFileSystem disk(workDir->filePath(QStringLiteral("small")));
    if (!disk.isMounted())
        QSKIP("cannot mount a small file system here");
    const QString fileName = disk.filePath(QStringLiteral("records.csv"));
    RecordFile file(options());
    // Records the failed() messages; exactly one is expected despite the repeated retries.
    QSignalSpy failures(&file, &RecordFile::failed);
    QString error;
    QVERIFY2(file.openCsv(fileName, &error), qPrintable(error));
    QCOMPARE(file.append(record(lastTime, 1)), RecordFile::Appended::Queued);
    // append only queues; the count rises once the write has happened, hence the polling
    // comparison.
    QTRY_COMPARE(file.recordsInFile(), qint64(1));

    QVERIFY(disk.fill());
    // More than the room left in the file's last page.
    constexpr int records = 100;
    // Records 2 to 101, each a second apart with matching frame numbers, 100 in all after the
    // first.
    for (int i = 2; i < 2 + records; ++i)
        file.append(record(lastTime.addSecs(i), uint32_t(i)));
    QTRY_COMPARE(failures.count(), 1);
    QCOMPARE(failures.first().first().toString(),
             QStringLiteral("cannot write ") + fileName + QStringLiteral(": No space left on device"));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^RecordFile: \\d+ records could not be written to .*/records\\.csv$")));
    // finish() reports failure because records are still waiting when it gives up.
    QVERIFY(!file.finish());
    const QByteArray bytes = contents(fileName);
    QVERIFY(bytes.endsWith('\n'));
    // Newlines in the file minus those in the header give the record lines; the file ending in
    // "\n" shows that only whole lines reached it.
    const qint64 lines = bytes.count('\n') - header().count('\n');
    QCOMPARE(file.recordsInFile(), lines);
    // Every record appended (1 + 100 = 101) is either counted in the file or still waiting; none
    // is lost or counted twice.
    QCOMPARE(file.recordsInFile() + file.recordsWaiting(), qint64(records + 1));
    QVERIFY(file.recordsWaiting() > 0);
}

QTEST_GUILESS_MAIN(tst_RecordFile)
#include "tst_recordfile.moc"
