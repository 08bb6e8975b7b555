// The Live Data tab: the poll, which replies become records, its settings, and its buttons with
// their dialogs; at the end the whole road from the simulated sensor into a file and back.

#include "base/globals.h"
#include "data/csvformat.h"
#include "data/csvreader.h"
#include "data/csvwriter.h"
#include "data/currentdatatab.h"
#include "data/currentvalues.h"
#include "data/measurementdata.h"
#include "modbus/modbus.h"
#include "plot/textline.h"
#include "plot/timeplotform.h"
#include "plot/timeplotwidget.h"
#include "tests/support/dialogs.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>

#include <QAbstractButton>
#include <QLabel>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>

#include <functional>

namespace {
// A measurement block of registers 16..30 with the given frame number and state word.
QVector<uint16_t> block(uint32_t frameNr, uint16_t state = 0)
{
    // Fifteen registers cover 16 to 30 inclusive. The frame number is split across the first two,
    // high word first: frame 0x00010002 gives data[0] = 1 and data[1] = 2.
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

// QTest runs initTestCase once, then init and cleanup around every slot. Each slot therefore
// starts with an empty global store, no settings file, and the temporary folder as current
// directory.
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
    void storePassedInIsTheOneRecordedAndExported();
    void currentValuesOfTheNewestRecord();
    void clockBehindTheRecordsLosesNone();
    void noRecordPastTheLastYear();
    void importAsksAndTellsWhatWasLeftOut();
    void pollsTwiceASecond();
    void plotSettingsSurviveTheTab();
    void clearAsksFirst();
    void cancelledSaveChangesNothing();
    void failedExportIsReported();
    void exportSelectionWritesTheSelectedRecords();
    void clearAndImportLeaveTheViewFollowing();
    void importedJournalLeavesOutACutLine_data();
    void importedJournalLeavesOutACutLine();
    void simulatorIntoFileAndBack();

private:
    // The process works inside this folder, so the relative settings file and the test files land
    // here and go with the folder when the object is destroyed.
    QTemporaryDir workDir;
    QString previousDir;
};

void tst_CurrentDataTab::initTestCase()
{
    // Called before any QSignalSpy is made, because the spies below hold arguments of types such
    // as uint16_t and uint8_t.
    registerSignalTypes();
    previousDir = QDir::currentPath();
    // Making the temporary folder current is what lets init remove "gui_settings.ini" by a
    // relative name without touching any other copy.
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void tst_CurrentDataTab::init()
{
    // Without the file, every tab starts from the default plot settings (time index 1, graphs 15)
    // that plotSettingsSurviveTheTab checks. The tab also writes into the global measurementData
    // unless setStore redirects it, so that store is emptied here.
    QFile::remove(QStringLiteral("gui_settings.ini"));
    measurementData->clear();
    firmwareDate = QDateTime();
}

void tst_CurrentDataTab::cleanup()
{
    // Returns to the temporary folder after every slot, so a slot that changed the current
    // directory cannot move the next slot's relative files.
    QDir::setCurrent(workDir.path());
}

void tst_CurrentDataTab::withSuffix_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("used");
    // The suffix comparison is case-sensitive and looks only at the last path component. The
    // suffix is appended, never replaced, when it differs.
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
    // For example "/data/run.txt" keeps ".txt" and becomes "/data/run.txt.csv". "/data/v1.2/run"
    // has no suffix of its own, so it gets ".csv".
    QCOMPARE(CurrentDataTab::withSuffix(chosen, QStringLiteral("csv")), used);
}

void tst_CurrentDataTab::newFramesBecomeRecords()
{
    CurrentDataTab tab;
    QSignalSpy states(&tab, &CurrentDataTab::showSystemState);

    tab.replyReceived(block(0));          // equals the initial frame number: nothing new
    // A reply of 47 registers is not the 15 of the measurement block, so it adds no record and
    // emits no state.
    tab.replyReceived(QVector<uint16_t>(47, 0)); // the settings block is not ours
    QCOMPARE(measurementData->timestamps.size(), 0);
    QCOMPARE(states.count(), 0);

    // A record is made only when the frame number differs from the last one seen, so the repeated
    // 7 on the next line adds nothing.
    tab.replyReceived(block(7, 0x0011));
    tab.replyReceived(block(7, 0x0011)); // the sensor has nothing new yet
    tab.replyReceived(block(8));
    QCOMPARE(measurementData->frameNr, (QVector<uint32_t>{7, 8}));
    QCOMPARE(measurementData->systemState, (QVector<uint16_t>{0x0011, 0}));
    QCOMPARE(measurementData->nu.first(), 12.34);
    // eta is derived as nu * rho / 1000, so 12.34 * 850.0 / 1000 = 10.489.
    QCOMPARE(measurementData->eta.first(), 12.34 * 850.0 / 1000.0);
    // showSystemState fires once per new record, here for frames 7 and 8, and not for the repeated
    // frame.
    QCOMPARE(states.count(), 2);
    QCOMPARE(states.first().first().value<uint16_t>(), uint16_t(0x0011));

    // Clearing the store does not forget the last frame seen.
    tab.clear();
    // Frame 8 is still the last frame seen after the clear, so it is ignored. Frame 9 then starts
    // the store afresh.
    tab.replyReceived(block(8));
    QCOMPARE(measurementData->timestamps.size(), 0);
    tab.replyReceived(block(9));
    QCOMPARE(measurementData->frameNr, QVector<uint32_t>{9});
}

void tst_CurrentDataTab::storePassedInIsTheOneRecordedAndExported()
{
    MeasurementData own;
    CurrentDataTab tab;
    // After setStore, records, export and clear all act on own, and the global store stays empty.
    tab.setStore(&own, {QStringLiteral("VX Monitor"), QStringLiteral("Acme Sensors")});
    tab.replyReceived(block(7));
    tab.replyReceived(block(8));
    QCOMPARE(own.frameNr, (QVector<uint32_t>{7, 8}));
    QCOMPARE(measurementData->timestamps.size(), 0);

    // The file names what the owner passed, not the process's texts.
    const QString csv = workDir.filePath(QStringLiteral("own.csv"));
    // Makes the next file dialog return csv, so the export writes there without user input.
    chooseFile(csv);
    tab.on_pushButton_export_clicked();
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The header carries the two names given to setStore.
    QVERIFY(file.readAll().startsWith(csvHeader(QStringLiteral("VX Monitor"), QStringLiteral("Acme Sensors"))));
    MeasurementData back;
    QVERIFY(CsvReader(back).read(csv));
    QCOMPARE(back.frameNr, own.frameNr);

    tab.clear();
    QCOMPARE(own.timestamps.size(), 0);
}

void tst_CurrentDataTab::currentValuesOfTheNewestRecord()
{
    CurrentDataTab tab;
    // A missing label returns a text that cannot match, so the comparison fails and names the
    // label instead of dereferencing null.
    const auto text = [&tab](const char *name) {
        const auto *label = tab.findChild<TextLine *>(QLatin1String(name));
        return label ? label->text() : QStringLiteral("no label %1").arg(QLatin1String(name));
    };
    // Before any record, value labels show "-" and the age label shows "No records".
    QCOMPARE(text("label_currentNu"), QStringLiteral("-"));
    QCOMPARE(text("label_currentAge"), QStringLiteral("No records"));

    tab.replyReceived(block(7));
    QCOMPARE(text("label_currentNu"), QStringLiteral("12.34 cSt"));
    // The 10.489 from the block is shown with two decimals as 10.49.
    QCOMPARE(text("label_currentEta"), QStringLiteral("10.49 mPas"));
    QCOMPARE(text("label_currentRho"), QStringLiteral("850.0 kg/m³"));
    QCOMPARE(text("label_currentT"), QStringLiteral("20.00 °C"));
    QVERIFY(text("label_currentAge").startsWith(QStringLiteral("newest record ")));

    // The mapped value is there while its curve is (offered with viscosity mapping on).
    const bool mappingWas = viscosityMapping;
    // viscosityMapping is a global. It is restored before the QVERIFY on mappedShown, because a
    // failing QVERIFY returns at once and would leave the global set for later slots.
    viscosityMapping = true;
    auto *mapped = tab.findChild<TextLine *>(QStringLiteral("label_currentNuMapped"));
    auto *plot = tab.findChild<TimePlotForm *>(QStringLiteral("timePlot"));
    QVERIFY(mapped && plot);
    // With only the temperature bit set, the mapped viscosity curve is not shown, so its label
    // must be hidden.
    plot->setVisibleGraphs(TimePlotForm::temperatureBit);
    QVERIFY(mapped->isHidden());
    plot->setVisibleGraphs(TimePlotForm::temperatureBit | TimePlotForm::mappedViscosityBit);
    const bool mappedShown = !mapped->isHidden();
    viscosityMapping = mappingWas;
    QVERIFY(mappedShown);

    tab.clear();
    QCOMPARE(text("label_currentT"), QStringLiteral("-"));
    QCOMPARE(text("label_currentAge"), QStringLiteral("No records"));

    // A value the sensor did not give, and the age at a given moment.
    const QDateTime at(QDate(2026, 3, 5), QTime(14, 0));
    // Arguments are time, frame, state, T, rho, nu, eta, nuUc. T is NaN, and the last value, 11.0,
    // is what appears as nuMapped.
    QVERIFY(measurementData->append(at, 1, 0, std::nan(""), 850.0, 12.0, 10.2, 11.0));
    // currentValueTexts works from the store and a given moment rather than the wall clock. 125 s
    // later reads "2 min 5 s".
    const CurrentValueTexts texts = currentValueTexts(*measurementData, at.addSecs(125));
    QCOMPARE(texts.T, QStringLiteral("-"));
    QCOMPARE(texts.nuMapped, QStringLiteral("11.00 cSt"));
    QCOMPARE(texts.age, QStringLiteral("newest record 2 min 5 s old"));
    // A PC clock behind the record does not make it younger than new.
    QCOMPARE(currentValueTexts(*measurementData, at.addSecs(-30)).age, QStringLiteral("newest record 0 s old"));
}

void tst_CurrentDataTab::clockBehindTheRecordsLosesNone()
{
    // The timing itself is tested with stepped clocks in tst_recordclock; here, that the tab keeps
    // the records, says so once, and gives the word back after a clear.
    CurrentDataTab tab;
    tab.replyReceived(block(1));
    // A record an hour ahead of the PC clock, which makes the next replies' clock time earlier
    // than the last record.
    const QDateTime ahead = QDateTime::currentDateTime().addSecs(3600);
    QVERIFY(measurementData->append(ahead, 2, 0, 20, 850, 12, 10, 0));

    // The spy is made after the setup, so it counts only the changes caused by the replies below.
    QSignalSpy behind(&tab, &CurrentDataTab::clockBehindChanged);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("PC clock .* is behind the last record")));
    // Both replies are still stored even though the clock is behind, and the change is signalled
    // once for the two of them.
    tab.replyReceived(block(3));
    tab.replyReceived(block(4));
    QCOMPARE(measurementData->frameNr, (QVector<uint32_t>{1, 2, 3, 4}));
    QCOMPARE(behind.count(), 1);
    QCOMPARE(behind.first().first().toBool(), true);
    // The record for frame 3 is timed no earlier than the one ahead, which keeps the store in time
    // order.
    QVERIFY(measurementData->timestamps.at(2) >= ahead);

    tab.clear();
    const QDateTime before = QDateTime::currentDateTime();
    // After the clear, no record is ahead of the clock, so the next reply switches back and
    // signals false.
    QTest::ignoreMessage(QtWarningMsg, "CurrentDataTab: records are timed by the PC clock again");
    tab.replyReceived(block(5));
    QCOMPARE(behind.count(), 2);
    QCOMPARE(behind.last().first().toBool(), false);
    // The new timestamp comes from the PC clock again: at or after before, and short of the hour
    // ahead.
    QVERIFY(measurementData->timestamps.constFirst() >= before);
    QVERIFY(measurementData->timestamps.constFirst() < ahead);
}

