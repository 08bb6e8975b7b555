// The writer thread of the record files on a real file system that fills up and gets room again:
// nothing lost, nothing twice, no cut line, one failure and one resumption; and what it drops
// once more waits than it may hold.

#include "data/appendingfile.h"
#include "tests/data/smallfilesystem.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {
// Short, so that a test sees several retries and flushes within a second.
AppendingFile::Timing shortTiming()
{
    AppendingFile::Timing timing;
    timing.syncIntervalMs = 100;
    timing.retryIntervalMs = 100;
    return timing;
}

// Line i, 66 bytes as a record line is.
QByteArray line(int i)
{
    return QStringLiteral("2024-03-05T14:%1:00.000;%2;12.35;10.80;874.6;-2.50;0x0000;nan\n")
        .arg(i % 60, 2, 10, QLatin1Char('0'))
        .arg(100000 + i)
        .toLatin1();
}

QByteArray lines(int first, int count)
{
    QByteArray bytes;
    for (int i = first; i < first + count; ++i)
        bytes += line(i);
    return bytes;
}

QByteArray contents(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot open)");
}

int createFile(const QString &fileName)
{
    return ::open(QFile::encodeName(fileName).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}
} // namespace

class tst_AppendingFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void keepsEveryLineThroughAFullDisk_data();
    void keepsEveryLineThroughAFullDisk();
    void dropsBeyondThePendingLimit();

private:
    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<SmallFileSystem> disk;
};

void tst_AppendingFile::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    disk = std::make_unique<SmallFileSystem>(workDir->filePath(QStringLiteral("small")));
    if (!disk->isMounted())
        QSKIP("cannot mount a small file system here");
}

void tst_AppendingFile::cleanup()
{
    disk.reset();
    workDir.reset();
}

void tst_AppendingFile::keepsEveryLineThroughAFullDisk_data()
{
    // Lines the file took before the disk was full.
    QTest::addColumn<int>("before");
    QTest::newRow("full before the first line") << 0;
    // The first chunk after them is larger than the room left in the file's last page: part of
    // it is written, and must not stay.
    QTest::newRow("full after some lines") << 30;
}

void tst_AppendingFile::keepsEveryLineThroughAFullDisk()
{
    QFETCH(int, before);
    const QString fileName = disk->filePath(QStringLiteral("records.csv"));
    AppendingFile file(shortTiming());
    QSignalSpy failures(&file, &AppendingFile::failed);
    QSignalSpy resumptions(&file, &AppendingFile::resumed);
    QVERIFY(file.start(fileName, createFile(fileName)));
    for (int i = 0; i < before; ++i)
        file.append(line(i), 1);
    QTRY_COMPARE(file.recordsWritten(), qint64(before));

    QVERIFY(disk->fill());
    constexpr int chunkLines = 100; // 6.6 kB: more than a page
    constexpr int singleLines = 20;
    file.append(lines(before, chunkLines), chunkLines);
    for (int i = before + chunkLines; i < before + chunkLines + singleLines; ++i)
        file.append(line(i), 1);
    QTRY_COMPARE(failures.count(), 1);
    QCOMPARE(failures.first().first().toString(),
             QStringLiteral("cannot write ") + fileName + QStringLiteral(": No space left on device"));
    // Retried meanwhile, without a word more, and nothing of the lines that wait in the file.
    QVERIFY(!resumptions.wait(500));
    QCOMPARE(failures.count(), 1);
    QCOMPARE(contents(fileName), lines(0, before));
    QCOMPARE(file.recordsPending(), qint64(chunkLines + singleLines));
    QCOMPARE(file.recordsWritten(), qint64(before));

    QVERIFY(disk->makeRoom());
    QTRY_COMPARE_WITH_TIMEOUT(resumptions.count(), 1, 10000);
    QCOMPARE(resumptions.first().first().toLongLong(), qint64(chunkLines + singleLines));
    const int all = before + chunkLines + singleLines;
    QTRY_COMPARE(file.recordsWritten(), qint64(all));
    file.append(line(all), 1);
    QVERIFY(file.finish());
    QCOMPARE(contents(fileName), lines(0, all + 1));
    QCOMPARE(file.recordsPending(), qint64(0));
    QCOMPARE(file.recordsDropped(), qint64(0));
    QCOMPARE(failures.count(), 1);
}

void tst_AppendingFile::dropsBeyondThePendingLimit()
{
    // Full from the start, so that every line waits.
    const QString fileName = disk->filePath(QStringLiteral("records.csv"));
    const int fd = createFile(fileName);
    QVERIFY(disk->fill());
    AppendingFile file(shortTiming());
    QSignalSpy failures(&file, &AppendingFile::failed);
    QSignalSpy resumptions(&file, &AppendingFile::resumed);
    constexpr int kept = 10;
    file.setPendingLimit(kept * line(0).size());
    QVERIFY(file.start(fileName, fd));

    // Said once when dropping begins, and with the count when records are kept again.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^AppendingFile: .*records\\.csv cannot take records now and 0\\.0 MB of them wait; "
        "records are dropped until it takes them again$")));
    for (int i = 0; i < 25; ++i)
        file.append(line(i), 1);
    QCOMPARE(file.recordsPending(), qint64(kept));
    QCOMPARE(file.recordsDropped(), qint64(15));
    QTRY_COMPARE(failures.count(), 1);

    QVERIFY(disk->makeRoom());
    QTRY_COMPARE_WITH_TIMEOUT(resumptions.count(), 1, 10000);
    QCOMPARE(resumptions.first().first().toLongLong(), qint64(kept));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral(
        "^AppendingFile: records are kept for .*records\\.csv again; 15 were dropped$")));
    file.append(line(25), 1);
    QVERIFY(file.finish());
    QCOMPARE(contents(fileName), lines(0, kept) + line(25));
    QCOMPARE(file.recordsWritten(), qint64(kept + 1));
    QCOMPARE(file.recordsDropped(), qint64(15));
}

QTEST_GUILESS_MAIN(tst_AppendingFile)
#include "tst_appendingfile.moc"
