// The Debug tab: the air scan with its polling, the diagnostic dump, calibration programming
// with its checks and read-back, the refusal of a second operation and the time-outs that end
// an operation whose replies never come; then all three against the simulated sensor, through
// the main window in debug mode and a real link.

#include "base/globals.h"
#include "app/mainwindow.h"
#include "debug/calibrationfile.h"
#include "debug/debugtab.h"
#include "debug/dumpfile.h"
#include "modbus/modbus.h"
#include "tests/support/dialogs.h"
#include "tests/support/findwidget.h"
#include "tests/support/signaltypes.h"
#include "tests/support/simulator.h"

#include <QtTest>
#include <QtWidgets>

#include <functional>

namespace {

// Pointers to the tab's widgets, each looked up once by its object name. values() returns the
// three read-outs and the message in the order the tests compare them.
struct Form
{
    explicit Form(const DebugTab &tab)
        : airScan(find<QPushButton>(tab, "pushButton_airScan"))
        , devFr(find<QLabel>(tab, "label_devFr"))
        , devQ(find<QLabel>(tab, "label_devQ"))
        , D(find<QLabel>(tab, "label_D"))
        , message(find<QLabel>(tab, "label_message"))
        , readAll(find<QPushButton>(tab, "pushButton_readAllRegisters"))
        , progCalib(find<QPushButton>(tab, "pushButton_progCalib"))
        , calibDate(find<QLabel>(tab, "label_calibDate"))
    {
    }

    QStringList values() const { return {devFr->text(), devQ->text(), D->text(), message->text()}; }

    QPushButton *airScan;
    QLabel *devFr;
    QLabel *devQ;
    QLabel *D;
    QLabel *message;
    QPushButton *readAll;
    QPushButton *progCalib;
    QLabel *calibDate;
};

// The texts of the boxes the tab shows, in the form answerBox records them in events, with the
// box's title before the colon.
const QString busy = QStringLiteral("A request is currently being processed.");
const QString scanQuestion =
    QStringLiteral("Air Scan: Is the resonator clean, dry and in air?\nThe air scan takes about 1 min.");
const QString scanStarted = QStringLiteral("Air Scan: Air Scan started. This takes about 1 min to complete...");
const QString looksGood = QStringLiteral("Air scan looks good.");
const QString scanFailed = QStringLiteral("Air scan failed. Please clean sensor and try again.");
const QString confirmPrefix = QStringLiteral("Calibration File: Date of calibration file: ");
const QString confirmSuffix = QStringLiteral("\nDo you want to program this calibration now?");

// The connected sensor in the tests without a link. init sets deviceSerialNumber to it, and the
// calibration images below are made for it.
constexpr uint32_t serial = 0x0A0B0C0D;

QDateTime local(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

// A float fills two registers, in the order Modbus::fromFloat returns its words.
void putFloat(QVector<uint16_t> &registers, int index, float value)
{
    const QVector<uint16_t> words = Modbus::fromFloat(value);
    registers[index] = words.at(0);
    registers[index + 1] = words.at(1);
}

// High half first, as the calibration image stores the serial number and the date.
void putUInt32(QVector<uint16_t> &registers, int index, uint32_t value)
{
    registers[index] = uint16_t(value >> 16);
    registers[index + 1] = uint16_t(value & 0xFFFF);
}

// Registers 64..148 with the simulated sensor's air model and a clean resonator: 1.47 Hz,
// -4.0 %, 3.80 µS.
QVector<uint16_t> airScanBlock(int16_t status)
{
    // Element 0 is register 64, so register r sits at r - 64, and 64 + 84 = 148 is the last. The
    // status is register 94.
    QVector<uint16_t> block(85, 0);
    block[94 - 64] = uint16_t(status);
    putFloat(block, 66 - 64, 7394.3f);
    putFloat(block, 68 - 64, 1703.7f);
    putFloat(block, 72 - 64, 3.8e-6f);
    putFloat(block, 82 - 64, 23.0f);
    // Registers 124..135, two per value, in the order the decoder takes them: f0, a1, a2, Q0, b1,
    // b2.
    const float model[] = {7412.5f, -1.2e-4f, 2.0e-7f, 1850.0f, -2.0e-3f, 1.0e-5f};
    for (int i = 0; i < 6; ++i)
        putFloat(block, 124 - 64 + 2 * i, model[i]);
    return block;
}

// A calibration image for the given sensor, calibrated at `date`, with a block whose every word
// differs from the simulated sensor's.
QVector<uint16_t> calibrationImage(uint32_t serialNumber, const QDateTime &date)
{
    // Words 0, 2..3 and 144..145 are overwritten below with the test value 42, the serial number
    // and the date, so the file passes every check when serialNumber is the connected sensor.
    QVector<uint16_t> words(calibrationImageWords);
    for (int i = 0; i < words.size(); ++i)
        words[i] = uint16_t(0x2000 + 7 * i);
    words[0] = 42;
    putUInt32(words, 2, serialNumber);
    putUInt32(words, 144, uint32_t(date.toSecsSinceEpoch()));
    return words;
}

// Returns the written file's absolute path, or an empty string if the file cannot be opened.
// Callers check that it is not empty.
QString writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(bytes);
    return QFileInfo(file).absoluteFilePath();
}

// What a protected write that the sensor confirmed in full reports; its read-back holds what
// was written, with the last word's lowest bit flipped where the sensor keeps something else.
LockedWriteResult confirmedWrite(const LockedWrite &plan, bool readBackDiffers = false)
{
    // The tag is copied from the plan so the tab takes the result as the answer to its own write.
    // Every step counts as confirmed.
    LockedWriteResult result;
    result.tag = plan.tag;
    result.stepCount = lockedWriteStepCount(plan);
    result.stepsConfirmed = result.stepCount;
    result.accessClosed = plan.closeAccess;
    // A read-back is given only when the plan asks for one and has a write, taken from the data of
    // its first write.
    if (plan.readBack && !plan.writes.isEmpty()) {
        result.readBack = plan.writes.first().data;
        if (readBackDiffers)
            result.readBack.last() ^= 1;
    }
    return result;
}

// The tab's requests as "read 64..148" and "write 32: 23100"; a protected write is listed step
// by step, and confirmed as the link would once the tab's click has returned.
struct Requests
{
    // Records both signals as text lines in list, in the order the tab emits them.
    explicit Requests(DebugTab &tab)
    {
        QObject::connect(&tab, &DebugTab::readRegisters, &tab, [this](uint8_t first, uint8_t last) {
            list << QStringLiteral("read %1..%2").arg(first).arg(last);
        });
        QObject::connect(&tab, &DebugTab::runLockedWrite, &tab, [this, &tab](LockedWrite plan) {
            for (int step = 0; step < lockedWriteStepCount(plan); ++step) {
                const RegisterWrite write = lockedWriteStep(plan, step);
                QStringList values;
                for (uint16_t value : write.data)
                    values << QString::number(value);
                list << QStringLiteral("write %1: %2").arg(write.firstReg).arg(values.join(QLatin1Char(' ')));
            }
            if (plan.readBack)
                list << QStringLiteral("read %1..%2").arg(plan.readBackFirst).arg(plan.readBackLast);
            // The result is posted with a zero time-out, so it reaches the tab from the event loop
            // only after the click that emitted runLockedWrite has returned. With confirm false,
            // nothing answers and the test confirms by hand.
            if (confirm) {
                const LockedWriteResult result = confirmedWrite(plan, readBackDiffers);
                QTimer::singleShot(0, &tab, [&tab, result] { tab.lockedWriteFinished(result); });
            }
        });
    }
    QStringList list;
    bool confirm = true;
    bool readBackDiffers = false;
};

// Polls every 50 ms. The limits default to 20 s, so they do not fire within a test unless shorter
// ones are passed.
DebugTab::Timing fastTiming(int airScanLimitMs = 20000, int replyWaitMs = 20000)
{
    DebugTab::Timing timing;
    timing.airScanPollMs = 50;
    timing.airScanLimitMs = airScanLimitMs;
    timing.replyWaitMs = replyWaitMs;
    return timing;
}

} // namespace

