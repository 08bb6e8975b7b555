// The whole application on a bad line: live polling of the simulated sensor while every kind of
// line fault hits requests at random, then the sensor vanishing and coming back. What the sensor
// put on the line intact is its own log; what the application kept is the store.
//
// TAVO_FAULT_CAMPAIGN_SECONDS sets the length of the faulty stretch (60 s unless given),
// TAVO_FAULT_CAMPAIGN_SEED the simulator's seed (fixed unless given, so a failure repeats).

#include "base/globals.h"
#include "app/mainwindow.h"
#include "data/currentdatatab.h"
#include "data/measurementdata.h"
#include "modbus/registermap.h"
#include "tests/support/findwidget.h"
#include "tests/support/simulator.h"

#include <QtTest>

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMap>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>

#include <cmath>

namespace {

// One poll in twenty meets each kind of fault; together they spoil about a third of the polls.
const QStringList faultRules = {
    QStringLiteral("no-reply:p=0.05"), QStringLiteral("bad-crc:p=0.05"),
    QStringLiteral("wrong-address:p=0.05"), QStringLiteral("exception:p=0.05"),
    QStringLiteral("split:p=0.05"), QStringLiteral("late:p=0.05"),
    QStringLiteral("stray:p=0.05"),
};

// The 3000 ms time-out, a late reply's 3500 ms, the 100 ms quiet time and a poll; doubled for
// a slow sanitizer build.
constexpr int linkWaitMs = 15000;

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

int campaignSeconds()
{
    return envInt("TAVO_FAULT_CAMPAIGN_SECONDS", 60);
}

// The measurement blocks the sensor sent intact, by frame number, from its reply log.
QMap<uint32_t, QVector<uint16_t>> intactMeasurements(const QString &logFile)
{
    QMap<uint32_t, QVector<uint16_t>> blocks;
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return blocks;
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() != 1 + measurementBlockSize || fields.first().toInt() != measurementFirstReg)
            continue;
        QVector<uint16_t> block;
        for (int i = 1; i < fields.size(); ++i)
            block.append(uint16_t(fields.at(i).toUInt()));
        blocks.insert(decodeMeasurementBlock(block, firmwareDate).frameNr, block);
    }
    return blocks;
}

bool sameValue(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

} // namespace

class tst_FaultCampaign : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void randomFaultsOnTheLivePoll();
    void sensorUnpluggedAndBack();

private:
    QString path(const QString &name) const { return workDir.filePath(name); }
    QString errorText() const { return errorLabel ? errorLabel->text() : QString(); }
    void startSimulator(const QString &replyLog);
    // Through the Settings tab, as a user would: pick the sensor's entry, Disconnect, Connect.
    bool reconnect();
    // The store's records from index `from` on must be measurements the sensor sent intact,
    // each once, in the order it sent them, with the values it sent.
    void checkRecordsAgainst(const QString &replyLog, int from);

    QTemporaryDir workDir;
    QString previousDir;
    QScopedPointer<Simulator> sim;
    QScopedPointer<MainWindow> window;
    QTabWidget *tabs = nullptr;
    QLabel *errorLabel = nullptr;
};

void tst_FaultCampaign::initTestCase()
{
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir.path()));
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        settings.setValue(QStringLiteral("extraPorts"), path(QStringLiteral("sensor")));
    }
    startSimulator(path(QStringLiteral("replies-1.log")));

    window.reset(new MainWindow);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.data()));
    tabs = find<QTabWidget>(*window, "tabWidget");
    QVERIFY(tabs);
    // The link's error text: the status bar label that shows what the window is given to show.
    const QString marker = QStringLiteral("Modbus Error: marker");
    window->showModbusError(marker);
    for (QLabel *label : window->statusBar()->findChildren<QLabel *>()) {
        if (label->text() == marker)
            errorLabel = label;
    }
    window->showModbusError(QString());
    QVERIFY(errorLabel);
}

void tst_FaultCampaign::cleanupTestCase()
{
    window.reset();
    sim.reset();
    QDir::setCurrent(previousDir);
}

