// The air scan's evaluation: the registers it takes from the polled block, the deviation from
// the air model in single precision, the verdict at each limit and the read-outs.
// Known answers of the deviation were computed apart, in Python, rounding every intermediate
// result to single precision (struct.pack('f', x)), in the order of operations used here.

#include "debug/airscan.h"
#include "modbus/frames.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {

const float notANumber = std::numeric_limits<float>::quiet_NaN();

void putFloat(QVector<uint16_t> &block, int reg, float value)
{
    const QVector<uint16_t> words = ModbusFrames::fromFloat(value);
    block[reg - AirScanRegister::first] = words.at(0);
    block[reg - AirScanRegister::first + 1] = words.at(1);
}

AirScanReading reading(float T, float fr, float f0, float a1, float a2, float Q, float Q0, float b1, float b2)
{
    AirScanReading r;
    r.status = 1;
    r.T = T;
    r.fr = fr;
    r.f0 = f0;
    r.a1 = a1;
    r.a2 = a2;
    r.Q = Q;
    r.Q0 = Q0;
    r.b1 = b1;
    r.b2 = b2;
    r.D = 3.8e-6f;
    return r;
}

const QString frequencyLine = QStringLiteral("Deviation of resonance frequency fr is too high.\n");
const QString qualityLine = QStringLiteral("Deviation of quality factor Q is too high.\n");
const QString admittanceLine = QStringLiteral("Resonance admittance D is too low.\n");
const QString cleanAdvice = QStringLiteral("Please clean sensor and try again.");
const QString good = QStringLiteral("Air scan looks good.");

} // namespace

Q_DECLARE_METATYPE(AirScanReading)

class tst_AirScan : public QObject
{
    Q_OBJECT

private slots:
    void decodeTakesEachValueFromItsRegister();
    void deviation_data();
    void deviation();
    void verdictAndReadOuts_data();
    void verdictAndReadOuts();
};

void tst_AirScan::decodeTakesEachValueFromItsRegister()
{
    // Every value distinct, and the registers between them filled, so a wrong offset shows.
    QVector<uint16_t> block(AirScanRegister::blockSize, 0x4242);
    block[AirScanRegister::status - AirScanRegister::first] = 0xFFFE;
    putFloat(block, 66, 7390.5f);
    putFloat(block, 68, 1700.0f);
    putFloat(block, 70, 4.25f); // a value the evaluation does not use
    putFloat(block, 72, 3.8e-6f);
    putFloat(block, 82, 23.0f);
    putFloat(block, 124, 7412.5f);
    putFloat(block, 126, -1.2e-4f);
    putFloat(block, 128, 2.0e-7f);
    putFloat(block, 130, 1850.0f);
    putFloat(block, 132, -2.0e-3f);
    putFloat(block, 134, 1.0e-5f);

    const AirScanReading r = decodeAirScanBlock(block);
    QCOMPARE(r.status, int16_t(-2));
    QCOMPARE(r.fr, 7390.5f);
    QCOMPARE(r.Q, 1700.0f);
    QCOMPARE(r.D, 3.8e-6f);
    QCOMPARE(r.T, 23.0f);
    QCOMPARE(r.f0, 7412.5f);
    QCOMPARE(r.a1, -1.2e-4f);
    QCOMPARE(r.a2, 2.0e-7f);
    QCOMPARE(r.Q0, 1850.0f);
    QCOMPARE(r.b1, -2.0e-3f);
    QCOMPARE(r.b2, 1.0e-5f);
}

void tst_AirScan::deviation_data()
{
    QTest::addColumn<AirScanReading>("reading");
    QTest::addColumn<double>("dFr");
    QTest::addColumn<double>("dQ");

    // At T = 0 the model is f0 and Q0 themselves.
    QTest::newRow("T = 0: f0 and Q0") << reading(0, 989.5f, 1000, 5, 7, 3000, 2000, 5, 7) << -10.5 << 0.5;
    // (0.125 * 2) * 2 + (0.25 * 2 + 1) = 2, exact in float; swapping a1 and a2 would give 2.25.
    QTest::newRow("linear and quadratic terms")
        << reading(2, 1990, 1000, 0.25f, 0.125f, 1500, 500, 0.25f, 0.125f) << -10.0 << 0.5;
    // The simulated sensor's air model. In double dFr would be 1.4742575.
    QTest::newRow("in single precision")
        << reading(23, 7394.3f, 7412.5f, -1.2e-4f, 2.0e-7f, 1703.7f, 1850, -2.0e-3f, 1.0e-5f)
        << 1.47412109375 << -0.039999425411224365;
}