class tst_DebugTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void airScanPollsUntilTheSensorIsDone();
    void failedAirScanShowsNoValues();
    void dumpWritesRegisters0To148();
    void unwritableDumpIsReported();
    void calibrationFileChecks_data();
    void calibrationFileChecks();
    void calibrationProgrammedAndReadBack_data();
    void calibrationProgrammedAndReadBack();
    void secondOperationIsRefused_data();
    void secondOperationIsRefused();
    void missingRepliesEndTheOperation_data();
    void missingRepliesEndTheOperation();

    void airScanAgainstSimulator_data();
    void airScanAgainstSimulator();
    void calibrationAndDumpAgainstSimulator();
    void lostDumpAgainstSimulator();

private:
    // Clicks the button, answers the question before the scan and the box that says it has
    // started; without a link, the tab is told that the sensor confirmed the start.
    void startAirScan(DebugTab &tab, Form &form, bool confirmByHand = true);
    // Programs a valid calibration file for `serial` and confirms it: the tab then waits for
    // the read-back.
    void startCalibration(Form &form, const QVector<uint16_t> &image);
    void startOperation(DebugTab &tab, int state);

    // Each test runs in this directory, which init empties first, so files and settings written by
    // one test cannot reach the next.
    QTemporaryDir workDir;
    QString previousDir;
    QStringList events;
};

void tst_DebugTab::initTestCase()
{
    registerSignalTypes();
    // productName is what the compared texts show as the sensor's name.
    productName = QStringLiteral("TAVO");
    previousDir = QDir::currentPath();
}

