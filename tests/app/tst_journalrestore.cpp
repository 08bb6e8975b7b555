// Recording through a crash: the application, recording from the simulated sensor, is killed
// with SIGKILL and started again, and the records come back from its journal. The test runs
// itself a second time as that application (see recordUntilKilled).

#include "base/globals.h"
#include "app/mainwindow.h"
#include "data/csvformat.h"
#include "data/currentdatatab.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"
#include "settings/settingstab.h"
#include "tests/support/simulator.h"

#include <QtTest>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QStatusBar>

#include <csignal>
#include <cstdio>

#include <signal.h>

namespace {
// Set in the environment of the copy that records until it is killed, with the simulator's port.
const char childPortVariable[] = "TAVO_JOURNAL_TEST_PORT";
const QByteArray acceptedPrefix = "accepted ";

// Records accepted in the copy before it is killed: at one new measurement per second, enough
// that several were accepted well before the kill.
constexpr int recordsBeforeKill = 10;
// What a kill may take besides the journal's flush interval: the records written during the
// last flush interval may be missing, and a second for the scheduling of two processes.
constexpr qint64 killMarginMs = RecordingJournal::syncIntervalMs + 1000;

QString recordLine(const MeasurementData &store, int i)
{
    char line[maxCsvRecordLineLength];
    CsvRecordFormatter formatter;
    const int length = store.formatCsvLine(formatter, line, i);
    return QString::fromUtf8(line, length - 1); // without its "\n"
}

QStringList storeLines()
{
    QStringList lines;
    for (int i = 0; i < measurementData->timestamps.size(); ++i)
        lines << recordLine(*measurementData, i);
    return lines;
}

// The application as main() runs it, in the current directory, connected to the simulator.
// Prints each record the Live Data tab accepts, flushed, so the test knows when it was accepted.
int recordUntilKilled(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QSettings settings(settingsFileName, QSettings::IniFormat);
    readCustomization(settings);
    useCLocaleEverywhere();

    MainWindow window;
    window.show();
    window.startJournal();
    auto *settingsTab = window.findChild<SettingsTab *>();
    auto *currentDataTab = window.findChild<CurrentDataTab *>();
    if (!settingsTab || !currentDataTab)
        return 2;
    int printed = 0;
    QObject::connect(currentDataTab, &CurrentDataTab::showSystemState, [&printed] {
        for (; printed < measurementData->timestamps.size(); ++printed) {
            const QByteArray line = acceptedPrefix + recordLine(*measurementData, printed).toUtf8();
            std::printf("%s\n", line.constData());
        }
        std::fflush(stdout);
    });
    // 19200 baud, "none, 1" (mode 0), address 1: the simulator's defaults.
    emit settingsTab->connectDevice(qEnvironmentVariable(childPortVariable), 19200, 0, 1);
    return application.exec();
}

// Answers the next message box with button, noting its title and text.
void answerBox(QMessageBox::StandardButton button, QStringList *seen, int attempts = 2000)
{
    QTimer::singleShot(10, [=] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            *seen << box->windowTitle() + QStringLiteral(": ") + box->text();
            box->button(button)->click();
        } else if (attempts > 0) {
            answerBox(button, seen, attempts - 1);
        }
    });
}

// The settings of a window that connects to port at start, as connectOnStart does.
void connectAtStart(const QString &port, bool journal)
{
    QSettings settings(settingsFileName, QSettings::IniFormat);
    settings.setValue(QStringLiteral("extraPorts"), port);
    settings.setValue(QStringLiteral("portName"), port);
    settings.setValue(QStringLiteral("connectOnStart"), true);
    settings.setValue(QStringLiteral("journal"), journal);
}

QByteArray contents(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class tst_JournalRestore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void killedAndRestored();
    void startUpQuestion_data();
    void startUpQuestion();
    void failureShownInStatusBar();
    void recordingWaitsForTheQuestion();
    void connectOnStartWaitsForTheSensor();

private:
    QString previousDir;
    std::unique_ptr<QTemporaryDir> workDir;
};

void tst_JournalRestore::initTestCase()
{
    previousDir = QDir::currentPath();
    QSettings settings(settingsFileName, QSettings::IniFormat);
    readCustomization(settings);
}

void tst_JournalRestore::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    measurementData->clear();
}

void tst_JournalRestore::cleanup()
{
    QDir::setCurrent(previousDir);
    measurementData->clear();
}

