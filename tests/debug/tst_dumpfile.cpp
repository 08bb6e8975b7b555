// The diagnostic dump file: its name from the serial number and the minute, its 298 bytes, and
// a file of the same name replaced entirely.

#include "debug/calibrationfile.h"
#include "debug/dumpfile.h"

#include <QtTest>

// Tests for the dump-file helpers, all run without a GUI event loop.
class tst_DumpFile : public QObject
{
    Q_OBJECT

private slots:
    void fileName_data();
    void fileName();
    void contents();
    void replacesALongerFile();
    void unwritableFileIsReported();
};

void tst_DumpFile::fileName_data()
{
    QTest::addColumn<uint>("serial");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("name");

    const QDateTime morning(QDate(2025, 3, 4), QTime(9, 7, 59), Qt::LocalTime);
    // The serial is written one byte at a time, most significant byte first, and the time keeps
    // only the minute, so 09:07:59 gives T09-07.
    QTest::newRow("bytes 0A 0B 0C 0D") << 0x0A0B0C0Du << morning << "dump-0A-0B-0C-0D-2025-03-04T09-07.bin";
    QTest::newRow("no sensor known") << 0u << morning << "dump-00-00-00-00-2025-03-04T09-07.bin";
    QTest::newRow("letters in upper case") << 0xFEDCBA98u << QDateTime(QDate(2024, 12, 31), QTime(23, 59), Qt::LocalTime)
                                           << "dump-FE-DC-BA-98-2024-12-31T23-59.bin";
}

void tst_DumpFile::fileName()
{
    QFETCH(uint, serial);
    QFETCH(QDateTime, time);
    QTEST(dumpFileName(serial, time), "name");
}

void tst_DumpFile::contents()
{
    QVector<uint16_t> registers(DumpBlock::registerCount);
    // Register i holds 0x0100*i + 3, so register 1 is 0x0103, which is stored low byte first as 03
    // 01.
    for (int i = 0; i < registers.size(); ++i)
        registers[i] = uint16_t(0x0100 * i + 3);
    registers[0] = 42;
    registers[148] = 0xBEEF;

    const QByteArray bytes = registerImageBytes(registers);
    // 298 bytes means two bytes per register, so index 148 is the last register that gets written.
    QCOMPARE(bytes.size(), 298);
    // Register 0 (42) becomes 2a 00 and register 1 becomes 03 01, which shows the bytes are
    // little-endian.
    QCOMPARE(bytes.left(4), QByteArray::fromHex("2a000301"));
    QCOMPARE(bytes.right(2), QByteArray::fromHex("efbe"));
}

void tst_DumpFile::replacesALongerFile()
{
    QTemporaryDir dir;
    const QString fileName = dir.filePath(QStringLiteral("dump.bin"));
    {
        QFile old(fileName);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The old file is 406 bytes, longer than the new 298, so any leftover 'x' bytes would show
        // up in readAll.
        old.write(QByteArray(406, 'x'));
    }

    const QByteArray contents(298, '\x2A');
    QVERIFY(writeDumpFile(fileName, contents));
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), contents);
}

void tst_DumpFile::unwritableFileIsReported()
{
    // A folder of that name cannot be opened as a file, not even by root.
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("dump.bin")));
    // The warning must appear, because a message that is ignored but never sent fails the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^DebugTab: cannot open dump file .*dump\\.bin")));
    QVERIFY(!writeDumpFile(dir.filePath(QStringLiteral("dump.bin")), QByteArray(298, '\0')));
}

QTEST_GUILESS_MAIN(tst_DumpFile)
#include "tst_dumpfile.moc"
