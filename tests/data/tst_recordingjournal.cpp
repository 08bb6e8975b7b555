// The recording journal: the file it writes, when it starts a new one, how many it keeps, what it
// does when it cannot write, and reading a journal back whose writer was stopped mid-line.

#include "base/globals.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"

#include <QSettings>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <limits>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// The header texts of the window's own journal.
RecordingJournal::Options journalOptions()
{
    return {true, applicationName, companyName};
}
const QDateTime firstTime(QDate(2024, 3, 5), QTime(14, 7, 9, 125));

// Record i: a second after record i - 1, with values that take every form a field can have.
void appendRecord(MeasurementData &store, int i)
{
    const double nuUc = i % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : 11.5 + i;
    QVERIFY(store.append(firstTime.addMSecs(qint64(i) * 1000 + i % 7), uint32_t(1000 + i),
                         uint16_t(i % 5 == 0 ? 0x0011 : 0), -2.5 + i * 0.01, 874.6, 12.35,
                         10.8 + i * 0.001, nuUc));
}

void appendRecords(MeasurementData &store, RecordingJournal *journal, int first, int count)
{
    for (int i = first; i < first + count; ++i) {
        appendRecord(store, i);
        if (journal)
            journal->update();
    }
}

QByteArray contents(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot open)");
}

QByteArray exported(MeasurementData &store)
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("export.csv"));
    return store.exportCSV(fileName) ? contents(fileName) : QByteArray("(export failed)");
}

// An earlier journal that holds something to go back to.
QByteArray csvWithOneRecord()
{
    MeasurementData oneRecord;
    appendRecords(oneRecord, nullptr, 0, 1);
    return exported(oneRecord);
}

QStringList fileNames(const QStringList &paths)
{
    QStringList names;
    for (const QString &path : paths)
        names << QFileInfo(path).fileName();
    return names;
}

void writeFile(const QString &fileName, const QByteArray &bytes)
{
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Limits the size of any file this process writes, as a full disk would, for the life of the
// object. Writing beyond it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &previous);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit previous;
    void (*previousHandler)(int);
};
} // namespace

class tst_RecordingJournal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void fileIsTheExport();
    void startsWithTheStoreRecords();
    void newFileOnClearAndImport();
    void keepsTheNewestFiles();
    void leavesAnotherInstancesFileAlone();
    void failureReportedOnce_data();
    void failureReportedOnce();
    void restoreLeavesOutAnUnfinishedLine_data();
    void restoreLeavesOutAnUnfinishedLine();
    void switchedOffInSettings();

private:
    std::unique_ptr<QTemporaryDir> workDir;
    QString folder;
};

void tst_RecordingJournal::initTestCase()
{
    applicationName = QStringLiteral("TAVO-Rarivazi");
    companyName = QStringLiteral("Brenquist");
}

void tst_RecordingJournal::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    folder = workDir->filePath(QStringLiteral("journal"));
}

void tst_RecordingJournal::fileIsTheExport()
{
    MeasurementData store;
    auto journal = std::make_unique<RecordingJournal>(&store, folder, journalOptions());
    QVERIFY(journal->start());
    const QString fileName = journal->fileName();
    QCOMPARE(RecordingJournal::journalFiles(folder), QStringList{fileName});
    QVERIFY2(QRegularExpression(QStringLiteral("^journal-\\d{8}T\\d{6}\\.\\d{3}Z\\.csv$"))
                 .match(QFileInfo(fileName).fileName())
                 .hasMatch(),
             qPrintable(fileName));
    QVERIFY(!RecordingJournal::holdsRecords(fileName));

    // Each record reaches the file as it is accepted, byte for byte as the export writes it.
    for (int i = 0; i < 12; ++i) {
        appendRecords(store, journal.get(), i, 1);
        QCOMPARE(contents(fileName), exported(store));
    }
    QVERIFY(RecordingJournal::holdsRecords(fileName));

    // A record the store refuses (older than the last) is not journaled either.
    QVERIFY(!store.append(firstTime, 1, 0, 0, 0, 0, 0, 0));
    journal->update();
    journal.reset();
    QCOMPARE(contents(fileName), exported(store));
}