void tst_FaultCampaign::startSimulator(const QString &replyLog)
{
    const int seed = envInt("TAVO_FAULT_CAMPAIGN_SEED", 20261212);
    sim.reset(new Simulator({QStringLiteral("--link"), path(QStringLiteral("sensor")),
                             QStringLiteral("--reply-log"), replyLog,
                             QStringLiteral("--seed"), QString::number(seed)}));
    QVERIFY2(!sim->portName().isEmpty(), qPrintable(sim->errorText()));
}

bool tst_FaultCampaign::reconnect()
{
    tabs->setCurrentWidget(find<QWidget>(*window, "tab_settings"));
    auto *ports = find<QComboBox>(*window, "comboBox_serialPort");
    auto *deviceSettings = find<QGroupBox>(*window, "groupBox_settings");
    const QString entry = path(QStringLiteral("sensor")) + QStringLiteral(" : virtual port");
    if (!QTest::qWaitFor([&] { return ports->findText(entry) >= 0; }, 5000))
        return false;
    ports->setCurrentIndex(ports->findText(entry));
    find<QAbstractButton>(*window, "pushButton_disconnect")->click();
    find<QAbstractButton>(*window, "pushButton_connect")->click();
    const bool connected = QTest::qWaitFor([&] { return deviceSettings->isEnabled(); }, linkWaitMs);
    tabs->setCurrentWidget(find<QWidget>(*window, "tab_currentData"));
    return connected;
}

void tst_FaultCampaign::checkRecordsAgainst(const QString &replyLog, int from)
{
    const QMap<uint32_t, QVector<uint16_t>> sent = intactMeasurements(replyLog);
    QVERIFY(!sent.isEmpty());
    uint32_t previous = 0;
    for (int i = from; i < measurementData->frameNr.size(); ++i) {
        const uint32_t frame = measurementData->frameNr.at(i);
        const QByteArray where = "record " + QByteArray::number(i) + ", frame " + QByteArray::number(frame);
        // Strictly rising: a frame kept twice, or an older one after a newer, fails here.
        QVERIFY2(frame > previous, where.constData());
        previous = frame;
        QVERIFY2(sent.contains(frame), QByteArray(where + " was never sent intact").constData());
        const MeasurementBlock block = decodeMeasurementBlock(sent.value(frame), firmwareDate);
        QVERIFY2(measurementData->systemState.at(i) == block.state, where.constData());
        QVERIFY2(sameValue(measurementData->T.at(i), block.T), where.constData());
        QVERIFY2(sameValue(measurementData->rho.at(i), block.rho), where.constData());
        QVERIFY2(sameValue(measurementData->nu.at(i), block.nu), where.constData());
        QVERIFY2(sameValue(measurementData->eta.at(i), block.eta), where.constData());
        QVERIFY2(sameValue(measurementData->nuUc.at(i), block.nuUc), where.constData());
    }
}

