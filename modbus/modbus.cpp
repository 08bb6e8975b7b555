#include "modbus/modbus.h"

#include "settings/devicesettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <unistd.h>
#include <iterator>

namespace {

constexpr uint8_t readHoldingRegisters = 3;
constexpr uint8_t writeMultipleRegisters = 16;

// Every failure text of the link, in one place.
namespace FailureText {
QString connectFailed(const QString &reason) { return QStringLiteral("connect failed: %1").arg(reason); }
QString portBusy() { return QStringLiteral("port busy (in use by another program)"); }
QString permissionDenied()
{
    return QStringLiteral("permission denied (add the user to the dialout group)");
}
QString noSuchDevice() { return QStringLiteral("no such device"); }
QString portLost() { return QStringLiteral("serial port lost"); }
QString noAnswer() { return QStringLiteral("the sensor does not answer"); }
QString anotherSensor(const QString &port, uint32_t serial, uint32_t lookingFor)
{
    return QStringLiteral("another sensor (%1) answers on %2; still looking for %3")
        .arg(formatSerialNumber(serial), port, formatSerialNumber(lookingFor));
}
QString notConnected() { return QStringLiteral("not connected"); }
QString readCountOutOfRange(int count)
{
    return QStringLiteral("%1 registers (one read takes 1 to %2)").arg(count).arg(Modbus::maxReadRegisters);
}
QString readBeyondLastRegister(int firstReg, int count)
{
    return QStringLiteral("registers %1..%2 go beyond the last one, 65535").arg(firstReg).arg(firstReg + count - 1);
}
QString droppedAfter(const QString &failure)
{
    return QStringLiteral("not sent: the request before it failed (%1)").arg(failure);
}
QString writeInProgress() { return QStringLiteral("another write to the sensor is in progress"); }
QString connectionClosed() { return QStringLiteral("connection closed"); }
QString lineNoise(int bytes)
{
    return QStringLiteral("line noise: no pause after %1 bytes").arg(bytes);
}
QString timeout() { return QStringLiteral("timeout"); }
} // namespace FailureText

const QString errorPrefix = QStringLiteral("Modbus Error: ");

// Since when a search has been going on, for the log: the local time of day.
QString timeOfDay(const QDateTime &at)
{
    return at.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

// The link in folder that leads to port, if any: the stable name of a USB adapter.
QString stableLinkTo(const QString &port, const QString &folder)
{
    const QString device = QFileInfo(port.startsWith(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port)
                               .canonicalFilePath();
    if (device.isEmpty() || folder.isEmpty())
        return QString();
    const QFileInfoList links = QDir(folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &link : links) {
        if (link.isSymLink() && link.canonicalFilePath() == device)
            return link.absoluteFilePath();
    }
    return QString();
}

struct LineSettings
{
    QSerialPort::Parity parity;
    QSerialPort::StopBits stopBits;
};

// Index is the mode register value of the sensor and of the connection panel's list.
constexpr LineSettings lineSettingsByMode[] = {
    {QSerialPort::NoParity, QSerialPort::OneStop},
    {QSerialPort::NoParity, QSerialPort::TwoStop},
    {QSerialPort::EvenParity, QSerialPort::OneStop},
    {QSerialPort::EvenParity, QSerialPort::TwoStop},
    {QSerialPort::OddParity, QSerialPort::OneStop},
    {QSerialPort::OddParity, QSerialPort::TwoStop},
};

} // namespace

Modbus::Modbus(QObject *parent)
    : QObject(parent)
{
    // The intervals are given at each start, from linkTiming.
    receiveTimer.setSingleShot(true);
    // A coarse timer may fire up to 5% late, 5 ms on every transaction of the poll.
    receiveTimer.setTimerType(Qt::PreciseTimer);
    timeoutTimer.setSingleShot(true);

    connect(&serialPort, &QSerialPort::readyRead, this, &Modbus::onReadyRead);
    connect(&receiveTimer, &QTimer::timeout, this, &Modbus::readReply);
    connect(&timeoutTimer, &QTimer::timeout, this, &Modbus::timeout);
    connect(&reconnectTimer, &QTimer::timeout, this, &Modbus::reconnectAttempt);

    // A device that went away (an adapter pulled out, the simulated sensor ended) leaves the
    // port readable for ever with nothing to read: the port then reports a read error on every
    // pass of the event loop, a whole core spent on it. The line is closed instead; requests
    // keep timing out as they would on a line without a sensor, and Connect opens it again.
    connect(&serialPort, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
            return;
        if (!serialPort.isOpen())
            return;
        lineLost(serialPort.errorString());
        reportUnansweredReads();
    });
}

Modbus::~Modbus()
{
    serialPort.close();
}

QString Modbus::portOpenFailure(QSerialPort::SerialPortError error, bool readWritePermitted,
                                const QString &systemText)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return FailureText::noSuchDevice();
    case QSerialPort::PermissionError:
        // The toolkit reports a port locked or held exclusively by another program as a
        // permission error too; the device's own permissions tell the two apart.
        return readWritePermitted ? FailureText::portBusy() : FailureText::permissionDenied();
    default:
        return systemText;
    }
}