void tst_RecordingJournal::startsWithTheStoreRecords()
{
    // More than the journal writes in one slice, so that records arrive while it catches up.
    MeasurementData store;
    appendRecords(store, nullptr, 0, 45000);
    RecordingJournal journal(&store, folder, journalOptions());
    QVERIFY(journal.start());
    appendRecords(store, &journal, 45000, 3);
    const QByteArray all = exported(store);
    QTRY_COMPARE(QFileInfo(journal.fileName()).size(), qint64(all.size()));
    QCOMPARE(contents(journal.fileName()), all);
}

void tst_RecordingJournal::newFileOnClearAndImport()
{
    MeasurementData store;
    RecordingJournal journal(&store, folder, journalOptions());
    QVERIFY(journal.start());
    appendRecords(store, &journal, 0, 3);
    const QString beforeClear = journal.fileName();
    const QByteArray threeRecords = exported(store);

    store.clear();
    journal.update();
    const QString afterClear = journal.fileName();
    QVERIFY(afterClear != beforeClear);
    QCOMPARE(contents(beforeClear), threeRecords);

    // A file without records serves the next clear as well: clicking Clear again and again must
    // not push the journals worth keeping out.
    store.clear();
    journal.update();
    QCOMPARE(journal.fileName(), afterClear);
    appendRecords(store, &journal, 10, 2);

    // A file that cannot be opened leaves the store, and so the journal, as they were.
    QVERIFY(!store.importCSV(workDir->filePath(QStringLiteral("missing.csv"))));
    journal.update();
    QCOMPARE(journal.fileName(), afterClear);

    // An import replaces the records: the new file starts with them, and undoing the import is
    // importing the file before.
    QVERIFY(store.importCSV(beforeClear));
    journal.update();
    const QString afterImport = journal.fileName();
    QVERIFY(afterImport != afterClear);
    QTRY_COMPARE(contents(afterImport), threeRecords);
    QCOMPARE(RecordingJournal::journalFiles(folder),
             (QStringList{beforeClear, afterClear, afterImport}));
    QVERIFY(store.importCSV(afterClear));
    QCOMPARE(store.frameNr, (QVector<uint32_t>{1010, 1011}));
}

void tst_RecordingJournal::keepsTheNewestFiles()
{
    QVERIFY(QDir().mkpath(folder));
    const QByteArray withRecord = csvWithOneRecord();
    const QByteArray headerOnly = csvHeader(applicationName, companyName);
    QStringList earlier;
    for (int day = 1; day <= 12; ++day) {
        earlier << QStringLiteral("journal-202403%1T120000.000Z.csv")
                       .arg(day, 2, 10, QLatin1Char('0'));
        writeFile(QDir(folder).filePath(earlier.constLast()), withRecord);
    }
    // Started last, but nothing was recorded into it.
    writeFile(QDir(folder).filePath(QStringLiteral("journal-20240313T120000.000Z.csv")),
              headerOnly);
    // Started while the clock was ahead.
    const QString ahead = QStringLiteral("journal-20990101T000000.000Z.csv");
    writeFile(QDir(folder).filePath(ahead), withRecord);
    // Not ours, whatever their names.
    const QStringList others{QStringLiteral("journal-copy.csv"), QStringLiteral("notes.csv"),
                             QStringLiteral("journal-20240301T120000.000Z.csv.bak")};
    for (const QString &name : others)
        writeFile(QDir(folder).filePath(name), withRecord);

    MeasurementData store;
    RecordingJournal journal(&store, folder, journalOptions());
    QVERIFY(journal.start());

    // Nine earlier files with records and the new one; the oldest went first. The new one sorts
    // last even so, named just after the newest.
    const QStringList kept = fileNames(RecordingJournal::journalFiles(folder));
    QCOMPARE(kept.size(), RecordingJournal::keptFiles);
    QCOMPARE(kept.mid(0, 8), earlier.mid(4));
    QCOMPARE(kept.at(8), ahead);
    QCOMPARE(kept.last(), QStringLiteral("journal-20990101T000000.001Z.csv"));
    QCOMPARE(kept.last(), QFileInfo(journal.fileName()).fileName());
    for (const QString &name : others)
        QVERIFY2(QFile::exists(QDir(folder).filePath(name)), qPrintable(name));
}