void tst_CurrentDataTab::noRecordPastTheLastYear()
{
    // A file ending on the last millisecond of 9999 was imported; the clock is behind it. One
    // more record fits at that very time, then none: the state is still shown, nothing is stored.
    CurrentDataTab tab;
    // The injected steady clock advances 500 ms on every call. Only the wall clock is the real
    // one.
    int64_t steadyMs = 0;
    tab.setRecordClock(RecordClock(&QDateTime::currentDateTime, [&steadyMs] { return steadyMs += 500; }));
    // The last millisecond the store accepts, so nothing can be timed after it.
    const QDateTime last(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::LocalTime);
    QVERIFY(measurementData->append(last, 1, 0, 20, 850, 12, 10, 0));
    QSignalSpy refused(&tab, &CurrentDataTab::recordsRefusedChanged);
    QSignalSpy states(&tab, &CurrentDataTab::showSystemState);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("PC clock .* is behind")));
    // Frame 2 fits at exactly that time, since the store accepts equal timestamps.
    tab.replyReceived(block(2));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "measurements are not kept: .* 9999-12-31T23:59:59.999")));
    // Frames 3 and 4 are refused with one warning, but their state is still emitted: three states
    // for frames 2, 3 and 4.
    tab.replyReceived(block(3, 0x0004));
    tab.replyReceived(block(4, 0x0004));
    QCOMPARE(measurementData->frameNr, (QVector<uint32_t>{1, 2}));
    QCOMPARE(measurementData->timestamps.constLast(), last);
    QCOMPARE(states.count(), 3);
    QCOMPARE(states.last().first().value<uint16_t>(), uint16_t(0x0004));
    // Refusal is signalled once when it starts, not once per refused frame.
    QCOMPARE(refused.count(), 1);

    // The clear lifts both conditions, each with its warning, and the next frame is stored.
    QTest::ignoreMessage(QtWarningMsg, "CurrentDataTab: records are timed by the PC clock again");
    QTest::ignoreMessage(QtWarningMsg, "CurrentDataTab: measurements are kept again");
    tab.clear();
    tab.replyReceived(block(5));
    QCOMPARE(measurementData->frameNr, QVector<uint32_t>{5});
    // The second signal on the refused spy is the return to keeping records, with false.
    QCOMPARE(refused.count(), 2);
    QCOMPARE(refused.last().first().toBool(), false);
}