void Modbus::setTiming(const LinkTiming &timing)
{
    linkTiming = timing;
}

void Modbus::connectDevice(QString portName, uint32_t baudrate, uint8_t mode, uint8_t address)
{
    this->portName = portName;
    this->baudrate = baudrate;
    this->mode = mode;
    this->address = address;

    // Also when the port is closed already: a line lost while connected leaves the flags of
    // the connection, and without clearing them the probe's answer would not connect again.
    stopReconnecting();
    sensorSerial.reset();
    stableLink.clear();
    dropLine();
    // Whoever waits for a read of the old connection hears of it before the new one begins.
    reportUnansweredReads();

    qDebug().noquote() << "Modbus: connecting to device" << portName << "with" << baudrate
                       << "baud at address" << uint(address) << "...";

    serialPort.setPortName(portName);
    serialPort.setBaudRate(qint32(baudrate), QSerialPort::AllDirections);
    serialPort.setDataBits(QSerialPort::Data8);
    // Parity must be chosen before opening: a pseudo-terminal refuses it once open.
    if (mode < std::size(lineSettingsByMode)) {
        serialPort.setParity(lineSettingsByMode[mode].parity);
        serialPort.setStopBits(lineSettingsByMode[mode].stopBits);
    }

    connecting = true;
    if (!serialPort.open(QIODevice::ReadWrite)) {
        qDebug().noquote() << "Modbus:" << serialPort.errorString();
        const QByteArray path = QFile::encodeName(serialPort.portName().startsWith(QLatin1Char('/'))
                                                      ? serialPort.portName()
                                                      : QStringLiteral("/dev/") + serialPort.portName());
        const bool permitted = ::access(path.constData(), R_OK | W_OK) == 0;
        connecting = false;
        const QString reason = portOpenFailure(serialPort.error(), permitted, serialPort.errorString());
        if (searchFromStart)
            startSearch(reason, QDateTime::currentDateTime());
        else
            reportError(FailureText::connectFailed(reason));
        return;
    }
    // Whatever a line buffered while nobody listened answers nothing we asked; on a real port it
    // would be gone, on a pseudo-terminal it survives the close and would spoil the probe's reply.
    serialPort.clear();
    sendRequest(readHoldingRegisters, readRequestPayload(probeFirstReg, probeLastReg),
                RequestKind::Probe);
}

void Modbus::dropLine()
{
    if (busy)
        noteUnanswered(onLine, FailureText::connectionClosed());
    for (const Request &request : qAsConst(requestQueue))
        noteUnanswered(request, FailureText::connectionClosed());
    connected = false;
    busy = false;
    requestQueue.clear();
    received.clear();
    if (serialPort.isOpen())
        serialPort.close();
    // Closing discards what the old line had buffered; a pending quiet timer would otherwise
    // decode nothing and report a reply that never was.
    receiveTimer.stop();
    timeoutTimer.stop();
    if (lockedWrite) {
        if (lockedWrite->result.error.isEmpty())
            lockedWrite->result.error = FailureText::connectionClosed();
        finishLockedWrite();
    }
}