void tst_DebugTab::init()
{
    QVERIFY(workDir.isValid());
    // The current directory is the working directory, and every file and folder left in it is
    // removed. Relative names such as "calibration.bin", and the check for "dump-*" files, rely on
    // this.
    QVERIFY(QDir::setCurrent(workDir.path()));
    QDir here = QDir::current();
    for (const QFileInfo &entry : here.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (entry.isDir())
            QDir(entry.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(entry.absoluteFilePath());
    }
    // deviceSerialNumber is the global the tab checks calibration files against. Tests that change
    // it get the default back here.
    deviceSerialNumber = serial;
    events.clear();
}

void tst_DebugTab::cleanup()
{
    // Restores the directory the run started in.
    QDir::setCurrent(previousDir);
}

void tst_DebugTab::startAirScan(DebugTab &tab, Form &form, bool confirmByHand)
{
    // The connection exists only for the click, so it captures exactly the plan that starts the
    // scan and can confirm it by hand below.
    LockedWrite sent;
    const QMetaObject::Connection seen =
        connect(&tab, &DebugTab::runLockedWrite, this, [&sent](LockedWrite plan) { sent = plan; });
    // The Yes to the question is arranged before the click because the question box opens within
    // the click.
    answerBox(events, QMessageBox::Yes);
    form.airScan->click();
    disconnect(seen);
    QCOMPARE(events.takeFirst(), scanQuestion);
    QVERIFY(!form.airScan->isEnabled());
    // The second answer is for the box saying the scan has started. That box comes after the start
    // is confirmed, by hand here or by the link, which is why the wait is up to 8 s.
    answerBox(events);
    if (confirmByHand)
        tab.lockedWriteFinished(confirmedWrite(sent));
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, 8000);
    QCOMPARE(events.takeFirst(), scanStarted);
    // The running message counts the time from 0:0.
    QVERIFY(form.message->text().startsWith(QLatin1String("Air scan running: 0:0")));
}

void tst_DebugTab::startCalibration(Form &form, const QVector<uint16_t> &image)
{
    const QString fileName = writeFile(QStringLiteral("calibration.bin"), registerImageBytes(image));
    QVERIFY(!fileName.isEmpty());
    // chooseFile picks the written file in the dialog. The callback arranges the Yes to the
    // question that follows the dialog.
    chooseFile(fileName, [this] { answerBox(events, QMessageBox::Yes); });
    form.progCalib->click();
    // Exactly one box, the question, must have appeared; any error box about the file would add a
    // second.
    QCOMPARE(events.size(), 1);
    QVERIFY2(events.takeFirst().startsWith(confirmPrefix), "no question before programming");
}

// Puts the tab into the given state. No Requests is attached, so the calibration's write is never
// confirmed and the tab stays waiting for its read-back; the dump's reads go unanswered.
void tst_DebugTab::startOperation(DebugTab &tab, int state)
{
    Form form(tab);
    switch (state) {
    case DebugTab::airScanRequest:
        startAirScan(tab, form);
        break;
    case DebugTab::dumpRequest:
        chooseFile(QDir::current().filePath(QStringLiteral("dump.bin")));
        form.readAll->click();
        break;
    case DebugTab::calibReadBackRequest:
        startCalibration(form, calibrationImage(serial, local(2024, 6, 12, 10, 30, 0)));
        break;
    }
    // Each case must leave the tab in exactly the state that selected it.
    QCOMPARE(tab.currentRequestState(), state);
}

void tst_DebugTab::airScanPollsUntilTheSensorIsDone()
{
    DebugTab tab;
    tab.setTiming(fastTiming());
    Form form(tab);
    Requests requests(tab);
    const QStringList empty{QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-")};

    // Nothing is waiting: a finished scan's block is not taken.
    tab.replyReceived(airScanBlock(1));
    QCOMPARE(form.values(), empty);

    // The start's write is then confirmed only by startAirScan itself.
    requests.confirm = false;
    startAirScan(tab, form);
    // The start is three writes in this order: register 32 with 23100, register 33 with 165, and
    // register 32 with 0.
    QCOMPARE(requests.list, (QStringList{QStringLiteral("write 32: 23100"), QStringLiteral("write 33: 165"), QStringLiteral("write 32: 0")}));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::airScanRequest));

    // Polls follow each other whether answered or not.
    QTRY_VERIFY(requests.list.size() >= 5);
    for (const QString &poll : requests.list.mid(3))
        QCOMPARE(poll, QStringLiteral("read 64..148"));

    // Still running, and other tabs' blocks: nothing changes, the polls go on.
    tab.replyReceived(airScanBlock(0));
    tab.replyReceived(QVector<uint16_t>(47, 0));
    tab.replyReceived(QVector<uint16_t>(15, 0));
    tab.replyReceived(airScanBlock(1).mid(0, 84));
    QCOMPARE(form.values().mid(0, 3), empty.mid(0, 3));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::airScanRequest));
    const int polls = requests.list.size();
    // At least two more polls must follow these replies.
    QTRY_VERIFY(requests.list.size() > polls + 1);

    // Status 1 ends the scan, and the block's values give 1.47 Hz, -4.0 % and 3.80 for D.
    tab.replyReceived(airScanBlock(1));
    QCOMPARE(form.values(), (QStringList{QStringLiteral("1.47"), QStringLiteral("-4.0"), QStringLiteral("3.80"), looksGood}));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::noRequest));
    QVERIFY(form.airScan->isEnabled());

    // The polls have stopped.
    const int finalPolls = requests.list.size();
    // 200 ms is four poll periods of 50 ms, enough for a leftover poll to show.
    QTest::qWait(200);
    QCOMPARE(requests.list.size(), finalPolls);
    // A good scan shows its verdict in the message label and opens no box.
    QVERIFY(events.isEmpty());
}

