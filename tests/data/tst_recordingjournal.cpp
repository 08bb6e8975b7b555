// The recording journal: the file it writes, when it starts a new one, how many it keeps, how it
// goes on after it could not write, and reading a journal back whose writer was stopped mid-line.

#include "base/globals.h"
#include "data/csvreader.h"
#include "data/csvwriter.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"
#include "tests/data/smallfilesystem.h"

#include <QSettings>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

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
    return CsvWriter(store, {applicationName, companyName}).write(fileName) ? contents(fileName)
                                                                             : QByteArray("(export failed)");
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
    void goesOnAfterAFailure_data();
    void goesOnAfterAFailure();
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
        QTRY_COMPARE(contents(fileName), exported(store));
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
    QTRY_COMPARE(contents(beforeClear), threeRecords);

    // A file without records serves the next clear as well: clicking Clear again and again must
    // not push the journals worth keeping out.
    store.clear();
    journal.update();
    QCOMPARE(journal.fileName(), afterClear);
    appendRecords(store, &journal, 10, 2);
    const QByteArray twoRecords = exported(store);
    QTRY_COMPARE(contents(afterClear), twoRecords);

    // A file that cannot be opened leaves the store, and so the journal, as they were.
    QVERIFY(!CsvReader(store).read(workDir->filePath(QStringLiteral("missing.csv"))));
    journal.update();
    QCOMPARE(journal.fileName(), afterClear);

    // An import replaces the records: the new file starts with them, and undoing the import is
    // importing the file before.
    QVERIFY(CsvReader(store).read(beforeClear));
    journal.update();
    const QString afterImport = journal.fileName();
    QVERIFY(afterImport != afterClear);
    QTRY_COMPARE(contents(afterImport), threeRecords);
    QCOMPARE(RecordingJournal::journalFiles(folder),
             (QStringList{beforeClear, afterClear, afterImport}));
    QVERIFY(CsvReader(store).read(afterClear));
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
    QTRY_COMPARE(contents(otherFile), exported(otherStore));
    other.reset();
    QVERIFY(!RecordingJournal::isInUse(otherFile));
}

void tst_RecordingJournal::goesOnAfterAFailure_data()
{
    QTest::addColumn<bool>("diskFull");
    QTest::addColumn<QString>("reason"); // how failed() begins and ends; %1: the file
    QTest::newRow("folder cannot be created") << false << QStringLiteral("cannot create the folder %1: File exists");
    QTest::newRow("disk full while recording") << true << QStringLiteral("cannot write %1: No space left on device");
}

void tst_RecordingJournal::goesOnAfterAFailure()
{
    QFETCH(bool, diskFull);
    QFETCH(QString, reason);

    // Unmounted last, once the journal has closed its file.
    SmallFileSystem disk(workDir->filePath(QStringLiteral("small")));
    if (diskFull) {
        if (!disk.isMounted())
            QSKIP("cannot mount a small file system here");
        folder = disk.filePath(QStringLiteral("journal"));
    } else {
        // A regular file where the folder should be: not even root can create the folder then.
        writeFile(folder, "not a folder");
    }

    MeasurementData store;
    RecordingJournal journal(&store, folder, journalOptions());
    AppendingFile::Timing timing;
    timing.retryIntervalMs = 100;
    timing.syncIntervalMs = 100;
    journal.setTiming(timing);
    QSignalSpy failures(&journal, &RecordingJournal::failed);
    QSignalSpy resumptions(&journal, &RecordingJournal::resumed);
    QCOMPARE(journal.start(), diskFull);
    appendRecords(store, &journal, 0, 5);
    if (diskFull) {
        QTRY_COMPARE(contents(journal.fileName()), exported(store));
        QVERIFY(disk.fill());
    }
    appendRecords(store, &journal, 5, 2000); // about 150 kB of lines
    QTRY_COMPARE(failures.count(), 1);
    QCOMPARE(failures.first().first().toString(), reason.arg(diskFull ? journal.fileName() : folder));
    // Tried again meanwhile, without a word more; recording goes on in memory.
    QVERIFY(!resumptions.wait(500));
    QCOMPARE(failures.count(), 1);
    appendRecords(store, &journal, 2005, 3);
    QCOMPARE(store.timestamps.size(), 2008);
    if (diskFull) {
        // What reached the file are whole record lines, in order.
        const QByteArray written = contents(journal.fileName());
        QVERIFY(written.endsWith('\n'));
        QVERIFY(exported(store).startsWith(written));
        QVERIFY(disk.makeRoom());
    } else {
        QVERIFY(QFile::remove(folder));
    }

    // Once there is room, or the folder can be made, the file holds every record of the store.
    QTRY_COMPARE_WITH_TIMEOUT(resumptions.count(), 1, 10000);
    QVERIFY(journal.isWriting());
    appendRecords(store, &journal, 2008, 2);
    QTRY_COMPARE(contents(journal.fileName()), exported(store));
    QCOMPARE(failures.count(), 1);
    QCOMPARE(RecordingJournal::journalFiles(folder), QStringList{journal.fileName()});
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
    QVERIFY(CsvReader(restored).read(fileName, asJournal ? CsvReader::UnendedLastLine::Ignored
                                                         : CsvReader::UnendedLastLine::Read));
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
