// The sensor's settings block as the panel decodes it, and the register writes that store a
// changed configuration, with and without a restart of the sensor.

#include "settings/devicesettings.h"

#include <QtTest>

namespace {

// A block as a sensor at 19200 baud, "none, 1", address 1 answers it.
QVector<uint16_t> settingsBlock()
{
    QVector<uint16_t> block(settingsBlockSize, 0);
    block[1] = 3;                         // hardware revision
    block[2] = 0x0012;                    // serial number, high word first
    block[3] = 0xABCD;
    block[4] = 0x6704;                    // firmware date: 1728316800 = 2024-10-07T16:00:00Z
    block[5] = 0x0580;
    block[34] = 0x0000;                   // 19200 baud
    block[35] = 0x4B00;
    block[36] = 17;                       // address
    block[37] = 3;                        // "even, 2"
    block[38] = 10;                       // filter length, s
    block[40] = 22;                       // output 1: temperature -20..150 degC
    block[41] = 0xF830;
    block[42] = 15000;
    block[44] = 26;                       // output 2: kinematic viscosity 0..700 cSt in tenths
    block[45] = 0;
    block[46] = 7000;
    // Registers the panel does not read must not leak into what it shows.
    block[0] = 0xFFFF;
    block[39] = 0xFFFF;
    block[43] = 0xFFFF;
    return block;
}

LineChoice connectedLine()
{
    return {19200, 0, 1};
}

DeviceSettingsChoice unchangedChoice()
{
    DeviceSettingsChoice choice;
    choice.line = connectedLine();
    choice.filterLength = 10;
    choice.analogOutputs[0] = {AnalogSource::temperature, -20.0, 150.0, std::nullopt};
    choice.analogOutputs[1] = {AnalogSource::density, 990.5, 1000.0, std::nullopt};
    return choice;
}

// Every write as it goes out on the line, the access and the commands included.
QVector<RegisterWrite> wireWrites(const SettingsWritePlan &plan)
{
    QVector<RegisterWrite> writes;
    for (int step = 0; step < lockedWriteStepCount(plan.write); ++step)
        writes.append(lockedWriteStep(plan.write, step));
    return writes;
}

QVector<int> registersOf(const SettingsWritePlan &plan)
{
    QVector<int> registers;
    for (const RegisterWrite &write : wireWrites(plan))
        registers.append(write.firstReg);
    return registers;
}

} // namespace

class tst_DeviceSettings : public QObject
{
    Q_OBJECT

private slots:
    void decodesTheBlock();
    void serialNumber_data();
    void serialNumber();
    void writeOrder_data();
    void writeOrder();
    void writesCarryThePanelsValues();
};

void tst_DeviceSettings::decodesTheBlock()
{
    const DeviceSettings settings = decodeSettingsBlock(settingsBlock());

    QCOMPARE(settings.hardwareRevision, uint16_t(3));
    QCOMPARE(settings.serialNumber, 0x0012ABCDu);
    // Seconds since the epoch in UTC, shown in local time; 1728316800 is 2024-10-07 16:00 UTC
    // (date -u -d @1728316800).
    QCOMPARE(settings.firmwareDate.toUTC(), QDateTime(QDate(2024, 10, 7), QTime(16, 0), Qt::UTC));
    QCOMPARE(settings.firmwareDate.timeSpec(), Qt::LocalTime);
    QCOMPARE(settings.baudrate, 19200u);
    QCOMPARE(settings.address, uint16_t(17));
    QCOMPARE(settings.mode, uint16_t(3));
    QCOMPARE(settings.filterLength, uint16_t(10));
    QCOMPARE(settings.analogOutputs[0].source, AnalogSource::temperature);
    QCOMPARE(settings.analogOutputs[0].at4mA, -20.0);
    QCOMPARE(settings.analogOutputs[0].at20mA, 150.0);
    QCOMPARE(settings.analogOutputs[1].source, AnalogSource::kinematicViscosity);
    QCOMPARE(settings.analogOutputs[1].unit, QStringLiteral("cSt"));
    QCOMPARE(settings.analogOutputs[1].at20mA, 700.0);

    QCOMPARE(formatDeviceDate(QDateTime(QDate(2024, 10, 8), QTime(7, 5, 9))),
             QStringLiteral("2024-10-08 07:05:09"));
}

void tst_DeviceSettings::serialNumber_data()
{
    QTest::addColumn<uint>("serial");
    QTest::addColumn<QString>("text");

    QTest::newRow("leading zero bytes kept") << 0x0012ABCDu << "00-12-AB-CD";
    QTest::newRow("upper case") << 0x1A2B3C4Du << "1A-2B-3C-4D";
    QTest::newRow("zero") << 0u << "00-00-00-00";
    QTest::newRow("all ones") << 0xFFFFFFFFu << "FF-FF-FF-FF";
}