void tst_DebugTab::failedAirScanShowsNoValues()
{
    DebugTab tab;
    tab.setTiming(fastTiming());
    Form form(tab);
    startAirScan(tab, form);
    tab.replyReceived(airScanBlock(1));
    QCOMPARE(form.devFr->text(), QStringLiteral("1.47"));

    // A new scan clears the last one's values, and a failed one shows none.
    startAirScan(tab, form);
    QCOMPARE(form.values().mid(0, 3), (QStringList{QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-")}));
    // Status -1 is a failed scan. The read-outs stay "-" and only the failure message is shown.
    tab.replyReceived(airScanBlock(-1));
    QCOMPARE(form.values(), (QStringList{QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"), scanFailed}));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::noRequest));
}

void tst_DebugTab::dumpWritesRegisters0To148()
{
    DebugTab tab;
    tab.setTiming(fastTiming());
    Form form(tab);
    Requests requests(tab);
    // A date is set first so that the dump's start can be seen clearing it to "-".
    form.calibDate->setText(QStringLiteral("2020-01-01 00:00:00"));
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("dumps"));
    QVERIFY(QDir().mkpath(folder));
    // The remembered folder is stored under "workingDir" in the settings file the tab reads.
    QSettings(settingsFileName, QSettings::IniFormat).setValue(QStringLiteral("workingDir"), folder);

    // The dialog starts in the remembered folder with the dump's usual name.
    QString suggested;
    // The suggested name contains the current time, so it is bracketed by the times before and
    // after the click and may match either one.
    const QDateTime before = QDateTime::currentDateTime();
    // The dialog is inspected before mine.bin is chosen: its folder and the name in its file-name
    // field make up the suggestion.
    chooseFile(folder + QStringLiteral("/mine.bin"), {}, [&suggested](QFileDialog *dialog) {
        suggested = dialog->directory().absolutePath() + QLatin1Char('/')
            + dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
    });
    form.readAll->click();
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY2(suggested == folder + QLatin1Char('/') + dumpFileName(serial, before)
                 || suggested == folder + QLatin1Char('/') + dumpFileName(serial, after),
             qPrintable(suggested));
    // The dump is read in two requests, registers 0..94 (95 words) and 95..148 (54 words).
    QCOMPARE(requests.list, (QStringList{QStringLiteral("read 0..94"), QStringLiteral("read 95..148")}));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::dumpRequest));
    QCOMPARE(form.calibDate->text(), QStringLiteral("-"));

    // Registers 0..148 each hold 0x0300 plus their number, with the test value 42 in register 0
    // and the calibration date in 144..145.
    QVector<uint16_t> registers(149);
    for (int i = 0; i < registers.size(); ++i)
        registers[i] = uint16_t(0x0300 + i);
    registers[0] = 42;
    const QDateTime calibrated = local(2024, 6, 12, 10, 30, 0);
    putUInt32(registers, 144, uint32_t(calibrated.toSecsSinceEpoch()));

    // Between the two halves, blocks of other sizes are not taken, and the dump keeps waiting.
    tab.replyReceived(registers.mid(0, 95));
    // Other tabs' blocks between the two.
    tab.replyReceived(QVector<uint16_t>(47, 1));
    tab.replyReceived(QVector<uint16_t>(15, 1));
    tab.replyReceived(QVector<uint16_t>(10, 1));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::dumpRequest));

    // The answer for the box that follows the second half.
    answerBox(events);
    tab.replyReceived(registers.mid(95));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::noRequest));
    // The calibration date is taken from registers 144..145 of the dump.
    QCOMPARE(form.calibDate->text(), QStringLiteral("2024-06-12 10:30:00"));

    const QString name = folder + QStringLiteral("/mine.bin");
    QFile file(name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // 149 registers at two bytes each, low byte first: 42 gives 2A 00, register 1 = 0x0301 gives
    // 01 03, and register 148 = 0x0394 gives 94 03.
    QCOMPARE(bytes.size(), 298);
    QCOMPARE(bytes.left(4), QByteArray::fromHex("2a000103"));
    QCOMPARE(bytes.mid(2 * 148), QByteArray::fromHex("9403"));

    // QTRY allows the box to appear after the reply has been handled.
    QTRY_COMPARE(events, QStringList{QStringLiteral("Diagnostic Data: Diagnostic data was written to file:\n") + name});
}