void Modbus::disconnectDevice(bool hard)
{
    connecting = false;
    stopReconnecting();
    sensorSerial.reset();
    if (hard)
        dropLine();
    else
        connected = false;
    qDebug() << "Modbus: disconnected!";
    emit deviceDisconnected();
    reportUnansweredReads();
}

void Modbus::readRegisters(uint8_t firstReg, uint8_t lastReg)
{
    // The tabs poll whether or not a sensor is connected; that refusal is not worth a line.
    if (!connected)
        return;
    queueRead(firstReg, int(lastReg) - firstReg + 1, 0);
}

quint64 Modbus::requestRead(uint16_t firstReg, uint16_t count)
{
    const quint64 number = lastRequestNumber + 1;
    const QString refusal = queueRead(firstReg, count, number);
    if (!refusal.isEmpty())
        return 0;
    lastRequestNumber = number;
    return number;
}

QString Modbus::queueRead(uint16_t firstReg, int count, quint64 tag)
{
    QString refusal;
    if (!connected)
        refusal = FailureText::notConnected();
    else if (count < 1 || count > maxReadRegisters)
        refusal = FailureText::readCountOutOfRange(count);
    else if (int(firstReg) + count > 0x10000)
        refusal = FailureText::readBeyondLastRegister(firstReg, count);
    if (!refusal.isEmpty()) {
        qWarning().noquote() << "Modbus: read of" << count << "registers from" << firstReg
                             << "refused:" << refusal;
        return refusal;
    }
    sendRequest(readHoldingRegisters, readCountPayload(firstReg, uint16_t(count)), RequestKind::Ordinary, tag);
    return QString();
}

void Modbus::writeRegisters(uint8_t firstReg, QVector<uint16_t> data)
{
    if (!connected)
        return;
    sendRequest(writeMultipleRegisters, writeRequestPayload(firstReg, data));
}

void Modbus::runLockedWrite(LockedWrite plan)
{
    LockedWriteResult refused;
    refused.tag = plan.tag;
    refused.stepCount = lockedWriteStepCount(plan);
    if (!connected || lockedWrite) {
        refused.error = connected ? FailureText::writeInProgress() : FailureText::notConnected();
        emit lockedWriteFinished(refused);
        return;
    }
    lockedWrite = RunningWrite{std::move(plan), std::move(refused), RunningWrite::Phase::Steps, 0};
    sendLockedWriteStep();
}

void Modbus::sendRequest(uint8_t functionCode, const QByteArray &payload, RequestKind kind, quint64 tag)
{
    const Request request{frame(address, functionCode, payload), kind, tag};
    if (requestQueue.isEmpty() && !busy)
        writeFrame(request);
    else if (kind == RequestKind::LockedWriteStep)
        // Ahead of the polls: a sensor with its access open should not wait for them.
        requestQueue.prepend(request);
    else
        requestQueue.append(request);
}

void Modbus::writeFrame(const Request &request)
{
    // A lost line is closed; the request then goes nowhere and times out like an unanswered one.
    if (serialPort.isOpen())
        serialPort.write(request.frame);
    onLine = request;
    received.clear();
    busy = true;
    timeoutTimer.start(linkTiming.replyTimeoutMs);
}

void Modbus::writeNextQueued()
{
    if (!requestQueue.isEmpty())
        writeFrame(requestQueue.takeFirst());
    else
        busy = false;
}

void Modbus::onReadyRead()
{
    const QByteArray bytes = serialPort.readAll();
    if (!busy) {
        // Nobody asked: a stray frame taken for a reply would become a record or an identity.
        qDebug().noquote() << "Modbus:" << bytes.size() << "bytes while no request was outstanding dropped:"
                           << QString::fromLatin1(bytes.toHex(' '));
        return;
    }
    received += bytes;
    // The time-out only guards the first byte; from here a quiet line ends the reply.
    timeoutTimer.stop();
    const int echo = received.startsWith(onLine.frame) ? onLine.frame.size() : 0;
    if (received.size() - echo >= maxReplyBytes) {
        receiveTimer.stop();
        closeReply(true);
        reportUnansweredReads();
        return;
    }
    receiveTimer.start(linkTiming.replyQuietMs);
}