void tst_DeviceSettings::serialNumber()
{
    QFETCH(uint, serial);
    QTEST(formatSerialNumber(serial), "text");
}

void tst_DeviceSettings::writeOrder_data()
{
    QTest::addColumn<uint>("baudrate");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("address");
    QTest::addColumn<double>("temperature20mA");
    QTest::addColumn<double>("density4mA");
    QTest::addColumn<QVector<int>>("registers");
    QTest::addColumn<bool>("reboot");
    QTest::addColumn<QVector<int>>("refused"); // the outputs left out

    const QVector<int> keepLine{32, 34, 37, 36, 40, 44, 38, 33, 32};
    const QVector<int> restart{32, 34, 37, 36, 40, 44, 38, 33, 33};

    QTest::newRow("nothing of the line changes: access closed at the end")
        << 19200u << 0 << 1 << 150.0 << 990.5 << keepLine << false << QVector<int>{};
    QTest::newRow("new address: reboot instead")
        << 19200u << 0 << 5 << 150.0 << 990.5 << restart << true << QVector<int>{};
    QTest::newRow("new baud rate: reboot")
        << 38400u << 0 << 1 << 150.0 << 990.5 << restart << true << QVector<int>{};
    QTest::newRow("new parity: reboot")
        << 19200u << 2 << 1 << 150.0 << 990.5 << restart << true << QVector<int>{};
    QTest::newRow("refused output 2 is left out, the rest still written")
        << 19200u << 0 << 1 << 150.0 << -1.0 << QVector<int>{32, 34, 37, 36, 40, 38, 33, 32} << false
        << QVector<int>{2};
    QTest::newRow("refused output 1 is left out, output 2 still written")
        << 19200u << 0 << 1 << 300.1 << 990.5 << QVector<int>{32, 34, 37, 36, 44, 38, 33, 32} << false
        << QVector<int>{1};
    QTest::newRow("both refused, with a reboot")
        << 19200u << 0 << 2 << 300.1 << -1.0 << QVector<int>{32, 34, 37, 36, 38, 33, 33} << true
        << QVector<int>{1, 2};
}

void tst_DeviceSettings::writeOrder()
{
    QFETCH(uint, baudrate);
    QFETCH(int, mode);
    QFETCH(int, address);
    QFETCH(double, temperature20mA);
    QFETCH(double, density4mA);

    DeviceSettingsChoice choice = unchangedChoice();
    choice.line = {baudrate, mode, address};
    choice.analogOutputs[0].at20mA = temperature20mA;
    choice.analogOutputs[1].at4mA = density4mA;

    const SettingsWritePlan plan = planSettingsWrite(choice, connectedLine(), QDateTime());
    QTEST(registersOf(plan), "registers");
    QTEST(plan.reboot, "reboot");
    QTEST(plan.refusedOutputs, "refused");
}

void tst_DeviceSettings::writesCarryThePanelsValues()
{
    DeviceSettingsChoice choice = unchangedChoice();
    const QVector<RegisterWrite> expected{
        {32, {0x5A3C}},
        {34, {0x0000, 0x4B00}}, // 19200 = 0x4B00, high word first
        {37, {0}},
        {36, {1}},
        {40, {22, 0xF830, 15000}},
        {44, {19, 9905, 10000}},
        {38, {10}},
        {33, {1}},
        {32, {0}},
    };
    QCOMPARE(wireWrites(planSettingsWrite(choice, connectedLine(), QDateTime())), expected);

    choice.line = {115200, 5, 247};
    const QVector<RegisterWrite> restart = wireWrites(planSettingsWrite(choice, connectedLine(), QDateTime()));
    QCOMPARE(restart.at(1), (RegisterWrite{34, {0x0001, 0xC200}})); // 115200 = 0x1C200
    QCOMPARE(restart.at(2), (RegisterWrite{37, {5}}));
    QCOMPARE(restart.at(3), (RegisterWrite{36, {247}}));
    QCOMPARE(restart.last(), (RegisterWrite{33, {255}}));

    // An output whose source the panel cannot show goes back as the sensor had it, whatever the
    // boxes hold: here the mapped viscosity (27) while mapping is off.
    choice.line = connectedLine();
    choice.analogOutputs[1] = {QStringLiteral("kinematic Viscosity mapped"), 0.0, 0.0,
                               std::array<uint16_t, 3>{27, 10, 5000}};
    QCOMPARE(wireWrites(planSettingsWrite(choice, connectedLine(), QDateTime())).at(5),
             (RegisterWrite{44, {27, 10, 5000}}));
}

QTEST_GUILESS_MAIN(tst_DeviceSettings)
#include "tst_devicesettings.moc"
