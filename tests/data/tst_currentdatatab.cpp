// The Live Data tab: the poll, which replies become records, its settings, and its buttons with
// their dialogs; at the end the whole road from the simulated sensor into a file and back.

#include "app/globals.h"
#include "data/currentdatatab.h"
#include "data/csvformat.h"
#include "data/measurementdata.h"
#include "modbus/modbus.h"
#include "plot/timeplotform.h"
#include "tests/support/dialogs.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <functional>

namespace {
// A measurement block of registers 16..30 with the given frame number and state word.
QVector<uint16_t> block(uint32_t frameNr, uint16_t state = 0)
{
    QVector<uint16_t> data(15, 0);
    data[0] = uint16_t(frameNr >> 16);
    data[1] = uint16_t(frameNr & 0xFFFF);
    data[2] = 1234; // nu 12.34 cSt on the oldest firmware
    data[3] = 8500; // rho 850.0 kg/m³
    data[6] = 2000; // T 20.00 °C
    data[7] = state;
    return data;
}
} // namespace

class tst_CurrentDataTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void withSuffix_data();
    void withSuffix();
    void newFramesBecomeRecords();
    void clockBehindTheRecordsLosesNone();
    void pollsTwiceASecond();
    void plotSettingsSurviveTheTab();
    void clearAsksFirst();
    void cancelledSaveChangesNothing();
    void failedExportIsReported();
    void importedJournalLeavesOutACutLine_data();
    void importedJournalLeavesOutACutLine();
    void simulatorIntoFileAndBack();

private:
    QTemporaryDir workDir;
    QString previousDir;
};

void tst_CurrentDataTab::initTestCase()
{
    registerSignalTypes();
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void tst_CurrentDataTab::init()
{
    QFile::remove(QStringLiteral("gui_settings.ini"));
    measurementData->clear();
    firmwareDate = QDateTime();
}

void tst_CurrentDataTab::cleanup()
{
    QDir::setCurrent(workDir.path());
}

void tst_CurrentDataTab::withSuffix_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("used");
    QTest::newRow("already .csv") << "/data/run.csv" << "/data/run.csv";
    QTest::newRow("upper case is another suffix") << "/data/run.CSV" << "/data/run.CSV.csv";
    QTest::newRow("no dot") << "/data/run" << "/data/run.csv";
    QTest::newRow("dot only in the folder") << "/data/v1.2/run" << "/data/v1.2/run.csv";
    QTest::newRow("other suffix") << "/data/run.txt" << "/data/run.txt.csv";
}

void tst_CurrentDataTab::withSuffix()
{
    QFETCH(QString, chosen);
    QFETCH(QString, used);
    QCOMPARE(CurrentDataTab::withSuffix(chosen, QStringLiteral("csv")), used);
}

void tst_CurrentDataTab::newFramesBecomeRecords()
{
    CurrentDataTab tab;
    QSignalSpy states(&tab, &CurrentDataTab::showSystemState);

    tab.replyReceived(block(0));          // equals the initial frame number: nothing new
    tab.replyReceived(QVector<uint16_t>(47, 0)); // the settings block is not ours
    QCOMPARE(measurementData->timestamps.size(), 0);
    QCOMPARE(states.count(), 0);

    tab.replyReceived(block(7, 0x0011));
    tab.replyReceived(block(7, 0x0011)); // the sensor has nothing new yet
    tab.replyReceived(block(8));
    QCOMPARE(measurementData->frameNr, (QVector<uint32_t>{7, 8}));
    QCOMPARE(measurementData->systemState, (QVector<uint16_t>{0x0011, 0}));
    QCOMPARE(measurementData->nu.first(), 12.34);
    QCOMPARE(measurementData->eta.first(), 12.34 * 850.0 / 1000.0);
    QCOMPARE(states.count(), 2);
    QCOMPARE(states.first().first().value<uint16_t>(), uint16_t(0x0011));

    // Clearing the store does not forget the last frame seen.
    tab.clear();
    tab.replyReceived(block(8));
    QCOMPARE(measurementData->timestamps.size(), 0);
    tab.replyReceived(block(9));
    QCOMPARE(measurementData->frameNr, QVector<uint32_t>{9});
}