void tst_CurrentDataTab::importAsksAndTellsWhatWasLeftOut()
{
    const QString fileName = workDir.filePath(QStringLiteral("other.csv"));
    // Each call truncates and rewrites the same file, so every import below reads only the latest
    // lines.
    const auto writeCsv = [&fileName](const QByteArray &lines) {
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines);
    };
    // Answers the question with `answer` and notes the box that follows, if any.
    QStringList boxes;
    // Nests the handlers so each is registered before its dialog opens: the file dialog, then the
    // question box. On Yes, a handler for the report box is added before the answer is clicked.
    const auto importAnswering = [&](QMessageBox::StandardButton answer) {
        boxes.clear();
        chooseFile(fileName, [&boxes, answer] {
            answerNext<QMessageBox>([&boxes, answer](QMessageBox *question) {
                boxes << question->windowTitle() + QLatin1Char('|') + question->text()
                             + QLatin1Char('|') + question->informativeText();
                if (answer == QMessageBox::Yes)
                    answerNext<QMessageBox>([&boxes](QMessageBox *box) {
                        boxes << box->windowTitle() + QLatin1Char('|') + box->text()
                                     + QLatin1Char('|') + box->informativeText();
                        box->accept();
                    });
                // The click comes after registering the follow-up handler, as the report box opens
                // from within this answer.
                question->button(answer)->click();
            });
        });
    };

    CurrentDataTab tab;
    tab.replyReceived(block(1));
    // The second line is earlier than the first and is left out, which leaves frames 7 and 9.
    writeCsv("2024-03-05T14:07:09.125;7;1;2;3;4;0x0000;5\n"
             "2024-03-05T14:07:08.000;8;1;2;3;4;0x0000;5\n"
             "2024-03-05T14:07:10.000;9;1;2;3;4;0x0000;5\n");

    // Answering No leaves memory as it was, with only frame 1, and no report box follows.
    importAnswering(QMessageBox::No);
    tab.on_pushButton_import_clicked();
    QCOMPARE(measurementData->frameNr, QVector<uint32_t>{1});
    QCOMPARE(boxes.size(), 1);
    // The question's informative text opens with how many records memory holds.
    QVERIFY2(boxes.first().startsWith(QStringLiteral("Import|Replace the records in memory with "
                                                     "those of the file?|1 record in memory (")),
             qPrintable(boxes.first()));

    // 9 998 of 10 000 lines dropped used to pass without a word.
    importAnswering(QMessageBox::Yes);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("older than last data time")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("1 lines left out")));
    tab.on_pushButton_import_clicked();
    QCOMPARE(measurementData->frameNr, (QVector<uint32_t>{7, 9}));
    QCOMPARE(boxes.size(), 2);
    // The report gives the count left out, the first such line with its reason, and the count now
    // in memory.
    QCOMPARE(boxes.last(), QStringLiteral("Import|Imported, with lines left out.|1 line was left out; "
                                          "the first, line 2: earlier than the line before it.\n"
                                          "2 records are in memory now."));

    // Where and why it stopped, which went only to the log.
    writeCsv("#\n2024-03-05T14:07:11.000;10;1;2;3;4;0x0000;5\n2024-03-05T14:07:12.000;11;1;2;x;4;0x0000;5\n");
    importAnswering(QMessageBox::Yes);
    QTest::ignoreMessage(QtWarningMsg, "MeasurementData: CSV import line: 3 could not read rho");
    tab.on_pushButton_import_clicked();
    QCOMPARE(measurementData->frameNr, QVector<uint32_t>{10});
    QCOMPARE(boxes.last(), QStringLiteral("Import|Import failed, please check file format.|"
                                          "Line 3: could not read rho.\n1 record is in memory now."));
}

