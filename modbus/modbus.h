#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <QVector>

#include "modbus/frames.h"
#include "modbus/sensorprotocol.h"

#include <cstdint>
#include <optional>

// The application's one Modbus RTU master. One request is on the line at a time; the rest wait
// in requestQueue. A reply is complete when the line has been quiet for 100 ms, and a request
// that gets no first byte within 3000 ms has timed out. A reply is only ever the answer to the
// request on the line: bytes that come while none is outstanding are dropped, and a reply is
// taken at the length its request implies. Every failure drops the whole queue, except the
// next step of a protected write (runLockedWrite), which the link carries to its end itself.
class Modbus : public QObject, public ModbusFrames
{
    Q_OBJECT

public:
    explicit Modbus(QObject *parent = nullptr);
    ~Modbus() override;

    // Why a port did not open, for the user: busy, not permitted, missing, or the system's text.
    static QString portOpenFailure(QSerialPort::SerialPortError error, bool readWritePermitted,
                                   const QString &systemText);

    static constexpr int replyQuietMs = 100;
    static constexpr int replyTimeoutMs = 3000;
    // The longest frame Modbus RTU allows. A line that goes on talking past it without the
    // 100 ms pause is noise, and the reply is closed there.
    static constexpr int maxReplyBytes = 256;
    // Tries of closing the access after a protected write failed.
    static constexpr int closeAccessAttempts = 3;
    // A sensor that stops answering this many requests in a row (15 s of time-outs) counts as
    // gone, like a port that went away.
    static constexpr int lostAfterTimeouts = 5;
    // How often a lost line is looked for again.
    static constexpr int reconnectIntervalMs = 1000;

    // After the line is lost, look for the port again and resume with the same sensor (on by
    // default).
    void setReconnect(bool on) { reconnectEnabled = on; }
    // Where stable names of USB serial adapters live; an adapter that comes back under another
    // device name keeps its link there.
    void setStableLinkFolder(const QString &folder) { stableLinkFolder = folder; }

signals:
    void replyReceived(QVector<uint16_t> data);
    void deviceConnected();
    void deviceDisconnected();
    void showModbusError(QString error);
    // A protected write ended, well or not; see LockedWriteResult.
    void lockedWriteFinished(LockedWriteResult result);
    // The connected line went away (the port, or the sensor's answers); the link now looks for
    // it once a second.
    void connectionLost(QDateTime at, QString reason);
    // The same sensor answers again; polling goes on into the same records.
    void connectionRestored(QDateTime lostAt, QDateTime backAt);

public slots:
    void connectDevice(QString portName, uint32_t baudrate, uint8_t mode, uint8_t address);
    void disconnectDevice(bool hard);
    void readRegisters(uint8_t firstReg, uint8_t lastReg);
    void writeRegisters(uint8_t firstReg, QVector<uint16_t> data);
    // One protected write at a time; a second one, or one while not connected, is refused at
    // once through lockedWriteFinished.
    void runLockedWrite(LockedWrite plan);

private slots:
    void onReadyRead();
    void readReply();
    void timeout();

private:
    enum class RequestKind { Ordinary, Probe, LockedWriteStep };
    struct Request
    {
        QByteArray frame;
        RequestKind kind = RequestKind::Ordinary;
    };

    // A protected write in progress: its plan, what came of it so far, and where it stands.
    struct RunningWrite
    {
        enum class Phase { Steps, Closing, ReadingBack };
        LockedWrite plan;
        LockedWriteResult result;
        Phase phase = Phase::Steps;
        int closeAttempts = 0;
    };

    // Forgets the connection: port closed, queue and timers cleared.
    void dropLine();
    void sendRequest(uint8_t functionCode, const QByteArray &payload,
                     RequestKind kind = RequestKind::Ordinary);
    void writeFrame(const Request &request);
    void writeNextQueued();
    void closeReply(bool cut);
    void handleFailure(const QString &text);
    void reportError(const QString &text);
    void lineLost(const QString &reason);
    void reconnectAttempt();
    // The probe's answer while the line is looked for again: the same sensor, or another.
    void probeAnsweredAfterLoss(const QVector<uint16_t> &block);
    void stopReconnecting();

    // The protected write's course: the next step goes ahead of every queued request.
    void sendLockedWriteStep();
    void lockedWriteStepDone(const ModbusReply &reply);
    void lockedWriteStepFailed(const QString &text);
    void afterLockedWriteSteps();
    void finishLockedWrite();

    QSerialPort serialPort;
    QString portName;
    uint32_t baudrate = 0;
    uint8_t mode = 0;
    uint8_t address = 0;
    QTimer receiveTimer;
    QTimer timeoutTimer;
    bool connecting = false;
    bool connected = false;
    bool busy = false;
    QList<Request> requestQueue;
    // The request on the line while busy.
    Request onLine;
    // What has arrived for it so far.
    QByteArray received;
    std::optional<RunningWrite> lockedWrite;

    bool reconnectEnabled = true;
    bool reconnecting = false;
    QTimer reconnectTimer;
    QDateTime lostAt;
    int consecutiveTimeouts = 0;
    // The sensor this connection belongs to (0 before its probe answered), and the stable link
    // that led to its port when it connected.
    uint32_t sensorSerial = 0;
    QString stableLinkFolder = QStringLiteral("/dev/serial/by-id");
    QString stableLink;
};