void tst_RecordingJournal::leavesAnotherInstancesFileAlone()
{
    // A second instance started in the same folder, while the first has recorded nothing yet:
    // the first one's file is empty and, behind files started after it, the oldest.
    MeasurementData otherStore;
    auto other = std::make_unique<RecordingJournal>(&otherStore, folder, journalOptions());
    QVERIFY(other->start());
    const QString otherFile = other->fileName();
    QVERIFY(RecordingJournal::isInUse(otherFile));

    const QByteArray withRecord = csvWithOneRecord();
    QStringList later;
    for (int day = 1; day <= RecordingJournal::keptFiles + 1; ++day) {
        later << QDir(folder).filePath(
            QStringLiteral("journal-209801%1T120000.000Z.csv").arg(day, 2, 10, QLatin1Char('0')));
        writeFile(later.constLast(), withRecord);
    }
    QVERIFY(!RecordingJournal::isInUse(later.constFirst()));

    MeasurementData store;
    RecordingJournal journal(&store, folder, journalOptions());
    QVERIFY(journal.start());
    const QStringList kept = RecordingJournal::journalFiles(folder);
    QVERIFY(kept.contains(otherFile));
    QVERIFY(!kept.contains(later.at(0)) && !kept.contains(later.at(1)));
    QCOMPARE(kept.size(), RecordingJournal::keptFiles + 1);

    // Its records still reach the file it writes.
    appendRecords(otherStore, other.get(), 0, 3);
    QCOMPARE(contents(otherFile), exported(otherStore));
    other.reset();
    QVERIFY(!RecordingJournal::isInUse(otherFile));
}

void tst_RecordingJournal::failureReportedOnce_data()
{
    QTest::addColumn<bool>("diskFull");
    QTest::newRow("folder cannot be created") << false;
    QTest::newRow("disk full while recording") << true;
}

void tst_RecordingJournal::failureReportedOnce()
{
    QFETCH(bool, diskFull);
    // A regular file where the folder should be: not even root can create the folder then.
    if (!diskFull)
        writeFile(folder, "not a folder");

    constexpr rlim_t fileSizeLimit = 64 * 1024;
    struct stat output;
    if (diskFull && fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode))
        QSKIP("the test log goes to a file, which the file size limit would cut short");

    MeasurementData store;
    RecordingJournal journal(&store, folder, journalOptions());
    QSignalSpy failures(&journal, &RecordingJournal::failed);
    QSignalSpy resumptions(&journal, &RecordingJournal::resumed);
    constexpr int records = 2000; // about 150 KB of lines
    {
        std::unique_ptr<FileSizeLimit> limit;
        if (diskFull)
            limit = std::make_unique<FileSizeLimit>(fileSizeLimit);
        QCOMPARE(journal.start(), diskFull);
        appendRecords(store, &journal, 0, records);
    }
    QCOMPARE(failures.count(), 1);
    QVERIFY(!journal.isWriting());
    // Recording goes on in memory.
    QCOMPARE(store.timestamps.size(), records);
    appendRecords(store, &journal, records, 2);
    QCOMPARE(failures.count(), 1);

    if (diskFull) {
        // What reached the file before the disk was full reads back, as complete records.
        const QStringList files = RecordingJournal::journalFiles(folder);
        QCOMPARE(files.size(), 1);
        QVERIFY(QFileInfo(files.first()).size() <= qint64(fileSizeLimit));
        MeasurementData restored;
        QVERIFY(restored.importCSV(files.first(), MeasurementData::UnendedLastLine::Ignored));
        QVERIFY(restored.timestamps.size() > 100);
        // The file holds the values as text, so the comparison is of the text.
        const QByteArray restoredText = exported(restored);
        QVERIFY(restoredText.endsWith('\n'));
        QVERIFY(exported(store).startsWith(restoredText));
    }

    // The next clear tries a new file: where the disk has room again, the journal goes on.
    store.clear();
    journal.update();
    appendRecords(store, &journal, 0, 2);
    QCOMPARE(failures.count(), 1);
    QCOMPARE(journal.isWriting(), diskFull);
    QCOMPARE(resumptions.count(), diskFull ? 1 : 0);
    if (diskFull)
        QCOMPARE(contents(journal.fileName()), exported(store));
}