void tst_CurrentDataTab::pollsTwiceASecond()
{
    CurrentDataTab tab;
    QSignalSpy polls(&tab, &CurrentDataTab::readRegisters);
    // Waits up to a second for the timer to emit its first poll.
    QVERIFY(polls.wait(1000));
    // The poll asks for registers 16 to 30, the range that block() fills.
    QCOMPARE(polls.first().at(0).value<uint8_t>(), uint8_t(16));
    QCOMPARE(polls.first().at(1).value<uint8_t>(), uint8_t(30));
}

void tst_CurrentDataTab::plotSettingsSurviveTheTab()
{
    {
        // The tab lives in this inner scope because its destruction is what writes the plot
        // settings checked below.
        CurrentDataTab tab;
        auto *plot = tab.findChild<TimePlotForm *>(QStringLiteral("timePlot"));
        QVERIFY(plot);
        // These defaults hold only because init removed the settings file.
        QCOMPARE(plot->visibleTimeIndex(), 1);
        QCOMPARE(plot->visibleGraphs(), 15u);
        plot->setVisibleTimeIndex(6);
        plot->setVisibleGraphs(5);
    }
    QSettings settings(settingsFileName, QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("currentData/intervalTimeIndex")).toInt(), 6);
    // The key is read as spelled, "visableGraphs".
    QCOMPARE(settings.value(QStringLiteral("currentData/visableGraphs")).toInt(), 5);

    // A new tab reads back the values the destroyed one stored.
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
    QString stake;
    // Handles the next message box. Title, text and informative text are copied out before the
    // click closes it.
    answerNext<QMessageBox>([&](QMessageBox *box) {
        title = box->windowTitle() + QLatin1Char('|') + box->text();
        stake = box->informativeText();
        // Answering No leaves the one record in memory.
        box->button(QMessageBox::No)->click();
    });
    tab.on_pushButton_clear_clicked();
    QCOMPARE(title, QStringLiteral("Clear data|Are you sure?"));
    QVERIFY2(stake.startsWith(QStringLiteral("1 record in memory (")), qPrintable(stake));
    QVERIFY2(stake.contains(QStringLiteral("No journal keeps them")), qPrintable(stake));
    QCOMPARE(measurementData->timestamps.size(), 1);

    // Answering Yes empties the store.
    answerNext<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
    tab.on_pushButton_clear_clicked();
    QCOMPARE(measurementData->timestamps.size(), 0);
}