void tst_CurrentDataTab::clockBehindTheRecordsLosesNone()
{
    CurrentDataTab tab;
    tab.replyReceived(block(1));
    // The clock stepped back an hour: the last record is later than it reads now. It came from
    // elsewhere, some time after the tab's own: that time is not added again.
    QTest::qWait(300);
    const QDateTime ahead = QDateTime::currentDateTime().addSecs(3600);
    QVERIFY(measurementData->append(ahead, 2, 0, 20, 850, 12, 10, 0));

    QSignalSpy behind(&tab, &CurrentDataTab::clockBehindChanged);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("PC clock .* is behind the last record")));
    tab.replyReceived(block(3));
    QTest::qWait(200);
    tab.replyReceived(block(4));
    QCOMPARE(measurementData->frameNr, (QVector<uint32_t>{1, 2, 3, 4}));
    // Said once, not with every record.
    QCOMPARE(behind.count(), 1);
    QCOMPARE(behind.first().first().toBool(), true);
    const QVector<QDateTime> &times = measurementData->timestamps;
    QVERIFY(times.at(2) >= ahead && times.at(2) < ahead.addMSecs(200));
    // Timed by the time that passed between them.
    QVERIFY2(times.at(2).msecsTo(times.at(3)) >= 200 && times.at(2).msecsTo(times.at(3)) < 2000,
             qPrintable(QString::number(times.at(2).msecsTo(times.at(3)))));

    // After a clear the clock rules again.
    tab.clear();
    const QDateTime before = QDateTime::currentDateTime();
    QTest::ignoreMessage(QtWarningMsg, "CurrentDataTab: records are timed by the PC clock again");
    tab.replyReceived(block(5));
    QCOMPARE(behind.count(), 2);
    QCOMPARE(behind.last().first().toBool(), false);
    QVERIFY(measurementData->timestamps.constFirst() >= before);
    QVERIFY(measurementData->timestamps.constFirst() < ahead);
}

void tst_CurrentDataTab::pollsTwiceASecond()
{
    CurrentDataTab tab;
    QSignalSpy polls(&tab, &CurrentDataTab::readRegisters);
    QVERIFY(polls.wait(1000));
    QCOMPARE(polls.first().at(0).value<uint8_t>(), uint8_t(16));
    QCOMPARE(polls.first().at(1).value<uint8_t>(), uint8_t(30));
}

void tst_CurrentDataTab::plotSettingsSurviveTheTab()
{
    {
        CurrentDataTab tab;
        auto *plot = tab.findChild<TimePlotForm *>(QStringLiteral("timePlot"));
        QVERIFY(plot);
        QCOMPARE(plot->visibleTimeIndex(), 1);
        QCOMPARE(plot->visibleGraphs(), 15u);
        plot->setVisibleTimeIndex(6);
        plot->setVisibleGraphs(5);
    }
    QSettings settings(settingsFileName, QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("currentData/intervalTimeIndex")).toInt(), 6);
    QCOMPARE(settings.value(QStringLiteral("currentData/visableGraphs")).toInt(), 5);

    CurrentDataTab tab;
    auto *plot = tab.findChild<TimePlotForm *>(QStringLiteral("timePlot"));
    QCOMPARE(plot->visibleTimeIndex(), 6);
    QCOMPARE(plot->visibleGraphs(), 5u);
}

void tst_CurrentDataTab::clearAsksFirst()
{
    CurrentDataTab tab;
    tab.replyReceived(block(1));
    QString title;
    answerNext<QMessageBox>([&title](QMessageBox *box) {
        title = box->windowTitle() + QLatin1Char('|') + box->text();
        box->button(QMessageBox::No)->click();
    });
    tab.on_pushButton_clear_clicked();
    QCOMPARE(title, QStringLiteral("Clear data|Are you sure?"));
    QCOMPARE(measurementData->timestamps.size(), 1);

    answerNext<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
    tab.on_pushButton_clear_clicked();
    QCOMPARE(measurementData->timestamps.size(), 0);
}

void tst_CurrentDataTab::cancelledSaveChangesNothing()
{
    CurrentDataTab tab;
    answerNext<QFileDialog>([](QFileDialog *dialog) { dialog->reject(); });
    tab.on_pushButton_export_clicked();
    QSettings settings(settingsFileName, QSettings::IniFormat);
    QVERIFY(!settings.contains(QStringLiteral("workingDir")));
}