void Modbus::readReply()
{
    if (!busy) {
        received.clear();
        return;
    }
    closeReply(false);
    reportUnansweredReads();
}

void Modbus::closeReply(bool cut)
{
    const ModbusReply reply = decodeAnswer(received, onLine.frame, address);
    if (reply.echoOnly) {
        // The adapter's echo of our request; the sensor's answer is still to come.
        received.clear();
        timeoutTimer.start(linkTiming.replyTimeoutMs);
        return;
    }
    if (cut)
        qWarning().noquote() << "Modbus: the line did not fall quiet; reply closed after"
                             << received.size() << "bytes";
    else if (reply.trailingBytes > 0)
        qDebug().noquote() << "Modbus:" << reply.trailingBytes << "bytes after the reply ignored:"
                           << QString::fromLatin1(received.right(reply.trailingBytes).toHex(' '));
    const int receivedBytes = received.size();
    received.clear();

    if (!reply.error.isEmpty()) {
        handleFailure(cut ? FailureText::lineNoise(receivedBytes) : reply.error);
        return;
    }

    const Request answered = onLine;
    // Answered now: a receiver that drops the line must not fail it too.
    onLine.tag = 0;
    switch (answered.kind) {
    case RequestKind::Probe:
        consecutiveTimeouts = 0;
        if (reconnecting) {
            probeAnsweredWhileSearching(reply.registers);
            break;
        }
        // Connected only now that the whole settings block came back: an exception or a
        // damaged reply proves no sensor that can be worked with.
        if (connecting && !connected)
            connectedTo(reply.registers);
        emit replyReceived(reply.registers);
        break;
    case RequestKind::LockedWriteStep:
        lockedWriteStepDone(reply);
        break;
    case RequestKind::Ordinary:
        consecutiveTimeouts = 0;
        // Receivers run now; whatever they request meanwhile finds busy set and is queued.
        if (reply.functionCode == readHoldingRegisters) {
            emit replyReceived(reply.registers);
            if (answered.tag != 0)
                emit readAnswered(answered.tag, reply.registers);
        }
        break;
    }

    // The line may have been dropped meanwhile (another sensor found after a loss, a
    // reconnect from a reply handler); its error text stays then.
    if (!busy)
        return;
    emit showModbusError(QString());
    writeNextQueued();
}

void Modbus::handleFailure(const QString &text)
{
    const RequestKind kind = onLine.kind;
    if (kind == RequestKind::Probe && reconnecting) {
        // Not there yet; the next attempt opens the port afresh.
        connecting = false;
        dropLine();
        searchAttemptFailed(text);
        return;
    }
    if (kind == RequestKind::Probe && connecting && searchFromStart) {
        connecting = false;
        dropLine();
        startSearch(text, QDateTime::currentDateTime());
        return;
    }
    if (kind == RequestKind::Probe) {
        connecting = false;
        reportError(FailureText::connectFailed(text));
        return;
    }
    noteUnanswered(onLine, text);
    onLine.tag = 0;
    reportError(text);
    if (kind == RequestKind::LockedWriteStep)
        lockedWriteStepFailed(text);
}

void Modbus::timeout()
{
    handleFailure(FailureText::timeout());
    if (connected && ++consecutiveTimeouts >= linkTiming.lostAfterTimeouts)
        lineLost(FailureText::noAnswer());
    reportUnansweredReads();
}

void Modbus::noteUnanswered(const Request &request, const QString &error)
{
    if (request.tag != 0)
        unansweredReads.append({request.tag, error});
}

void Modbus::reportUnansweredReads()
{
    // Taken one at a time from the member: a receiver's slot may drop more requests, which
    // this same loop then reports, each once.
    while (!unansweredReads.isEmpty()) {
        const QPair<quint64, QString> failed = unansweredReads.takeFirst();
        emit readFailed(failed.first, failed.second);
    }
}

void Modbus::reportError(const QString &text)
{
    // A protected write's next step stays: the write has to reach its end, its access closed.
    QList<Request> kept;
    for (const Request &request : qAsConst(requestQueue)) {
        if (request.kind == RequestKind::LockedWriteStep)
            kept.append(request);
        else
            noteUnanswered(request, FailureText::droppedAfter(text));
    }
    requestQueue = kept;
    busy = false;
    received.clear();
    receiveTimer.stop();
    timeoutTimer.stop();
    emit showModbusError(errorPrefix + text);
    if (!busy && !requestQueue.isEmpty())
        writeNextQueued();
}

