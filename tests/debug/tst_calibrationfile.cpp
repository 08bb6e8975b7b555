// Calibration files: reading the register image from the bytes, and the checks a file passes
// before it may be programmed, in their order. The files are made here, word by word.

#include "debug/calibrationfile.h"
#include "settings/devicesettings.h"

#include <QtTest>

#include <QBuffer>

namespace {

// The date-time is read on the local clock of the machine running the test, so the seconds stored
// in an image depend on its zone. Every check below builds its dates with this same helper, so the
// comparisons hold in any zone.
QDateTime local(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

// A calibration image for serial number 0x0012ABCD, calibrated on 2024-06-12 10:30:00 local time.
QVector<uint16_t> image(uint16_t testValue = 42, uint32_t serial = 0x0012ABCD,
                        const QDateTime &date = local(2024, 6, 12, 10, 30, 0))
{
    // Each word starts as 0x1000 plus its index, so a word taken from the wrong place shows a
    // different value. Only words 0, 2..3 and 144..145 are then overwritten.
    QVector<uint16_t> words(calibrationImageWords);
    for (int i = 0; i < words.size(); ++i)
        words[i] = uint16_t(0x1000 + i);
    words[0] = testValue;
    // The 32-bit serial number is stored high half first: 0x0012ABCD gives word 2 = 0x0012 and
    // word 3 = 0xABCD.
    words[2] = uint16_t(serial >> 16);
    words[3] = uint16_t(serial & 0xFFFF);
    // The seconds since the epoch are cut to 32 bits and split the same way, high half in word 144
    // and low half in word 145.
    const auto seconds = uint32_t(date.toSecsSinceEpoch());
    words[144] = uint16_t(seconds >> 16);
    words[145] = uint16_t(seconds & 0xFFFF);
    return words;
}

// Hands the bytes to readCalibrationImage through an in-memory, read-only device. Its result says
// whether the bytes held a complete image.
bool read(const QByteArray &bytes, QVector<uint16_t> &words)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return readCalibrationImage(buffer, words);
}

} // namespace

class tst_CalibrationFile : public QObject
{
    Q_OBJECT

private slots:
    void readsWordsLowByteFirst_data();
    void readsWordsLowByteFirst();
    void checks_data();
    void checks();
    void blockAndDate();
};

void tst_CalibrationFile::readsWordsLowByteFirst_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<uint16_t>("word0");
    QTest::addColumn<uint32_t>("serial");

    // The image as file bytes, two per word and low byte first, so word 0 = 42 begins the file
    // with 2A 00.
    QByteArray file = registerImageBytes(image());
    QTest::newRow("406 bytes") << file << true << uint16_t(42) << 0x0012ABCDu;
    QTest::newRow("longer: the rest is not read") << file + QByteArray(100, '\xFF') << true << uint16_t(42)
                                                  << 0x0012ABCDu;
    // A diagnostic dump has the same layout but ends after register 148.
    QTest::newRow("298 bytes, a dump") << file.left(298) << false << uint16_t(42) << 0x0012ABCDu;
    QTest::newRow("405 bytes") << file.left(405) << false << uint16_t(42) << 0x0012ABCDu;
    // Nothing to read gives the full image of zeros, so word 0 and the serial number are both 0.
    QTest::newRow("empty") << QByteArray() << false << uint16_t(0) << 0u;

    // Read low byte first, bytes 00 2A make 0x2A00 and not 42, so this file fails the test-value
    // check.
    QByteArray swapped = file;
    swapped[0] = 0x00;
    swapped[1] = 0x2A;
    QTest::newRow("bytes 00 2A") << swapped << true << uint16_t(0x2A00) << 0x0012ABCDu;
    // Serial number 65538: high half 1, low half 2.
    QByteArray serial = file;
    // Bytes 4..7 hold words 2 and 3. Read low byte first they are 0x0001 and 0x0002, and high half
    // first that gives 1 * 65536 + 2 = 65538.
    serial.replace(4, 4, QByteArray::fromHex("01000200"));
    QTest::newRow("bytes 01 00 02 00 at offset 4") << serial << true << uint16_t(42) << 65538u;
}