void tst_AirScan::deviation()
{
    QFETCH(AirScanReading, reading);
    const AirScanDeviation deviation = airScanDeviation(reading);
    QTEST(double(deviation.dFr), "dFr");
    QTEST(double(deviation.dQ), "dQ");
    QCOMPARE(deviation.D, reading.D);
}

void tst_AirScan::verdictAndReadOuts_data()
{
    QTest::addColumn<float>("dFr");
    QTest::addColumn<float>("dQ");
    QTest::addColumn<float>("D");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("devFr");
    QTest::addColumn<QString>("devQ");
    QTest::addColumn<QString>("devD");

    QTest::newRow("all within") << 1.47412109375f << -0.04f << 3.8e-6f << good << "1.47" << "-4.0" << "3.80";
    QTest::newRow("dFr -10.5") << -10.5f << 0.0f << 3.8e-6f << frequencyLine + cleanAdvice << "-10.50" << "0.0"
                               << "3.80";
    QTest::newRow("dFr 10.0 is within") << 10.0f << 0.0f << 3.8e-6f << good << "10.00" << "0.0" << "3.80";
    QTest::newRow("dFr one step above 10")
        << std::nextafter(10.0f, 11.0f) << 0.0f << 3.8e-6f << frequencyLine + cleanAdvice << "10.00" << "0.0"
        << "3.80";
    // The float nearest 0.1 is 0.100000001490116..., above 0.1 once widened.
    QTest::newRow("dQ the float nearest 0.1") << 0.0f << 0.1f << 3.8e-6f << qualityLine + cleanAdvice << "0.00"
                                              << "10.0" << "3.80";
    QTest::newRow("dQ -0.5: only a high Q fails") << 0.0f << -0.5f << 3.8e-6f << good << "0.00" << "-50.0"
                                                  << "3.80";
    // The float nearest 1.5e-6 is 1.50000005e-6, at or above the limit once widened.
    QTest::newRow("D the float nearest 1.5e-6") << 0.0f << 0.0f << 1.5e-6f << good << "0.00" << "0.0" << "1.50";
    QTest::newRow("D 1.0e-6") << 0.0f << 0.0f << 1.0e-6f << admittanceLine + cleanAdvice << "0.00" << "0.0"
                              << "1.00";
    QTest::newRow("all three, in this order")
        << -23.4f << 0.18f << 0.9e-6f << frequencyLine + qualityLine + admittanceLine + cleanAdvice << "-23.40"
        << "18.0" << "0.90";
    // A sensor without an air model (registers 0xFFFF are NaN) must not look good.
    QTest::newRow("no numbers") << notANumber << notANumber << notANumber << frequencyLine + qualityLine + admittanceLine + cleanAdvice
                                << "nan" << "nan" << "nan";
    QTest::newRow("infinite frequency deviation")
        << std::numeric_limits<float>::infinity() << 0.0f << 3.8e-6f << frequencyLine + cleanAdvice << "inf"
        << "0.0" << "3.80";
}

void tst_AirScan::verdictAndReadOuts()
{
    QFETCH(float, dFr);
    QFETCH(float, dQ);
    QFETCH(float, D);
    const AirScanDeviation deviation{dFr, dQ, D};

    QTEST(airScanMessage(deviation), "message");
    const AirScanTexts texts = airScanTexts(deviation);
    QTEST(texts.devFr, "devFr");
    QTEST(texts.devQ, "devQ");
    QTEST(texts.D, "devD");
}

QTEST_GUILESS_MAIN(tst_AirScan)
#include "tst_airscan.moc"