void tst_DebugTab::unwritableDumpIsReported()
{
    // Default timing: the test does not wait for any limit.
    DebugTab tab;
    Form form(tab);
    // A folder of the chosen name takes the file's place by the time the data is there.
    const QString chosen = QDir::current().absoluteFilePath(QStringLiteral("dump.bin"));
    chooseFile(chosen);
    form.readAll->click();
    // The folder is made after the file was chosen and before the data arrive, so opening the file
    // for writing fails.
    QVERIFY(QDir::current().mkdir(QStringLiteral("dump.bin")));
    tab.replyReceived(QVector<uint16_t>(95, 42));
    // The failed open is logged as a warning, which the test expects.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^DebugTab: cannot open dump file")));
    answerBox(events);
    // The second half still ends the dump, and with nothing saved the calibration date stays "-".
    tab.replyReceived(QVector<uint16_t>(54, 0));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::noRequest));
    QCOMPARE(form.calibDate->text(), QStringLiteral("-"));
    QTRY_COMPARE(events.size(), 1);
    QCOMPARE(events.first(), QStringLiteral("Save Diagnositc Data: Could not write diagnostic data to file:\n") + chosen);
}

void tst_DebugTab::calibrationFileChecks_data()
{
    QTest::addColumn<uint>("sensor");
    QTest::addColumn<bool>("dialog");
    QTest::addColumn<QByteArray>("file"); // empty: the dialog is cancelled
    QTest::addColumn<QString>("box");

    const QByteArray valid = registerImageBytes(calibrationImage(serial, local(2024, 6, 12, 10, 30, 0)));
    // With no sensor known, the tab refuses before any dialog, and the box appears at once.
    QTest::newRow("no sensor known") << 0u << false << QByteArray()
                                     << "Program Calibration File: Please connect to TAVO first.";
    // A cancelled dialog ends the operation without any box.
    QTest::newRow("dialog cancelled") << serial << true << QByteArray() << QString();
    // The first 298 bytes of a valid file hold the dump's registers but not a complete image, so
    // the file cannot be read.
    QTest::newRow("a 298-byte dump") << serial << true << valid.left(298)
                                     << "Calibration File: Could not read calibration file.";
    QByteArray swapped = valid;
    // Bytes 00 2A make the test value 0x2A00, as in the calibration-file test.
    swapped.replace(0, 2, QByteArray::fromHex("002a"));
    QTest::newRow("test value bytes 00 2A") << serial << true << swapped << "Calibration File: Invalid Calibration File";
    QTest::newRow("another sensor") << serial << true
                                    << registerImageBytes(calibrationImage(serial + 1, local(2024, 6, 12, 10, 30, 0)))
                                    << "Calibration File: The selected calibration file does not match the connected TAVO!";
    QTest::newRow("2019-12-31 23:59:59") << serial << true
                                         << registerImageBytes(calibrationImage(serial, local(2019, 12, 31, 23, 59, 59)))
                                         << "Calibration File: The selected calibration file has an invalid calibration date!";
    // A valid file leads to the confirmation question; answering No programs nothing.
    QTest::newRow("2020-01-01 00:00:00, not confirmed")
        << serial << true << registerImageBytes(calibrationImage(serial, local(2020, 1, 1, 0, 0, 0)))
        << confirmPrefix + QStringLiteral("2020-01-01 00:00:00") + confirmSuffix;
}

void tst_DebugTab::calibrationFileChecks()
{
    QFETCH(uint, sensor);
    QFETCH(bool, dialog);
    QFETCH(QByteArray, file);
    QFETCH(QString, box);
    deviceSerialNumber = sensor;

    DebugTab tab;
    Form form(tab);
    Requests requests(tab);
    form.calibDate->setText(QStringLiteral("2020-01-01 00:00:00"));

    // Answers No to whichever box the row expects. Rows without a box arrange no answer.
    const auto answer = [this, box] {
        if (!box.isEmpty())
            answerBox(events, QMessageBox::No);
    };
    // An empty name cancels the dialog.
    if (dialog)
        chooseFile(file.isEmpty() ? QString() : writeFile(QStringLiteral("file.bin"), file), answer);
    else
        answer();
    form.progCalib->click();

    // In every row at most one box appears, no request is sent, the tab stays idle and the shown
    // date is cleared to "-".
    QCOMPARE(events, box.isEmpty() ? QStringList() : QStringList{box});
    QCOMPARE(requests.list, QStringList());
    QCOMPARE(tab.currentRequestState(), int(DebugTab::noRequest));
    QCOMPARE(form.calibDate->text(), QStringLiteral("-"));
}

void tst_DebugTab::calibrationProgrammedAndReadBack_data()
{
    QTest::addColumn<bool>("equal");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("date");

    QTest::newRow("read back as written") << true << "Calibration Data: Calibration data was written successfully."
                                          << "2024-06-12 10:30:00";
    QTest::newRow("one word differs") << false
                                      << "Calibration Data: Programming calibration data failed, please try again."
                                      << "-";
}

