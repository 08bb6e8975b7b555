#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSerialPort>
#include <QString>
#include <QTimer>
#include <QVector>

#include "modbus/frames.h"
#include "modbus/sensorprotocol.h"

#include <cstdint>
#include <optional>

// The link's waits and counts. The defaults suit the sensor on a real line; tests run the same
// paths with shorter ones.
struct LinkTiming
{
    int replyQuietMs = 100;        // a reply is complete after the line is quiet this long
    int replyTimeoutMs = 3000;     // no first byte within this: time-out
    int lostAfterTimeouts = 5;     // this many time-outs in a row: the line counts as lost
    int reconnectIntervalMs = 1000; // a lost or missing line is tried again this often
    int searchReminderMs = 5 * 60 * 1000; // a search that finds nothing is said again in the log this often
};

// The application's one Modbus RTU master. One request is on the line at a time; the rest wait
// in requestQueue. A reply is complete when the line has been quiet for replyQuietMs, and a
// request that gets no first byte within replyTimeoutMs has timed out (see LinkTiming). A reply
// is only ever the answer to the request on the line: bytes that come while none is outstanding
// are dropped, and a reply is taken at the length its request implies. Every failure drops the
// whole queue, except the next step of a protected write (runLockedWrite), which the link
// carries to its end itself.
class Modbus : public QObject, public ModbusFrames
{
    Q_OBJECT

public:
    explicit Modbus(QObject *parent = nullptr);
    ~Modbus() override;

    // Why a port did not open, for the user: busy, not permitted, missing, or the system's text.
    static QString portOpenFailure(QSerialPort::SerialPortError error, bool readWritePermitted,
                                   const QString &systemText);

    // The default timing, by the names other code knows.
    static constexpr int replyQuietMs = LinkTiming().replyQuietMs;
    static constexpr int replyTimeoutMs = LinkTiming().replyTimeoutMs;
    // The longest frame Modbus RTU allows. A line that goes on talking past it without the
    // quiet pause is noise, and the reply is closed there.
    static constexpr int maxReplyBytes = 256;
    // The most registers one function-3 read may ask for: 250 data bytes fill the 256-byte
    // frame with address, function, byte count and CRC.
    static constexpr int maxReadRegisters = 125;
    // Tries of closing the access after a protected write failed.
    static constexpr int closeAccessAttempts = 3;
    // A sensor that stops answering this many requests in a row (15 s of time-outs by default)
    // counts as gone, like a port that went away.
    static constexpr int lostAfterTimeouts = LinkTiming().lostAfterTimeouts;
    // How often a lost line is looked for again.
    static constexpr int reconnectIntervalMs = LinkTiming().reconnectIntervalMs;

    // Takes effect for the next request or attempt; the one under way keeps its own.
    void setTiming(const LinkTiming &timing);
    const LinkTiming &timing() const { return linkTiming; }

    // Queues a function-3 read of count registers from firstReg. Returns the request's number
    // (> 0), or 0 when refused: not connected, count outside 1..125 (Modbus RTU's limit for one
    // read), or firstReg + count beyond 65536. A refusal is logged with its reason. The request
    // ends in exactly one readAnswered or readFailed.
    quint64 requestRead(uint16_t firstReg, uint16_t count);

    // When on, a connect whose port does not open or whose probe gets no valid answer does not
    // end in "connect failed": the link searches for the sensor as after a loss (same attempts,
    // same interval), and the first sensor that answers the probe connects (deviceConnected,
    // probeAnswered). Off by default: the window's Connect says at once what went wrong.
    void setSearchFromStart(bool on) { searchFromStart = on; }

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

    // The answer to requestRead's request number request. replyReceived carries it as well.
    void readAnswered(quint64 request, QVector<uint16_t> data);
    // That request will never be answered: time-out, CRC, exception, or dropped from the queue
    // because another request failed or the line was dropped.
    void readFailed(quint64 request, QString error);
    // The 47-register probe's reply of a sensor that connects: at every connect and every time
    // the line is found again, before deviceConnected (and connectionRestored).
    void probeAnswered(QVector<uint16_t> block);
    // A search for the sensor began, at the start (setSearchFromStart) or after a loss.
    void searching(QString port, QString reason);
    // While the link looks for the sensor lookingFor, another one answers on port; it is not
    // connected, and the search goes on. Said once per sensor and reminder period.
    void anotherSensorAnswers(QString port, uint32_t serialNumber, uint32_t lookingFor);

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
        // requestRead's number; 0 for requests nobody waits for by number.
        quint64 tag = 0;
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
    // Queues a read, or says why not (an empty text when it went out or was queued).
    QString queueRead(uint16_t firstReg, int count, quint64 tag);
    void sendRequest(uint8_t functionCode, const QByteArray &payload,
                     RequestKind kind = RequestKind::Ordinary, quint64 tag = 0);
    // Notes that a tagged request will not be answered; see reportUnansweredReads.
    void noteUnanswered(const Request &request, const QString &error);
    // Emits readFailed for every noted request. Called once the link's state is whole again,
    // so a receiver may queue reads or drop the line from its slot.
    void reportUnansweredReads();
    void writeFrame(const Request &request);
    void writeNextQueued();
    void closeReply(bool cut);
    void handleFailure(const QString &text);
    void reportError(const QString &text);
    void lineLost(const QString &reason);
    // The probe of a connect answered: the sensor is connected.
    void connectedTo(const QVector<uint16_t> &block);
    // Looks for the sensor every reconnectIntervalMs from now on, and says so once.
    void startSearch(const QString &reason, const QDateTime &since);
    void reconnectAttempt();
    // An attempt found no sensor; the log hears of it once per reminder period.
    void searchAttemptFailed(const QString &reason);
    // The probe's answer while the line is looked for: the sensor looked for (any at the start),
    // or another.
    void probeAnsweredWhileSearching(const QVector<uint16_t> &block);
    void stopReconnecting();

    // The protected write's course: the next step goes ahead of every queued request.
    void sendLockedWriteStep();
    void lockedWriteStepDone(const ModbusReply &reply);
    void lockedWriteStepFailed(const QString &text);
    void afterLockedWriteSteps();
    void finishLockedWrite();

    LinkTiming linkTiming;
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
    // requestRead's last number.
    quint64 lastRequestNumber = 0;
    // Tagged requests given up, with their reason, until readFailed has told them.
    QList<QPair<quint64, QString>> unansweredReads;

    bool reconnectEnabled = true;
    bool searchFromStart = false;
    // Looking for the line: after a loss, or from the start.
    bool reconnecting = false;
    QTimer reconnectTimer;
    QDateTime lostAt;
    // Since when the search has found nothing.
    QDateTime searchSince;
    // Since the search was last said in the log, and the other sensor last said with it.
    QElapsedTimer searchSaid;
    QElapsedTimer otherSensorSaid;
    std::optional<uint32_t> otherSensorSerial;
    int consecutiveTimeouts = 0;
    // The sensor this connection belongs to (none before its probe answered: a search then
    // takes any), and the stable link that led to its port when it connected.
    std::optional<uint32_t> sensorSerial;
    QString stableLinkFolder = QStringLiteral("/dev/serial/by-id");
    QString stableLink;
};