void tst_CalibrationFile::readsWordsLowByteFirst()
{
    QFETCH(QByteArray, bytes);
    // The vector starts with three unrelated words, which shows that the read replaces its
    // contents instead of adding to them.
    QVector<uint16_t> words{1, 2, 3};
    QTEST(read(bytes, words), "complete");
    // Always the full image, zero where the file ended.
    QCOMPARE(words.size(), calibrationImageWords);
    QTEST(words.at(0), "word0");
    QTEST(calibrationFileInfo(words).serialNumber, "serial");
    // For a short file, every word from bytes.size() / 2 on must be zero. With 405 bytes that is
    // word 202 on, so a last word that is only half present counts as zero. A full file keeps word
    // 202, the last, at its pattern value.
    if (bytes.size() < calibrationImageBytes)
        QCOMPARE(words.mid(bytes.size() / 2), QVector<uint16_t>(calibrationImageWords - bytes.size() / 2));
    else
        QCOMPARE(words.at(202), uint16_t(0x1000 + 202));
}

void tst_CalibrationFile::checks_data()
{
    QTest::addColumn<QVector<uint16_t>>("words");
    QTest::addColumn<int>("check");
    QTest::addColumn<QString>("text");

    const QString otherSensor = QStringLiteral("The selected calibration file does not match the connected TAVO!");
    const QString invalidDate = QStringLiteral("The selected calibration file has an invalid calibration date!");
    // Every row is checked against the sensor 0x0012ABCD, so only the image's serial number
    // decides the sensor check.
    const int valid = int(CalibrationFileCheck::Valid);
    QTest::newRow("valid") << image() << valid << QString();
    QTest::newRow("test value 0x2A00") << image(0x2A00) << int(CalibrationFileCheck::InvalidTestValue)
                                       << "Invalid Calibration File";
    QTest::newRow("another sensor") << image(42, 0x0012ABCE) << int(CalibrationFileCheck::OtherSensor)
                                    << otherSensor;
    // The last second of 2019 on the local clock fails and the next second passes, so the earliest
    // accepted date is 2020-01-01 00:00:00 local.
    QTest::newRow("2019-12-31 23:59:59 local") << image(42, 0x0012ABCD, local(2019, 12, 31, 23, 59, 59))
                                               << int(CalibrationFileCheck::InvalidDate) << invalidDate;
    QTest::newRow("2020-01-01 00:00:00 local") << image(42, 0x0012ABCD, local(2020, 1, 1, 0, 0, 0)) << valid
                                               << QString();
    // Seconds 0 is 1970, long before that limit.
    QTest::newRow("date 0") << image(42, 0x0012ABCD, QDateTime::fromSecsSinceEpoch(0))
                            << int(CalibrationFileCheck::InvalidDate) << invalidDate;
    // Only the first failing check is reported.
    QTest::newRow("all wrong: the test value") << image(0, 1, local(2010, 1, 1, 0, 0, 0))
                                               << int(CalibrationFileCheck::InvalidTestValue)
                                               << "Invalid Calibration File";
    QTest::newRow("sensor and date wrong: the sensor")
        << image(42, 1, local(2010, 1, 1, 0, 0, 0)) << int(CalibrationFileCheck::OtherSensor) << otherSensor;
}

void tst_CalibrationFile::checks()
{
    QFETCH(QVector<uint16_t>, words);
    const CalibrationFileCheck check = checkCalibrationFile(calibrationFileInfo(words), 0x0012ABCD);
    QTEST(int(check), "check");
    // The product name is passed in to be placed in the text. A valid file gives an empty text.
    QTEST(calibrationCheckText(check, QStringLiteral("TAVO")), "text");
}

void tst_CalibrationFile::blockAndDate()
{
    const QVector<uint16_t> words = image();
    const QVector<uint16_t> block = calibrationBlock(words);
    // The block is words 96 through 146 inclusive, which makes 51 words.
    QCOMPARE(block.size(), 51);
    QCOMPARE(block.first(), uint16_t(0x1000 + 96));
    QCOMPARE(block.last(), uint16_t(0x1000 + 146));

    const CalibrationFileInfo info = calibrationFileInfo(words);
    QCOMPARE(info.date, local(2024, 6, 12, 10, 30, 0));
    QCOMPARE(formatDeviceDate(info.date), QStringLiteral("2024-06-12 10:30:00"));
    // The date is the same in the registers of a dump, which end at 148.
    QCOMPARE(calibrationDate(words.mid(0, 149)), info.date);
    QVERIFY(!calibrationDate(words.mid(0, 145)).isValid());
}

QTEST_GUILESS_MAIN(tst_CalibrationFile)
#include "tst_calibrationfile.moc"