void Modbus::lineLost(const QString &reason)
{
    if (reconnecting) {
        // An attempt found a port that failed at once; the next one tries again.
        connecting = false;
        dropLine();
        searchAttemptFailed(reason);
        return;
    }
    qWarning().noquote() << "Modbus: serial port lost:" << reason;
    const bool wasConnecting = connecting;
    connecting = false;
    const bool wasConnected = connected;
    dropLine();
    if (!wasConnected && wasConnecting && searchFromStart) {
        startSearch(reason, QDateTime::currentDateTime());
        return;
    }
    emit showModbusError(errorPrefix + FailureText::portLost());
    if (!wasConnected)
        return;
    // The sensor's identity and its settings panel go with the line.
    emit deviceDisconnected();
    if (!reconnectEnabled || !sensorSerial)
        return;
    lostAt = QDateTime::currentDateTime();
    emit connectionLost(lostAt, reason);
    startSearch(reason, lostAt);
}

void Modbus::connectedTo(const QVector<uint16_t> &block)
{
    connected = true;
    connecting = false;
    sensorSerial = toUInt32(block.mid(2, 2));
    stableLink = stableLinkTo(serialPort.portName(), stableLinkFolder);
    qDebug() << "Modbus: connected!";
    emit probeAnswered(block);
    emit deviceConnected();
}

void Modbus::startSearch(const QString &reason, const QDateTime &since)
{
    reconnecting = true;
    searchSince = since;
    otherSensorSerial.reset();
    searchSaid.start();
    // A loss has said its own warning already.
    if (!sensorSerial)
        qWarning().noquote() << QStringLiteral("Modbus: no sensor on %1 (%2); looking for it").arg(portName, reason);
    emit searching(portName, reason);
    reconnectTimer.start(linkTiming.reconnectIntervalMs);
}

void Modbus::reconnectAttempt()
{
    if (!reconnecting || serialPort.isOpen())
        return;
    if (reconnectTimer.interval() != linkTiming.reconnectIntervalMs)
        reconnectTimer.start(linkTiming.reconnectIntervalMs);
    // A USB adapter may come back under another device name; its stable link follows it.
    QString path;
    const QString linked = stableLink.isEmpty() ? QString() : QFileInfo(stableLink).canonicalFilePath();
    if (!linked.isEmpty())
        path = linked;
    else
        path = portName;
    serialPort.setPortName(path);
    if (!serialPort.open(QIODevice::ReadWrite)) {
        const QByteArray file = QFile::encodeName(path.startsWith(QLatin1Char('/')) ? path : QStringLiteral("/dev/") + path);
        searchAttemptFailed(portOpenFailure(serialPort.error(), ::access(file.constData(), R_OK | W_OK) == 0,
                                            serialPort.errorString()));
        return;
    }
    serialPort.clear();
    connecting = true;
    sendRequest(readHoldingRegisters, readRequestPayload(probeFirstReg, probeLastReg), RequestKind::Probe);
}

void Modbus::searchAttemptFailed(const QString &reason)
{
    if (searchSaid.elapsed() < linkTiming.searchReminderMs)
        return;
    searchSaid.start();
    qWarning().noquote() << QStringLiteral("Modbus: still looking for the sensor on %1 since %2 (%3)")
                                .arg(portName, timeOfDay(searchSince), reason);
}