void tst_JournalRestore::killedAndRestored()
{
    Simulator simulator;
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));

    QProcess application;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childPortVariable), simulator.portName());
    application.setProcessEnvironment(environment);
    application.setWorkingDirectory(workDir->path());
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY2(application.waitForStarted(10000), qPrintable(application.errorString()));

    // Each accepted record with the time it was seen here, which is after it was accepted.
    QElapsedTimer clock;
    clock.start();
    QStringList accepted;
    QVector<qint64> seenAtMs;
    const auto readAccepted = [&] {
        while (application.canReadLine()) {
            const QByteArray line = application.readLine().trimmed();
            if (line.startsWith(acceptedPrefix)) {
                accepted << QString::fromUtf8(line.mid(acceptedPrefix.size()));
                seenAtMs << clock.elapsed();
            }
        }
    };
    while (accepted.size() < recordsBeforeKill && clock.elapsed() < 60000
           && application.state() == QProcess::Running) {
        application.waitForReadyRead(1000);
        readAccepted();
    }
    QCOMPARE(application.state(), QProcess::Running);
    QVERIFY2(accepted.size() >= recordsBeforeKill, qPrintable(accepted.join(QLatin1Char('\n'))));

    ::kill(pid_t(application.processId()), SIGKILL);
    const qint64 killedAtMs = clock.elapsed();
    QVERIFY(application.waitForFinished(10000));
    QCOMPARE(application.exitStatus(), QProcess::CrashExit);
    readAccepted();

    // The journal: the export's header, then the accepted records in order, each once and as
    // accepted, perhaps followed by the start of the next one.
    const QString folder = QDir(workDir->path()).filePath(RecordingJournal::defaultFolderName);
    const QStringList journals = RecordingJournal::journalFiles(folder);
    QCOMPARE(journals.size(), 1);
    const QByteArray journal = contents(journals.first());
    const QByteArray header = csvHeader(applicationName, companyName);
    QVERIFY(journal.startsWith(header));
    const int completeEnd = journal.lastIndexOf('\n') + 1;
    const QStringList journaled =
        QString::fromUtf8(journal.mid(header.size(), completeEnd - header.size()))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(journaled.size() <= accepted.size(), qPrintable(journaled.join(QLatin1Char('\n'))));
    QCOMPARE(journaled, accepted.mid(0, journaled.size()));
    const QString unfinished = QString::fromUtf8(journal.mid(completeEnd));
    if (!unfinished.isEmpty()) {
        QVERIFY(journaled.size() < accepted.size());
        QVERIFY2(accepted.at(journaled.size()).startsWith(unfinished), qPrintable(unfinished));
    }
    int dueBeforeKill = 0;
    while (dueBeforeKill < seenAtMs.size()
           && seenAtMs.at(dueBeforeKill) < killedAtMs - killMarginMs)
        ++dueBeforeKill;
    QVERIFY(dueBeforeKill > 0);
    QVERIFY2(journaled.size() >= dueBeforeKill,
             qPrintable(QStringLiteral("%1 of %2 records accepted before the flush interval")
                            .arg(journaled.size())
                            .arg(dueBeforeKill)));

    // Started again, the application offers the records, and restores them on Yes.
    QVERIFY(QDir::setCurrent(workDir->path()));
    MainWindow window;
    QStringList boxes;
    answerBox(QMessageBox::Yes, &boxes);
    window.startJournal();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().startsWith(QStringLiteral("Restore: ")), qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains(QFileInfo(journals.first()).fileName()),
             qPrintable(boxes.first()));
    QCOMPARE(storeLines(), journaled);

    // This run journals into a new file, which starts with the restored records: a second crash
    // loses them no more than the first. The first file stays, to go back to.
    QTRY_COMPARE(RecordingJournal::journalFiles(folder).size(), 2);
    const QString newJournal = RecordingJournal::journalFiles(folder).constLast();
    const QByteArray restoredJournal = header + journaled.join(QLatin1Char('\n')).toUtf8() + '\n';
    QTRY_COMPARE(contents(newJournal), restoredJournal);
    QCOMPARE(contents(journals.first()), journal);
}

void tst_JournalRestore::startUpQuestion_data()
{
    QTest::addColumn<bool>("journalOn");
    QTest::addColumn<int>("answer"); // a QMessageBox::StandardButton
    QTest::addColumn<bool>("restored");
    QTest::newRow("restore") << true << int(QMessageBox::Yes) << true;
    QTest::newRow("start empty") << true << int(QMessageBox::No) << false;
    QTest::newRow("journal switched off") << false << int(QMessageBox::Yes) << false;
}