void tst_FaultCampaign::randomFaultsOnTheLivePoll()
{
    QVERIFY(reconnect());
    auto *liveData = find<CurrentDataTab>(*window, "tab_currentData");
    QVERIFY(liveData);
    QTRY_VERIFY_WITH_TIMEOUT(!measurementData->frameNr.isEmpty(), linkWaitMs);

    // A good measurement reply is delivered before the link clears its error text, so the text
    // must be empty once the event that stored a record is over.
    int records = 0;
    int recordsWithErrorShown = 0;
    // Receiver of the connections below, so that they end with this function however it ends.
    QObject scope;
    connect(liveData, &CurrentDataTab::showSystemState, &scope, [&] {
        ++records;
        QTimer::singleShot(0, &scope, [&] {
            if (!errorText().isEmpty())
                ++recordsWithErrorShown;
        });
    });

    // Every text the status bar shows, and the longest stretch without a new record.
    QStringList errors;
    QElapsedTimer sinceRecord;
    sinceRecord.start();
    qint64 longestGapMs = 0;
    int lastCount = measurementData->frameNr.size();
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, &scope, [&] {
        const QString text = errorText();
        if (!text.isEmpty() && (errors.isEmpty() || errors.last() != text))
            errors.append(text);
        if (measurementData->frameNr.size() != lastCount) {
            lastCount = measurementData->frameNr.size();
            longestGapMs = std::max(longestGapMs, sinceRecord.restart());
        }
    });
    watch.start();

    const int firstRecord = measurementData->frameNr.size();
    for (const QString &rule : faultRules)
        sim->command(QStringLiteral("fault ") + rule);
    const int seconds = campaignSeconds();
    QTest::qWait(seconds * 1000);

    // Faults off: the very next polls go through and the text goes away.
    sim->command(QStringLiteral("clear"));
    const int afterFaults = measurementData->frameNr.size();
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->frameNr.size() > afterFaults + 1, linkWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(errorText().isEmpty(), linkWaitMs);
    watch.stop();
    QTest::qWait(200); // the single shots still queued

    // Each failure reached the user with its own text, and only the link's texts appeared.
    const QRegularExpression known(QStringLiteral(
        "^Modbus Error: (timeout|message too short|CRC error: \\d+ != \\d+|"
        "invalid address received: \\d+|exception \\d+ \\([a-z ]+\\))$"));
    for (const QString &text : qAsConst(errors))
        QVERIFY2(known.match(text).hasMatch(), qPrintable(text));
    for (const QString &kind : {QStringLiteral("timeout"), QStringLiteral("CRC error"),
                                QStringLiteral("invalid address received: 2"),
                                QStringLiteral("exception 2 (illegal data address)")}) {
        QVERIFY2(!errors.filter(kind).isEmpty(), qPrintable(kind + QStringLiteral(" never shown")));
    }
    QCOMPARE(recordsWithErrorShown, 0);

    // Polling never stalled. A time-out or a late reply takes 3 to 4 s of line time, and a few
    // faults in a row happen; a link that hangs stays silent for good.
    QVERIFY2(longestGapMs < 2 * linkWaitMs, qPrintable(QString::number(longestGapMs)));
    // The sensor measures once a second; time-outs and late replies cost a good part of the
    // line time, so a healthy link keeps about half of the measurements, a stalled one none.
    const int kept = measurementData->frameNr.size() - firstRecord;
    QVERIFY2(kept > seconds / 4, qPrintable(QString::number(kept)));
    QCOMPARE(records, measurementData->frameNr.size() - firstRecord);

    checkRecordsAgainst(path(QStringLiteral("replies-1.log")), 0);
    qInfo("%d s, %d records, %d error texts shown, longest gap %lld ms", seconds, kept,
          int(errors.size()), longestGapMs);
}

void tst_FaultCampaign::sensorUnpluggedAndBack()
{
    if (measurementData->frameNr.isEmpty())
        QVERIFY(reconnect());
    QTRY_VERIFY_WITH_TIMEOUT(errorText().isEmpty(), linkWaitMs);

    // The sensor goes while the poll runs: the application says the line is lost, and since
    // when, and records nothing more.
    const auto connectionText = [this] {
        for (QLabel *label : window->statusBar()->findChildren<QLabel *>()) {
            if (label->text().startsWith(QLatin1String("Connected to"))
                || label->text().startsWith(QLatin1String("Line lost")))
                return label->text();
        }
        return QString();
    };
    QCOMPARE(sim->stop(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(errorText(), QStringLiteral("Modbus Error: serial port lost"), linkWaitMs);
    QVERIFY2(connectionText().startsWith(QLatin1String("Line lost at ")), qPrintable(connectionText()));
    const int beforeReplug = measurementData->frameNr.size();
    QTest::qWait(2 * Modbus::replyTimeoutMs);
    QCOMPARE(errorText(), QStringLiteral("Modbus Error: serial port lost"));
    QCOMPARE(measurementData->frameNr.size(), beforeReplug);

    // Back on the same path: recording goes on by itself within a few seconds, and the status
    // says when the line came back.
    startSimulator(path(QStringLiteral("replies-2.log")));
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->frameNr.size() > beforeReplug + 2, linkWaitMs);
    QVERIFY2(connectionText().contains(QLatin1String("; back at ")), qPrintable(connectionText()));
    QTRY_VERIFY_WITH_TIMEOUT(errorText().isEmpty(), linkWaitMs);
    checkRecordsAgainst(path(QStringLiteral("replies-2.log")), beforeReplug);
}

int main(int argc, char *argv[])
{
    // QtTest ends a test function after five minutes; a longer campaign gets its own length and
    // time to wind down, unless the caller set the limit.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number((campaignSeconds() + 300) * 1000));
    QApplication application(argc, argv);
    tst_FaultCampaign test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_faultcampaign.moc"
