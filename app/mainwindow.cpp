#include "app/mainwindow.h"
#include "ui_mainwindow.h"

#include "base/datafiles.h"
#include "base/globals.h"
#include "data/currentdatatab.h"
#include "data/measurementdata.h"
#include "data/recordingjournal.h"
#include "debug/debugtab.h"
#include "mapping/usercalibtab.h"
#include "modbus/registermap.h"
#include "settings/settingstab.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QIcon>
#include <QKeySequence>
#include <QMessageBox>
#include <QScreen>
#include <QScopeGuard>
#include <QSettings>
#include <QStatusBar>

namespace {
// Top-level key of the settings file: shows the service tab with the air scan, the diagnostic
// dump and calibration programming.
const QString debugKey = QStringLiteral("debug");
constexpr bool defaultDebug = false;
// Top-level key: after a lost line, look for the sensor again and go on recording (on unless
// switched off).
const QString reconnectKey = QStringLiteral("reconnect");
constexpr bool defaultReconnect = true;

// Room left on the screen for the window manager's title bar and frame, which the window cannot
// know before it is shown.
constexpr int windowDecorationAllowance = 40;

// A status bar text that must catch the eye, kept at the right.
void addAlertLabel(QStatusBar *statusBar, QLabel &label, const QString &colour)
{
    statusBar->addPermanentWidget(&label);
    label.setStyleSheet(QStringLiteral("font-weight: bold; color: ") + colour);
}
} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , session(&modbus, measurementData, QStringLiteral("CurrentDataTab"))
{
    ui->setupUi(this);

    // Beside the executable, not in the working directory: the icon ships with the program.
    setWindowIcon(QIcon(programDirOrInstalledFile(QStringLiteral("Company-Logo.ico"))));

    // Ctrl+Q, and whatever the desktop's own quit keys are, go the same way as the window's close
    // button, so the question before quitting still comes. The action lives on the window, not
    // in a menu: the menu bar stays empty.
    auto *quitAction = new QAction(QStringLiteral("Quit"), this);
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    const QKeySequence ctrlQ(Qt::CTRL | Qt::Key_Q);
    if (!quitKeys.contains(ctrlQ))
        quitKeys.prepend(ctrlQ);
    quitAction->setShortcuts(quitKeys);
    connect(quitAction, &QAction::triggered, this, &QWidget::close);
    addAction(quitAction);

    ui->statusBar->addWidget(&stateLabel);
    ui->statusBar->addWidget(&connectionLabel);
    ui->statusBar->addWidget(&recordsLabel);
    ui->statusBar->addPermanentWidget(&lineErrorsLabel);
    addAlertLabel(ui->statusBar, errorLabel, QStringLiteral("red"));
    connectionLabel.setText(QStringLiteral("Not connected"));
    showSystemStateUnknown();

    // Every reply reaches every tab, in the order of these connections; each tab keeps only the
    // blocks of its own size.
    SettingsTab *settingsTab = ui->tab_settings;
    CurrentDataTab *currentDataTab = ui->tab_currentData;
    UserCalibTab *userCalibTab = ui->tab_userCalib;
    // The tab records into the window's store and names the customer in its files' headers.
    currentDataTab->setStore(measurementData, {applicationName, companyName});
    // Recording starts once the journal is there to keep it; startJournal lets it go.
    settingsTab->holdConnectOnStart(true);
    connect(currentDataTab, &CurrentDataTab::showSystemState, this, &MainWindow::showSystemState);
    // Each record the store accepts goes on to the broker as well, when publishing is on.
    {
        QSettings settings(settingsFileName, QSettings::IniFormat);
        mqttSettings = readMqttSettings(settings);
    }
    ui->statusBar->addPermanentWidget(&mqttLabel);
    mqttLabel.setVisible(mqttSettings.enabled);
    connect(currentDataTab, &CurrentDataTab::recordStored, this, &MainWindow::publishRecord);
    connect(settingsTab, &SettingsTab::mqttSettingsChanged, this, &MainWindow::applyMqttSettings);
    connect(&mqttPublisher, &MqttPublisher::statusChanged, this, [this, settingsTab](const QString &text) {
        mqttLabel.setText(text);
        settingsTab->showMqttStatus(text);
    });
    if (mqttSettings.enabled)
        settingsTab->showMqttStatus(QStringLiteral("MQTT: waiting for the first record of a sensor"));
    // Records timed after the last one rather than by the PC clock: the user should know.
    addAlertLabel(ui->statusBar, clockLabel, QStringLiteral("#b35c00"));
    connect(currentDataTab, &CurrentDataTab::clockBehindChanged, this, [this](bool behind) {
        clockLabel.setText(behind ? QStringLiteral("PC clock behind the last record: new records "
                                                   "are timed after it")
                                  : QString());
    });
    // Said over the clock's text: nothing is recorded at all until the store is cleared.
    connect(currentDataTab, &CurrentDataTab::recordsRefusedChanged, this, [this](bool refused) {
        clockLabel.setText(refused ? QStringLiteral("Measurements not kept: their time would be "
                                                    "past 9999 or before 1970; a Clear lets the PC "
                                                    "clock time them again")
                                   : QString());
    });
    connect(&modbus, &Modbus::showModbusError, this, &MainWindow::showModbusError);
    const bool reconnect =
        QSettings(settingsFileName, QSettings::IniFormat).value(reconnectKey, defaultReconnect).toBool();
    connect(settingsTab, &SettingsTab::connectingAtStart, this, [this, reconnect] { searchAtNextConnect = reconnect; });
    // Before the link's own slot: the search is chosen for this connect.
    connect(settingsTab, &SettingsTab::connectDevice, this,
            [this](QString portName, uint32_t baudrate, uint8_t, uint8_t address) {
                modbus.setSearchFromStart(searchAtNextConnect);
                searchAtNextConnect = false;
                lineAnswered = false;
                line = {portName, baudrate, address};
                lineErrors = {};
                lineErrorsLabel.clear();
                lineErrorsLabel.setToolTip(QString());
                connectionLabel.setText(QStringLiteral("Connecting to %1...").arg(portName));
            });
    connect(&modbus, &Modbus::deviceConnected, this, [this] {
        lineAnswered = true;
        connectionLabel.setText(connectedText(line));
    });
    // A search after a loss has its own text; this is one from the start.
    connect(&modbus, &Modbus::searching, this, [this, settingsTab](const QString &port, const QString &reason) {
        if (lineAnswered)
            return;
        connectionLabel.setText(QStringLiteral("No sensor on %1 yet (%2); looking for it...").arg(port, reason));
        settingsTab->connectionLost();
    });
    connect(&modbus, &Modbus::deviceDisconnected, this, [this] {
        connectionLabel.setText(QStringLiteral("Not connected"));
        showSystemStateUnknown();
    });
    connect(&modbus, &Modbus::connectionLost, this, [this](QDateTime at, QString reason) {
        connectionLabel.setText(lostText(at, reason));
        showSystemStateUnknown();
    });
    connect(&modbus, &Modbus::connectionRestored, this, [this](QDateTime lostAt, QDateTime backAt) {
        connectionLabel.setText(restoredText(line, lostAt, backAt));
    });
    connect(&modbus, &Modbus::connectionLost, settingsTab, &SettingsTab::connectionLost);
    connect(&modbus, &Modbus::connectionRestored, settingsTab, &SettingsTab::connectionRestored);
    modbus.setReconnect(reconnect);
    // Once a second: the age of the newest record is part of what it says.
    recordsTimer.setInterval(1000);
    connect(&recordsTimer, &QTimer::timeout, this, &MainWindow::showRecords);
    recordsTimer.start();
    showRecords();
    connect(settingsTab, &SettingsTab::connectDevice, &modbus, &Modbus::connectDevice);
    connect(settingsTab, &SettingsTab::disconnectDevice, &modbus, &Modbus::disconnectDevice);
    connect(settingsTab, &SettingsTab::readRegisters, &modbus, &Modbus::readRegisters);
    connect(&modbus, &Modbus::replyReceived, settingsTab, &SettingsTab::replyReceived);
    connect(settingsTab, &SettingsTab::writeRegisters, &modbus, &Modbus::writeRegisters);
    connect(settingsTab, &SettingsTab::runLockedWrite, &modbus, &Modbus::runLockedWrite);
    connect(&modbus, &Modbus::lockedWriteFinished, settingsTab, &SettingsTab::lockedWriteFinished);
    connect(&modbus, &Modbus::deviceConnected, settingsTab, &SettingsTab::deviceConnected);
    connect(&modbus, &Modbus::deviceDisconnected, settingsTab, &SettingsTab::deviceDisconnected);
    currentDataTab->useSession(&session);
    connect(userCalibTab, &UserCalibTab::runLockedWrite, &modbus, &Modbus::runLockedWrite);
    connect(&modbus, &Modbus::lockedWriteFinished, userCalibTab, &UserCalibTab::lockedWriteFinished);

    // Without the mapping feature the page is only taken out of the tab widget: the tab stays,
    // with its connections, a child of the window until the window goes.
    if (!viscosityMapping)
        ui->tabWidget->removeTab(ui->tabWidget->indexOf(userCalibTab));

    if (QSettings(settingsFileName, QSettings::IniFormat).value(debugKey, defaultDebug).toBool()) {
        debugTab = new DebugTab(this);
        ui->tabWidget->addTab(debugTab, QStringLiteral("Debug"));
        connect(debugTab, &DebugTab::readRegisters, &modbus, &Modbus::readRegisters);
        connect(debugTab, &DebugTab::runLockedWrite, &modbus, &Modbus::runLockedWrite);
        connect(&modbus, &Modbus::replyReceived, debugTab, &DebugTab::replyReceived);
        connect(&modbus, &Modbus::lockedWriteFinished, debugTab, &DebugTab::lockedWriteFinished);
    }

    // A time range selected on the Live Data plot is the data a mapping is fitted to.
    connect(currentDataTab, &CurrentDataTab::selectionChanged, userCalibTab,
            &UserCalibTab::on_selectionChanged);

    QCoreApplication::setOrganizationName(companyName);
    QCoreApplication::setApplicationName(applicationName);
    setWindowTitle(applicationName);

    // As large as the tabs want, as far as the screen allows; the tall tabs scroll on a low
    // screen. Left to itself, the toolkit would open a window at two thirds of the screen.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QSize room =
            screen->availableGeometry().size() - QSize(0, windowDecorationAllowance);
        resize(sizeHint().boundedTo(room).expandedTo(minimumSizeHint()));
    }
}