void tst_CurrentDataTab::failedExportIsReported()
{
    CurrentDataTab tab;
    tab.replyReceived(block(1));
    // A folder where no file can be made, even by root.
    const QString folder = QStringLiteral("/proc");

    QString box;
    chooseFile(folder + QStringLiteral("/run.csv"), [&box] {
        answerNext<QMessageBox>([&box](QMessageBox *warning) {
            box = warning->windowTitle() + QLatin1Char('|') + warning->text();
            warning->accept();
        });
    });
    QTest::ignoreMessage(QtWarningMsg, "MeasurementData: cannot open CSV file for writing");
    tab.on_pushButton_export_clicked();
    QCOMPARE(box, QStringLiteral("Export|Export failed, error writing file."));
    QSettings settings(settingsFileName, QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("workingDir")).toString(), folder);
}

void tst_CurrentDataTab::importedJournalLeavesOutACutLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVector<uint32_t>>("frames");
    // A journal of a run that was killed while writing the state word of its last record.
    QTest::newRow("journal") << "journal-20240305T130000.000Z.csv" << QVector<uint32_t>{1234, 1235};
    // Any other file's last line counts, as other programs need not end it.
    QTest::newRow("other file") << "run.csv" << QVector<uint32_t>{1234, 1235, 1236};
}

void tst_CurrentDataTab::importedJournalLeavesOutACutLine()
{
    QFETCH(QString, name);
    QFETCH(QVector<uint32_t>, frames);
    const QString fileName = QDir::current().filePath(name);
    {
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(csvHeader(QStringLiteral("TAVO-Rarivazi"), QStringLiteral("Brenquist")));
        file.write("2024-03-05T14:07:09.125;1234;12.35;10.80;874.6;-2.50;0x0011;nan\n"
                   "2024-03-05T14:07:10.125;1235;12.36;10.81;874.6;-2.49;0x0011;nan\n"
                   "2024-03-05T14:07:11.125;1236;12.36;10.81;874.6;-2.49;0x00");
    }
    CurrentDataTab tab;
    chooseFile(fileName);
    tab.on_pushButton_import_clicked();
    QCOMPARE(measurementData->frameNr, frames);
}

void tst_CurrentDataTab::simulatorIntoFileAndBack()
{
    Simulator sim;
    QVERIFY2(!sim.portName().isEmpty(), qPrintable(sim.errorText()));
    Modbus modbus;
    CurrentDataTab tab;
    connect(&tab, &CurrentDataTab::readRegisters, &modbus, &Modbus::readRegisters);
    connect(&modbus, &Modbus::replyReceived, &tab, &CurrentDataTab::replyReceived);
    modbus.connectDevice(sim.portName(), 19200, 0, 1);

    // The simulator makes a new measurement every second.
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->timestamps.size() >= 3, 10000);
    const QVector<uint32_t> frames = measurementData->frameNr;
    for (int i = 1; i < frames.size(); ++i)
        QVERIFY(frames.at(i) > frames.at(i - 1));
    const QVector<double> temperatures = measurementData->T;
    QVERIFY(temperatures.first() > 20 && temperatures.first() < 100);

    modbus.disconnectDevice(true);
    const int recorded = measurementData->timestamps.size();
    const QString fileName = workDir.filePath(QStringLiteral("day"));
    chooseFile(fileName);
    tab.on_pushButton_export_clicked();
    QVERIFY(QFile::exists(fileName + QStringLiteral(".csv")));

    measurementData->clear();
    chooseFile(fileName + QStringLiteral(".csv"));
    tab.on_pushButton_import_clicked();
    QCOMPARE(measurementData->timestamps.size(), recorded);
    QCOMPARE(measurementData->frameNr.mid(0, frames.size()), frames);
    for (int i = 0; i < temperatures.size(); ++i)
        QCOMPARE(measurementData->T.at(i), std::round(temperatures.at(i) * 100) / 100);
}

QTEST_MAIN(tst_CurrentDataTab)
#include "tst_currentdatatab.moc"