void tst_RecordingJournal::restoreLeavesOutAnUnfinishedLine_data()
{
    // How much of the last of three record lines reached the file.
    QTest::addColumn<int>("keptOfLastLine"); // -1: all but the line end, -2: all of it
    QTest::addColumn<bool>("asJournal");
    QTest::addColumn<int>("records");
    QTest::newRow("whole file") << -2 << true << 3;
    QTest::newRow("all but the line end") << -1 << true << 2;
    QTest::newRow("cut in the state word") << 60 << true << 2;
    QTest::newRow("cut in a number") << 32 << true << 2;
    QTest::newRow("cut after a separator") << 24 << true << 2;
    QTest::newRow("nothing of the last line") << 0 << true << 2;
    // Other programs' files need not end their last line.
    QTest::newRow("any CSV file without a last line end") << -1 << false << 3;
}

void tst_RecordingJournal::restoreLeavesOutAnUnfinishedLine()
{
    QFETCH(int, keptOfLastLine);
    QFETCH(bool, asJournal);
    QFETCH(int, records);

    MeasurementData original;
    appendRecords(original, nullptr, 0, 3);
    const QByteArray whole = exported(original);
    const int lastLineStart = whole.lastIndexOf('\n', whole.size() - 2) + 1;
    const int lastLineLength = whole.size() - lastLineStart; // with its "\n"
    QVERIFY(keptOfLastLine < lastLineLength - 1);
    const int kept = keptOfLastLine == -2   ? lastLineLength
                     : keptOfLastLine == -1 ? lastLineLength - 1
                                            : keptOfLastLine;
    const QString fileName = workDir->filePath(QStringLiteral("cut.csv"));
    writeFile(fileName, whole.left(lastLineStart + kept));

    MeasurementData restored;
    QVERIFY(restored.importCSV(fileName, asJournal ? MeasurementData::UnendedLastLine::Ignored
                                                   : MeasurementData::UnendedLastLine::Read));
    QCOMPARE(restored.timestamps, original.timestamps.mid(0, records));
    // The file holds the values as text, so the comparison is of the text.
    int wholeLines = whole.indexOf('\n');
    for (int i = 0; i < 4 + records; ++i) // the title line and a line per record after the comments
        wholeLines = whole.indexOf('\n', wholeLines + 1);
    QCOMPARE(exported(restored), whole.left(wholeLines + 1));
    QCOMPARE(RecordingJournal::holdsRecords(fileName), true);
}

void tst_RecordingJournal::switchedOffInSettings()
{
    const QString previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir->path()));
    QVERIFY(RecordingJournal::enabledIn(QSettings(settingsFileName, QSettings::IniFormat)));
    QCOMPARE(RecordingJournal::defaultFolder(), workDir->filePath(QStringLiteral("journal")));
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        settings.setValue(QStringLiteral("journal"), false);
    }
    const bool enabled = RecordingJournal::enabledIn(QSettings(settingsFileName, QSettings::IniFormat));
    QDir::setCurrent(previousDir);
    QVERIFY(!enabled);

    // A journal switched off writes nothing, and that is no failure.
    MeasurementData store;
    RecordingJournal::Options off = journalOptions();
    off.enabled = false;
    RecordingJournal journal(&store, folder, off);
    QSignalSpy failed(&journal, &RecordingJournal::failed);
    QVERIFY(journal.start());
    appendRecords(store, &journal, 0, 3);
    QVERIFY(journal.fileName().isEmpty());
    QCOMPARE(RecordingJournal::journalFiles(folder), QStringList());
    QCOMPARE(failed.count(), 0);
}

QTEST_MAIN(tst_RecordingJournal)
#include "tst_recordingjournal.moc"