MainWindow::~MainWindow()
{
    // "offline" to the broker while the labels its status goes to are still there.
    mqttPublisher.stop();
    mqttPublisher.disconnect(this);
    delete ui;
}

void MainWindow::startJournal()
{
    const auto connectAfterwards = qScopeGuard([this] { ui->tab_settings->holdConnectOnStart(false); });
    if (!RecordingJournal::enabledIn(QSettings(settingsFileName, QSettings::IniFormat)))
        return;
    CurrentDataTab *currentDataTab = ui->tab_currentData;
    const QString folder = RecordingJournal::defaultFolder();
    const QStringList earlier = RecordingJournal::journalFiles(folder);
    // A newest journal that another instance still writes is that instance's recording, not
    // the remains of a run that ended.
    if (!earlier.isEmpty() && !RecordingJournal::isInUse(earlier.constLast())
        && RecordingJournal::holdsRecords(earlier.constLast())) {
        const QString &fileName = earlier.constLast();
        const auto answer = QMessageBox::question(
            this, QStringLiteral("Restore"),
            QStringLiteral("The journal of the last run holds records that may not have been "
                           "exported:\n") + fileName +
                QStringLiteral("\n\nRestore them into the Live Data store?"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes)
            currentDataTab->restoreJournal(fileName);
    }

    RecordingJournal *journal = currentDataTab->createJournal(folder);
    // Stays until a new journal file could be written: a link error must not hide it.
    addAlertLabel(ui->statusBar, journalLabel, QStringLiteral("red"));
    connect(journal, &RecordingJournal::failed, this, [this](const QString &reason) {
        // The journal tries again by itself; until then the records are in the store only.
        journalLabel.setText(QStringLiteral("Journal waiting: ") + reason +
                             QStringLiteral(". Records are kept in memory and written once the file takes them again."));
    });
    connect(journal, &RecordingJournal::resumed, &journalLabel, &QLabel::clear);
    journal->start();
}

void MainWindow::showSystemState(uint16_t state)
{
    stateLabel.setText(QStringLiteral("Current System State: ") + systemStateText(state, false));
}

void MainWindow::showModbusError(QString error)
{
    errorLabel.setText(error);
    if (error.isEmpty())
        return;
    lineErrors.count(error);
    lineErrorsLabel.setText(lineErrorsText(lineErrors));
    lineErrorsLabel.setToolTip(QStringLiteral("Last: ") + error);
}

void MainWindow::showSystemStateUnknown()
{
    stateLabel.setText(QStringLiteral("Current System State: unknown"));
}

void MainWindow::showRecords()
{
    const int count = measurementData->timestamps.size();
    recordsLabel.setText(count == 0 ? recordsText(0, {}, {}, {})
                                    : recordsText(count, measurementData->firstTime(),
                                                  measurementData->lastTime(), QDateTime::currentDateTime()));
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMessageBox question(QMessageBox::Question, QStringLiteral("Quit"),
                         QStringLiteral("Are you sure?"), QMessageBox::Yes | QMessageBox::No, this);
    question.setInformativeText(QStringLiteral("Recording stops.\n")
                                + ui->tab_currentData->recordsAtStake(QStringLiteral("lost with the window")));
    if (question.exec() != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    qDebug() << "application closed";
    QCoreApplication::quit();
}

void MainWindow::publishRecord(const MeasurementRecord &record)
{
    if (!mqttSettings.enabled || deviceSerialNumber == 0)
        return;
    if (mqttSerialNumber != deviceSerialNumber) {
        // Another sensor's records go under its own serial number; the publisher counts and
        // says what of the last one's still waited for the broker. Settings it cannot use are
        // said once, in its status, and tried again when they are applied anew.
        mqttPublisher.stop();
        mqttSerialNumber = deviceSerialNumber;
        mqttPublisher.configure(mqttSettings, mqttSerialNumber);
        mqttPublisher.start();
    }
    mqttPublisher.publishRecord(record, systemStateText(record.systemState, false));
}

void MainWindow::applyMqttSettings(const MqttSettings &settings)
{
    mqttSettings = settings;
    mqttPublisher.stop();
    mqttSerialNumber = 0;
    mqttLabel.setVisible(settings.enabled);
    mqttLabel.clear();
    ui->tab_settings->showMqttStatus(settings.enabled
                                         ? QStringLiteral("MQTT: waiting for the next record")
                                         : QStringLiteral("MQTT: publishing is off"));
}