void Modbus::probeAnsweredWhileSearching(const QVector<uint16_t> &block)
{
    const uint32_t serial = toUInt32(block.mid(2, 2));
    connecting = false;
    if (!sensorSerial) {
        // A search from the start takes whichever sensor answers first.
        stopReconnecting();
        connectedTo(block);
        emit replyReceived(block);
        return;
    }
    if (serial != *sensorSerial) {
        // Its measurements must not go on in the first one's records: the port is closed
        // again, and the search goes on for the first one.
        const QString port = serialPort.portName();
        dropLine();
        const bool said = otherSensorSerial == serial && otherSensorSaid.elapsed() < linkTiming.searchReminderMs;
        if (said)
            return;
        otherSensorSerial = serial;
        otherSensorSaid.start();
        const QString text = FailureText::anotherSensor(port, serial, *sensorSerial);
        qWarning().noquote() << "Modbus:" << text;
        emit anotherSensorAnswers(port, serial, *sensorSerial);
        emit showModbusError(errorPrefix + text);
        return;
    }
    const QDateTime backAt = QDateTime::currentDateTime();
    const QDateTime lost = lostAt;
    stopReconnecting();
    connected = true;
    qDebug() << "Modbus: connected!";
    emit probeAnswered(block);
    emit deviceConnected();
    emit connectionRestored(lost, backAt);
    emit replyReceived(block);
}

void Modbus::stopReconnecting()
{
    reconnecting = false;
    reconnectTimer.stop();
}

void Modbus::sendLockedWriteStep()
{
    RunningWrite &write = *lockedWrite;
    RegisterWrite step;
    switch (write.phase) {
    case RunningWrite::Phase::Steps:
        step = lockedWriteStep(write.plan, write.result.stepsConfirmed);
        break;
    case RunningWrite::Phase::Closing:
        step = {accessKeyRegister, {accessClosed}};
        break;
    case RunningWrite::Phase::ReadingBack:
        sendRequest(readHoldingRegisters,
                    readRequestPayload(write.plan.readBackFirst, write.plan.readBackLast),
                    RequestKind::LockedWriteStep);
        return;
    }
    sendRequest(writeMultipleRegisters, writeRequestPayload(step.firstReg, step.data),
                RequestKind::LockedWriteStep);
}

void Modbus::lockedWriteStepDone(const ModbusReply &reply)
{
    if (!lockedWrite)
        return;
    RunningWrite &write = *lockedWrite;
    switch (write.phase) {
    case RunningWrite::Phase::Steps:
        ++write.result.stepsConfirmed;
        if (write.result.stepsConfirmed < write.result.stepCount) {
            sendLockedWriteStep();
            return;
        }
        write.result.accessClosed = write.plan.closeAccess;
        afterLockedWriteSteps();
        return;
    case RunningWrite::Phase::Closing:
        write.result.accessClosed = true;
        afterLockedWriteSteps();
        return;
    case RunningWrite::Phase::ReadingBack:
        write.result.readBack = reply.registers;
        finishLockedWrite();
        return;
    }
}

void Modbus::lockedWriteStepFailed(const QString &text)
{
    if (!lockedWrite)
        return;
    RunningWrite &write = *lockedWrite;
    switch (write.phase) {
    case RunningWrite::Phase::Steps:
        write.result.error = text;
        qWarning().noquote() << "Modbus: protected write stopped at step"
                             << write.result.stepsConfirmed + 1 << "of" << write.result.stepCount
                             << ":" << text;
        // Whatever was left undone, the sensor must not stay open to writes.
        write.phase = RunningWrite::Phase::Closing;
        write.closeAttempts = 1;
        sendLockedWriteStep();
        return;
    case RunningWrite::Phase::Closing:
        if (++write.closeAttempts <= closeAccessAttempts) {
            sendLockedWriteStep();
            return;
        }
        qWarning() << "Modbus: the sensor's access could not be closed";
        afterLockedWriteSteps();
        return;
    case RunningWrite::Phase::ReadingBack:
        write.result.readBackError = text;
        finishLockedWrite();
        return;
    }
}

void Modbus::afterLockedWriteSteps()
{
    RunningWrite &write = *lockedWrite;
    // A sensor that was told to restart answers nothing until it is back.
    const bool restarting = write.result.succeeded() && !write.plan.closeAccess;
    if (write.plan.readBack && !restarting) {
        write.phase = RunningWrite::Phase::ReadingBack;
        sendLockedWriteStep();
        return;
    }
    finishLockedWrite();
}

void Modbus::finishLockedWrite()
{
    const LockedWriteResult result = lockedWrite->result;
    lockedWrite.reset();
    emit lockedWriteFinished(result);
}