void tst_DebugTab::calibrationProgrammedAndReadBack()
{
    QFETCH(bool, equal);
    DebugTab tab;
    tab.setTiming(fastTiming());
    Form form(tab);
    Requests requests(tab);
    // The test delivers the write's result itself, so it can first send results that are not the
    // tab's.
    requests.confirm = false;
    const QVector<uint16_t> image = calibrationImage(serial, local(2024, 6, 12, 10, 30, 0));
    LockedWrite sent;
    // Keeps the plan the tab sends, to build the results below from it.
    connect(&tab, &DebugTab::runLockedWrite, this, [&sent](LockedWrite plan) { sent = plan; });

    startCalibration(form, image);
    QStringList block;
    for (int i = 96; i <= 146; ++i)
        block << QString::number(image.at(i));
    // Programming is: register 32 with 23100, the 51-word block at 96, register 33 with 2,
    // register 32 with 0, then reading back 96..146.
    QCOMPARE(requests.list, (QStringList{QStringLiteral("write 32: 23100"), QStringLiteral("write 96: ") + block.join(QLatin1Char(' ')),
                                         QStringLiteral("write 33: 2"), QStringLiteral("write 32: 0"), QStringLiteral("read 96..146")}));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::calibReadBackRequest));

    // Not its result: blocks read by others, another tab's write.
    tab.replyReceived(QVector<uint16_t>(85, 0));
    tab.replyReceived(image.mid(96, 51));
    LockedWriteResult otherTab = confirmedWrite(sent);
    otherTab.tag = QStringLiteral("mapping");
    tab.lockedWriteFinished(otherTab);
    QCOMPARE(tab.currentRequestState(), int(DebugTab::calibReadBackRequest));

    answerBox(events);
    // With equal false, the last read-back word differs, so programming fails and the date shows
    // "-".
    tab.lockedWriteFinished(confirmedWrite(sent, !equal));
    QCOMPARE(tab.currentRequestState(), int(DebugTab::noRequest));
    QTEST(form.calibDate->text(), "date");
    QTRY_COMPARE(events.size(), 1);
    QTEST(events.first(), "box");
}

void tst_DebugTab::secondOperationIsRefused_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("during an air scan") << int(DebugTab::airScanRequest);
    QTest::newRow("during a dump") << int(DebugTab::dumpRequest);
    QTest::newRow("during a calibration read-back") << int(DebugTab::calibReadBackRequest);
}

void tst_DebugTab::secondOperationIsRefused()
{
    QFETCH(int, state);
    DebugTab tab;
    tab.setTiming([] {
        DebugTab::Timing slow = fastTiming();
        // A 60 s poll period keeps air scan polls out of the request list.
        slow.airScanPollMs = 60000; // no polls among the refusals
        return slow;
    }());
    Form form(tab);
    startOperation(tab, state);
    // Attached after the start, so the list holds only what the refused clicks send.
    Requests requests(tab);

    // A running air scan has its button disabled; the others say why they wait.
    QCOMPARE(form.airScan->isEnabled(), state != DebugTab::airScanRequest);
    // A disabled button is skipped; each enabled one gets an answer for its busy box.
    for (QPushButton *button : {form.airScan, form.readAll, form.progCalib}) {
        if (!button->isEnabled())
            continue;
        answerBox(events);
        button->click();
    }
    // The boxes come in the order the buttons are clicked. A running air scan has disabled its own
    // button, so its box is missing.
    QStringList expected{QStringLiteral("Air Scan: ") + busy, QStringLiteral("Save Diagnositc Data: ") + busy, QStringLiteral("Prog Calib: ") + busy};
    if (state == DebugTab::airScanRequest)
        expected.removeFirst();
    QCOMPARE(events, expected);
    // Refusals send no request and leave the running operation in place.
    QCOMPARE(requests.list, QStringList());
    QCOMPARE(tab.currentRequestState(), state);
}

void tst_DebugTab::missingRepliesEndTheOperation_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("log");

    QTest::newRow("air scan") << int(DebugTab::airScanRequest)
                              << "Air Scan: The air scan did not report a result in time. "
                                 "Please check the connection and try again."
                              << "DebugTab: no air scan result in time";
    QTest::newRow("dump") << int(DebugTab::dumpRequest)
                          << "Save Diagnositc Data: No diagnostic data arrived from the sensor. "
                             "Please check the connection and try again."
                          << "DebugTab: no diagnostic data in time";
}