void tst_CurrentDataTab::cancelledSaveChangesNothing()
{
    CurrentDataTab tab;
    // Rejecting the file dialog means the export writes nothing.
    answerNext<QFileDialog>([](QFileDialog *dialog) { dialog->reject(); });
    tab.on_pushButton_export_clicked();
    QSettings settings(settingsFileName, QSettings::IniFormat);
    // A cancelled save does not store a working directory either.
    QVERIFY(!settings.contains(QStringLiteral("workingDir")));
}

void tst_CurrentDataTab::failedExportIsReported()
{
    CurrentDataTab tab;
    tab.replyReceived(block(1));
    // A folder where no file can be made, even by root.
    const QString folder = QStringLiteral("/proc");

    QString box;
    // After the file dialog, a handler waits for the warning box that the failed write opens.
    chooseFile(folder + QStringLiteral("/run.csv"), [&box] {
        answerNext<QMessageBox>([&box](QMessageBox *warning) {
            box = warning->windowTitle() + QLatin1Char('|') + warning->text();
            warning->accept();
        });
    });
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MeasurementData: cannot open CSV file for writing: ")));
    tab.on_pushButton_export_clicked();
    QCOMPARE(box, QStringLiteral("Export|Export failed, error writing file."));
    QSettings settings(settingsFileName, QSettings::IniFormat);
    // The chosen folder is still remembered, although the write failed.
    QCOMPARE(settings.value(QStringLiteral("workingDir")).toString(), folder);
}