void tst_JournalRestore::startUpQuestion()
{
    QFETCH(bool, journalOn);
    QFETCH(int, answer);
    QFETCH(bool, restored);

    QVERIFY(QDir::setCurrent(workDir->path()));
    if (!journalOn) {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        settings.setValue(QStringLiteral("journal"), false);
    }
    // The journal of an earlier run, ending in a line its writer did not finish.
    const QString folder = RecordingJournal::defaultFolder();
    QVERIFY(QDir().mkpath(folder));
    const QString earlier =
        QDir(folder).filePath(QStringLiteral("journal-20240305T130000.000Z.csv"));
    const QByteArray records = "2024-03-05T14:07:09.125;1234;12.35;10.80;874.6;-2.50;0x0011;nan\n"
                               "2024-03-05T14:07:10.125;1235;12.36;10.81;874.6;-2.49;0x0000;nan\n"
                               "2024-03-05T14:07:11.125;1236;12.3";
    {
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(csvHeader(applicationName, companyName) + records);
    }

    MainWindow window;
    QStringList boxes;
    if (journalOn)
        answerBox(QMessageBox::StandardButton(answer), &boxes);
    window.startJournal();
    QCOMPARE(boxes.size(), journalOn ? 1 : 0);
    QCOMPARE(measurementData->frameNr,
             restored ? (QVector<uint32_t>{1234, 1235}) : QVector<uint32_t>());
    // The earlier journal is kept in every case; switched off, nothing is written.
    QCOMPARE(RecordingJournal::journalFiles(folder).size(), journalOn ? 2 : 1);
    QCOMPARE(RecordingJournal::journalFiles(folder).constFirst(), earlier);
}

void tst_JournalRestore::failureShownInStatusBar()
{
    QVERIFY(QDir::setCurrent(workDir->path()));
    // A regular file where the folder should be, which not even root can write into.
    QFile blocker(RecordingJournal::defaultFolder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    MainWindow window;
    window.startJournal();
    QStringList texts;
    for (QLabel *label : window.statusBar()->findChildren<QLabel *>())
        texts << label->text();
    QVERIFY2(texts.filter(QStringLiteral("Journal waiting: cannot create the folder")).size() == 1,
             qPrintable(texts.join(QLatin1Char('|'))));
    QVERIFY2(texts.filter(QStringLiteral("Records are kept in memory and written once the file takes them again.")).size() == 1,
             qPrintable(texts.join(QLatin1Char('|'))));
}

void tst_JournalRestore::recordingWaitsForTheQuestion()
{
    // With connectOnStart, the sensor is there while the start-up question is still open: every
    // record ends up both in the store and in this run's journal, after the restored ones.
    Simulator simulator;
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));
    QVERIFY(QDir::setCurrent(workDir->path()));
    connectAtStart(simulator.portName(), true);
    const QString folder = RecordingJournal::defaultFolder();
    QVERIFY(QDir().mkpath(folder));
    {
        QFile file(QDir(folder).filePath(QStringLiteral("journal-20240305T130000.000Z.csv")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(csvHeader(applicationName, companyName)
                   + "2024-03-05T14:07:09.125;1234;12.35;10.80;874.6;-2.50;0x0011;nan\n");
    }

    MainWindow window;
    window.show();
    // Every record the tab took, whenever it was taken.
    QSignalSpy taken(window.findChild<CurrentDataTab *>(), &CurrentDataTab::recordStored);
    QStringList boxes;
    // Answered only after a while, as a person reads it first.
    QTimer::singleShot(5000, [&boxes] { answerBox(QMessageBox::Yes, &boxes); });
    window.startJournal();
    QCOMPARE(boxes.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->timestamps.size() >= 4, 20000);
    QCOMPARE(measurementData->frameNr.constFirst(), 1234u);
    QCOMPARE(taken.count(), measurementData->timestamps.size() - 1);

    const QString journal = RecordingJournal::journalFiles(folder).constLast();
    const QByteArray header = csvHeader(applicationName, companyName);
    QTRY_COMPARE_WITH_TIMEOUT(contents(journal), header + storeLines().join(QLatin1Char('\n')).toUtf8() + '\n', 10000);
}

void tst_JournalRestore::connectOnStartWaitsForTheSensor()
{
    // The sensor on the remembered port does not answer yet when the window starts (it is still
    // powering up): the window goes on looking, and records once it answers.
    Simulator simulator({QStringLiteral("--fault"), QStringLiteral("no-reply")});
    QVERIFY2(!simulator.portName().isEmpty(), qPrintable(simulator.errorText()));
    QVERIFY(QDir::setCurrent(workDir->path()));
    connectAtStart(simulator.portName(), false);
    MainWindow window;
    window.show();
    window.startJournal();
    const auto statusTexts = [&window] {
        QStringList texts;
        for (QLabel *label : window.statusBar()->findChildren<QLabel *>())
            texts << label->text();
        return texts.join(QLatin1Char('|'));
    };
    QTRY_VERIFY_WITH_TIMEOUT(statusTexts().contains(QStringLiteral("No sensor on %1 yet (timeout); looking for it").arg(simulator.portName())),
                             10000);
    QVERIFY(window.findChild<QAbstractButton *>(QStringLiteral("pushButton_disconnect"))->isEnabled());

    simulator.command(QStringLiteral("clear"));
    QTRY_VERIFY_WITH_TIMEOUT(measurementData->timestamps.size() >= 2, 20000);
    QVERIFY2(statusTexts().contains(QStringLiteral("Connected to %1").arg(simulator.portName())), qPrintable(statusTexts()));
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(childPortVariable))
        return recordUntilKilled(argc, argv);
    QApplication application(argc, argv);
    tst_JournalRestore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_journalrestore.moc"