void tst_DebugTab::missingRepliesEndTheOperation()
{
    QFETCH(int, state);
    QFETCH(QString, log);
    DebugTab tab;
    constexpr int limitMs = 300;
    // 300 ms for both the air scan's limit and the wait for replies.
    tab.setTiming(fastTiming(limitMs, limitMs));
    Form form(tab);

    QElapsedTimer waited;
    // Started before the operation, so elapsed covers the whole wait. The check below allows 5 %
    // for timer coarseness.
    waited.start();
    startOperation(tab, state);
    // Attached after the start, so it records only requests made after the time-out.
    Requests requests(tab);
    // The next start below is confirmed by hand, as the first.
    requests.confirm = false;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(log));
    // The answer for the time-out's box.
    answerBox(events);
    QTRY_COMPARE(events.size(), 1);
    QVERIFY2(waited.elapsed() >= limitMs * 95 / 100, qPrintable(QString::number(waited.elapsed())));
    QTEST(events.first(), "box");
    QCOMPARE(tab.currentRequestState(), int(DebugTab::noRequest));

    // The air scan polls no more, and a late reply changes nothing.
    const int requestsThen = requests.list.size();
    QTest::qWait(200);
    QCOMPARE(requests.list.size(), requestsThen);
    // Late blocks of an air scan, a dump half and a read-back size all change nothing.
    tab.replyReceived(airScanBlock(1));
    tab.replyReceived(QVector<uint16_t>(54, 0));
    tab.replyReceived(QVector<uint16_t>(51, 0));
    QCOMPARE(form.values(), (QStringList{QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-")}));
    QCOMPARE(form.calibDate->text(), QStringLiteral("-"));
    // The timed-out dump wrote no file.
    QCOMPARE(QDir::current().entryList({QStringLiteral("dump-*")}), QStringList());

    // And the next operation may start.
    events.clear();
    // The same operation starting again shows that the time-out returned the tab to its idle
    // state.
    startOperation(tab, state);
}

namespace {

// The main window in debug mode, connected to the simulated sensor through its Settings tab.
struct Station
{
    explicit Station(const Simulator &sim)
    {
        // Debug mode and the simulator's port are written and synced before the window is made, so
        // the window made after can find them.
        QSettings settings(settingsFileName, QSettings::IniFormat);
        settings.setValue(QStringLiteral("debug"), true);
        settings.setValue(QStringLiteral("extraPorts"), sim.portName());
        settings.sync();
        window.reset(new MainWindow);
        // Null if the window has no Debug tab; the tests check this before using the form.
        debugTab = window->findChild<DebugTab *>();
        if (debugTab)
            form.reset(new Form(*debugTab));
    }

    // True once the sensor's serial number is known.
    bool connectSensor(const Simulator &sim)
    {
        auto *ports = find<QComboBox>(*window, "comboBox_serialPort");
        const QString entry = sim.portName() + QStringLiteral(" : virtual port");
        // The simulator's port may take a moment to be listed; the wait is up to 5 s.
        if (!QTest::qWaitFor([&] { return ports->findText(entry) >= 0; }, 5000))
            return false;
        ports->setCurrentIndex(ports->findText(entry));
        find<QPushButton>(*window, "pushButton_connect")->click();
        // deviceSerialNumber is reset to 0 before each connection, so a nonzero value means the
        // link has read it.
        return QTest::qWaitFor([] { return deviceSerialNumber != 0; }, linkWaitMs);
    }

    // Long enough for the link's 3000 ms time-out, its 100 ms quiet time and the wire.
    static constexpr int linkWaitMs = 8000;

    QScopedPointer<MainWindow> window;
    DebugTab *debugTab = nullptr;
    QScopedPointer<Form> form;
};

} // namespace

void tst_DebugTab::airScanAgainstSimulator_data()
{
    QTest::addColumn<QString>("resonator");
    QTest::addColumn<QStringList>("shown");

    QTest::newRow("clean") << "clean" << QStringList{QStringLiteral("1.50"), QStringLiteral("-4.0"), QStringLiteral("3.80"), looksGood};
    QTest::newRow("dirty") << "dirty"
                           << QStringList{QStringLiteral("-23.40"), QStringLiteral("18.0"), QStringLiteral("0.90"),
                                          QStringLiteral("Deviation of resonance frequency fr is too high.\n"
                                          "Deviation of quality factor Q is too high.\n"
                                          "Resonance admittance D is too low.\n"
                                          "Please clean sensor and try again.")};
    QTest::newRow("failing") << "fail" << QStringList{QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"), scanFailed};
}

void tst_DebugTab::airScanAgainstSimulator()
{
    QFETCH(QString, resonator);
    // Reset so that connectSensor waits for the value read over the link rather than the one init
    // set.
    deviceSerialNumber = 0;
    // A scan of a second instead of a minute.
    Simulator sim({QStringLiteral("--air-scan-ms"), QStringLiteral("1000"), QStringLiteral("--air-scan"), resonator});
    QVERIFY2(!sim.portName().isEmpty(), qPrintable(sim.errorText()));
    Station station(sim);
    QVERIFY(station.debugTab);
    QVERIFY(station.connectSensor(sim));
    DebugTab::Timing timing;
    // Polls every 300 ms. The other fields keep their defaults.
    timing.airScanPollMs = 300;
    station.debugTab->setTiming(timing);

    // The link confirms the start, not the test.
    startAirScan(*station.debugTab, *station.form, false);
    // The tab must be idle within 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(station.debugTab->currentRequestState(), int(DebugTab::noRequest), 10000);
    QTEST(station.form->values(), "shown");
    // Any verdict, including the failure, shows only in the labels; no box opens.
    QCOMPARE(events, QStringList());
}

void tst_DebugTab::calibrationAndDumpAgainstSimulator()
{
    deviceSerialNumber = 0;
    // The simulated sensor carries the test's serial number, so the calibration image matches it.
    Simulator sim({QStringLiteral("--serial"), QStringLiteral("0x0A0B0C0D")});
    QVERIFY2(!sim.portName().isEmpty(), qPrintable(sim.errorText()));
    Station station(sim);
    QVERIFY(station.debugTab);
    QVERIFY(station.connectSensor(sim));
    QCOMPARE(deviceSerialNumber, serial);
    Form &form = *station.form;

    const QVector<uint16_t> image = calibrationImage(serial, local(2025, 1, 2, 3, 4, 5));
    startCalibration(form, image);
    // The answer for the box that reports the programming result.
    answerBox(events);
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, Station::linkWaitMs);
    QCOMPARE(events.takeFirst(), QStringLiteral("Calibration Data: Calibration data was written successfully."));
    QCOMPARE(form.calibDate->text(), QStringLiteral("2025-01-02 03:04:05"));

    // The dump shows the new block in the sensor, between its own registers.
    const QString dump = QDir::current().absoluteFilePath(QStringLiteral("dump.bin"));
    chooseFile(dump, [this] { answerBox(events); });
    form.readAll->click();
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, Station::linkWaitMs);
    QCOMPARE(events.first(), QStringLiteral("Diagnostic Data: Diagnostic data was written to file:\n") + dump);
    QFile file(dump);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QCOMPARE(bytes.size(), 298);
    QCOMPARE(bytes.left(8), QByteArray::fromHex("2a0003000b0a0d0c")); // 42, hardware revision 3, serial
    // Bytes 192..293 are registers 96..146, the 51 programmed words.
    QCOMPARE(bytes.mid(192, 102), registerImageBytes(image).mid(192, 102));
    // The dump reads the same date as the programming set.
    QCOMPARE(form.calibDate->text(), QStringLiteral("2025-01-02 03:04:05"));
}

void tst_DebugTab::lostDumpAgainstSimulator()
{
    deviceSerialNumber = 0;
    Simulator sim;
    QVERIFY2(!sim.portName().isEmpty(), qPrintable(sim.errorText()));
    Station station(sim);
    QVERIFY(station.debugTab);
    QVERIFY(station.connectSensor(sim));
    DebugTab::Timing timing;
    // 5 s, longer than the link's 3000 ms time-out.
    timing.replyWaitMs = 5000;
    station.debugTab->setTiming(timing);

    // The sensor goes silent: the link times out and drops what is queued, the dump's reads
    // among it.
    sim.command(QStringLiteral("fault no-reply"));
    QTest::ignoreMessage(QtWarningMsg, "DebugTab: no diagnostic data in time");
    chooseFile(QDir::current().absoluteFilePath(QStringLiteral("dump.bin")), [this] { answerBox(events); });
    station.form->readAll->click();
    // Up to twice the wait for the box to appear.
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, 2 * timing.replyWaitMs);
    QCOMPARE(events.first(), QStringLiteral("Save Diagnositc Data: No diagnostic data arrived from the sensor. "
                                            "Please check the connection and try again."));
    QCOMPARE(station.debugTab->currentRequestState(), int(DebugTab::noRequest));
    QCOMPARE(QDir::current().entryList({QStringLiteral("dump-*")}), QStringList());

    // Once the sensor answers again, and a good reply has cleared the link's error, so does
    // the dump.
    QLabel *linkError = nullptr;
    // The status-bar label whose text starts with "Modbus Error" is found first, so it can be
    // watched while the link recovers.
    for (QLabel *label : station.window->statusBar()->findChildren<QLabel *>()) {
        if (label->text().startsWith(QLatin1String("Modbus Error")))
            linkError = label;
    }
    QVERIFY(linkError);
    // The sensor answers again. The dump is retried only once the link's error text has been
    // cleared.
    sim.command(QStringLiteral("clear"));
    QTRY_VERIFY_WITH_TIMEOUT(linkError->text().isEmpty(), Station::linkWaitMs);
    events.clear();
    chooseFile(QDir::current().absoluteFilePath(QStringLiteral("dump.bin")), [this] { answerBox(events); });
    station.form->readAll->click();
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 1, Station::linkWaitMs);
    // Any success box for the diagnostic data is accepted here.
    QVERIFY2(events.first().startsWith(QStringLiteral("Diagnostic Data: ")), qPrintable(events.first()));
}

QTEST_MAIN(tst_DebugTab)
#include "tst_debugtab.moc"