void tst_CurrentDataTab::exportSelectionWritesTheSelectedRecords()
{
    CurrentDataTab tab;
    const QDateTime start(QDate(2026, 3, 5), QTime(14, 0));
    // Ten records one second apart, frames 1 to 10 at seconds 0 to 9.
    for (int i = 0; i < 10; ++i)
        QVERIFY(measurementData->append(start.addSecs(i), uint32_t(i + 1), 0, 20, 850, 12, 10.2, 11));
    auto *button = tab.findChild<QAbstractButton *>(QStringLiteral("pushButton_exportSelection"));
    auto *plot = tab.findChild<TimePlotForm *>(QStringLiteral("timePlot"));
    QVERIFY(button && plot);
    // The selection export stays disabled until the plot reports a selection.
    QVERIFY(!button->isEnabled());

    // The selection from 3 s to 6.5 s holds the records at seconds 3, 4, 5 and 6, which are frames
    // 4 to 7.
    emit plot->selectionChanged(start.addSecs(3), start.addMSecs(6500));
    QVERIFY(button->isEnabled());
    const QString csv = workDir.filePath(QStringLiteral("selection.csv"));
    QString caption;
    // The third argument inspects the dialog, here to check its caption.
    chooseFile(csv, {}, [&caption](QFileDialog *dialog) { caption = dialog->windowTitle(); });
    button->click();
    QCOMPARE(caption, QStringLiteral("Export selection"));
    MeasurementData back;
    QVERIFY(CsvReader(back).read(csv));
    QCOMPARE(back.frameNr, (QVector<uint32_t>{4, 5, 6, 7}));

    // A name ending in .xlsx makes a workbook.
    const QString xlsx = workDir.filePath(QStringLiteral("selection.xlsx"));
    chooseFile(xlsx);
    button->click();
    QFile workbook(xlsx);
    QVERIFY(workbook.open(QIODevice::ReadOnly));
    // xlsx workbooks are zip archives, and a zip file starts with "PK".
    QCOMPARE(workbook.read(2), QByteArray("PK"));

    // A selection that holds no record says so instead of asking for a file.
    emit plot->selectionChanged(start.addMSecs(3100), start.addMSecs(3900));
    QStringList events;
    // answerBox records each box as "title: text", so the list shows the message shown instead of
    // a file dialog.
    answerBox(events);
    button->click();
    QCOMPARE(events, QStringList{QStringLiteral("Export: The selection holds no records.")});
}

void tst_CurrentDataTab::clearAndImportLeaveTheViewFollowing()
{
    CurrentDataTab tab;
    auto *plot = tab.findChild<TimePlotForm *>(QStringLiteral("timePlot"));
    auto *scrollBar = tab.findChild<QScrollBar *>(QStringLiteral("horizontalScrollBar_time"));
    QVERIFY(plot && scrollBar);
    const QDateTime start(QDate(2026, 3, 5), QTime(14, 0));
    const auto record = [](const QDateTime &t, uint32_t frame) {
        return measurementData->append(t, frame, 0, 20, 850, 12, 10.2, 11);
    };
    for (int i = 0; i < 3600; ++i)
        QVERIFY(record(start.addSecs(i), uint32_t(i + 1)));
    const QString file = workDir.filePath(QStringLiteral("hour.csv"));
    // The file holds an hour of 3600 records for the import case to restore.
    QVERIFY(CsvWriter(*measurementData, FileOptions()).write(file));

    // The same check runs for each way of replacing the store: first a clear, then a restore from
    // the file.
    for (const bool byImport : {false, true}) {
        // An hour to scroll back in.
        const QDateTime from = measurementData->timestamps.isEmpty()
            ? start : measurementData->lastTime().addSecs(1);
        // Tops the store up to 3600 records after the last one. The first pass fills the whole
        // hour, and the second refills the single record left by the first pass.
        for (int i = 0; measurementData->timestamps.size() < 3600; ++i)
            QVERIFY(record(from.addSecs(i), uint32_t(i + 1)));
        plot->updateTimeRange();
        // Scrolling back to the start is what stops the plot from following.
        scrollBar->setValue(scrollBar->minimum());
        QVERIFY(!plot->isFollowing());
        if (byImport)
            QVERIFY(tab.restoreJournal(file));
        else
            tab.clear();
        // Both clear and restore must return the plot to following.
        QVERIFY(plot->isFollowing());
        // The next records are in view as they come.
        const QDateTime next = measurementData->timestamps.isEmpty()
            ? start.addSecs(7200) : measurementData->lastTime().addSecs(1);
        QVERIFY(record(next, 9999));
        // Draws at once rather than waiting for the next timed update.
        tab.plotNow();
        const auto *widget = plot->findChild<TimePlotWidget *>(QStringLiteral("timePlot"));
        QVERIFY(widget);
        // Following means the window ends on the newest record.
        QCOMPARE(widget->windowEnd(), next);
    }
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
    // The file goes into the current directory, which is the temporary folder.
    const QString fileName = QDir::current().filePath(name);
    {
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(csvHeader(QStringLiteral("TAVO-Rarivazi"), QStringLiteral("Brenquist")));
        // The last line stops inside the state word and has no line end.
        file.write("2024-03-05T14:07:09.125;1234;12.35;10.80;874.6;-2.50;0x0011;nan\n"
                   "2024-03-05T14:07:10.125;1235;12.36;10.81;874.6;-2.49;0x0011;nan\n"
                   "2024-03-05T14:07:11.125;1236;12.36;10.81;874.6;-2.49;0x00");
    }
    CurrentDataTab tab;
    chooseFile(fileName);
    tab.on_pushButton_import_clicked();
    // Only a name of the journal form drops the cut line. Any other file keeps frame 1236.
    QCOMPARE(measurementData->frameNr, frames);
}

void tst_CurrentDataTab::simulatorIntoFileAndBack()
{
    Simulator sim;
    // An empty port name means the simulator did not start, and its error text is printed.
    QVERIFY2(!sim.portName().isEmpty(), qPrintable(sim.errorText()));
    Modbus modbus;
    CurrentDataTab tab;
    // The tab's poll goes to the Modbus link, and its replies come back to the tab, as in the
    // program.
    connect(&tab, &CurrentDataTab::readRegisters, &modbus, &Modbus::readRegisters);
    connect(&modbus, &Modbus::replyReceived, &tab, &CurrentDataTab::replyReceived);
    modbus.connectDevice(sim.portName(), 19200, 0, 1);

    // The simulator makes a new measurement every second.
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->timestamps.size() >= 3, 10000);
    // Frames must rise strictly, showing each simulated measurement became one record in order.
    const QVector<uint32_t> frames = measurementData->frameNr;
    for (int i = 1; i < frames.size(); ++i)
        QVERIFY(frames.at(i) > frames.at(i - 1));
    const QVector<double> temperatures = measurementData->T;
    QVERIFY(temperatures.first() > 20 && temperatures.first() < 100);

    // Disconnecting first stops new records from arriving between counting them and exporting
    // them.
    modbus.disconnectDevice(true);
    const int recorded = measurementData->timestamps.size();
    // The name has no suffix, so the export writes "day.csv", as the next check expects.
    const QString fileName = workDir.filePath(QStringLiteral("day"));
    chooseFile(fileName);
    tab.on_pushButton_export_clicked();
    QVERIFY(QFile::exists(fileName + QStringLiteral(".csv")));

    // The store is cleared directly, so no question box is needed before the import.
    measurementData->clear();
    chooseFile(fileName + QStringLiteral(".csv"));
    tab.on_pushButton_import_clicked();
    QCOMPARE(measurementData->timestamps.size(), recorded);
    // Only the frames copied earlier are compared, since more records may have come before the
    // disconnect.
    QCOMPARE(measurementData->frameNr.mid(0, frames.size()), frames);
    // The file keeps T with two decimals, so 23.456 comes back as 23.46.
    for (int i = 0; i < temperatures.size(); ++i)
        QCOMPARE(measurementData->T.at(i), std::round(temperatures.at(i) * 100) / 100);
}

QTEST_MAIN(tst_CurrentDataTab)
#include "tst_currentdatatab.moc"
