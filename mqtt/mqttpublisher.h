#pragma once

#include "data/measurementrecord.h"
#include "mqtt/mqttsettings.h"
#include "mqtt/recordmessage.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

struct mosquitto;

// Publishes the records to an MQTT broker without ever making the caller wait for the network.
//
// Threads: libmosquitto runs the connection on a thread of its own (mosquitto_loop_start), with
// its reconnects and back-off. Everything else, the queue, the counters and the status, belongs
// to the thread that owns this object (the GUI thread, which also polls the sensor). The
// library's callbacks only post to that thread; they touch no member but the ack list and its
// mutex.
//
// Order and loss: records wait in this object's queue, oldest first, and are handed to the
// library only while connected and then at most inFlightLimit at a time; the next ones follow as
// the broker acknowledges (PUBACK) the earlier ones. A record handed over is the library's until
// acknowledged: at QoS 1 the library keeps it across a lost connection and sends it again,
// flagged as a duplicate, once reconnected. This object therefore never queues it again, which
// would publish it twice. Only when the library's session ends for good (stop()) do the
// unacknowledged records come back to the front of the queue, for the next session to send. The
// window keeps the library's own memory small and the order certain: the library sends what it
// holds in the order it was handed over, before anything newer.
//
// At QoS 0 a record handed over while the connection breaks is lost: that is what QoS 0 means.
class MqttPublisher : public QObject
{
    Q_OBJECT

public:
    // 200 000 records are a bit more than a day at two records a second, about 15 MB here.
    static constexpr int defaultBound = 200000;
    // Enough to keep a broker across a continent busy (50 records of ~200 bytes per round trip
    // of 100 ms are 100 kB/s, far above two records a second), few enough that a reconnect sends
    // little again.
    static constexpr int inFlightLimit = 50;
    // Reconnect after 1 s, then after longer waits up to 10 s: a restarted broker is found again
    // within 10 s, and one attempt every 10 s costs nothing.
    static constexpr int reconnectDelayMinSeconds = 1;
    static constexpr int reconnectDelayMaxSeconds = 10;
    // The broker sends the last will after 1.5 keep-alive intervals without a packet.
    static constexpr int keepAliveSeconds = 30;

    explicit MqttPublisher(QObject *parent = nullptr);
    // Stops as stop() does.
    ~MqttPublisher() override;

    // Takes effect at the next start(). The serial number names the topics and the default
    // client id.
    void configure(const MqttSettings &settings, uint32_t serialNumber);
    // The most records that wait for the broker; beyond it the oldest are dropped. Records
    // already waiting beyond a smaller bound are dropped at once.
    void setBound(int records);
    int bound() const { return maxWaiting; }

    // Connects and keeps reconnecting until stop(). False, with the reason in the status, when
    // the settings cannot be used or the library refuses them; publishing disabled in the
    // settings is not an error but starts nothing.
    bool start();
    // Publishes "offline" and disconnects cleanly. Records not yet acknowledged stay queued for
    // the next start(). Waits for the library's thread to end, which is immediate unless a host
    // name lookup is under way.
    void stop();
    bool isRunning() const { return client != nullptr; }
    bool isConnected() const { return connected; }

    // Queues the record, preceded by stateText on the state topic when that differs from the
    // last state text queued. Ignored while not running.
    void publishRecord(const MeasurementRecord &record, const QString &stateText);

    // Records neither acknowledged by the broker nor dropped: waiting in the queue or in flight.
    int waiting() const { return queuedRecords + inFlightRecords; }
    // Records dropped because more than bound() were waiting, since construction.
    uint64_t overflowed() const { return droppedRecords; }
    // Records the broker acknowledged (at QoS 0: the library wrote them to the connection).
    uint64_t published() const { return publishedRecords; }

    QString statusText() const { return status; }

signals:
    // A sentence for the status line starting with "MQTT: ". Emitted when the connection changes
    // and at most once a second for the counts in it.
    void statusChanged(const QString &text);
    // The same sentence, only when the connection itself changes (not its counts): a log says an
    // outage once when it begins and once when it ends, with what waits then.
    void linkChanged(const QString &text);

private:
    enum class Link { Off, Connecting, Connected, Unreachable, Refused, TlsFailed, Unusable };
    enum class Kind : uint8_t { Record, State, Status };

    // One message that waits to be handed to the library. Records are kept as records, not as
    // JSON: a third of the memory for a full queue, and the JSON is made as they go out.
    struct Pending
    {
        Kind kind = Kind::Record;
        MeasurementRecord record;
        QString stateText;
    };

    static void onConnect(struct mosquitto *, void *self, int rc);
    static void onDisconnect(struct mosquitto *, void *self, int rc);
    static void onPublish(struct mosquitto *, void *self, int mid);
    static void onLog(struct mosquitto *, void *self, int level, const char *text);

    void connectedWith(int connackCode);
    void disconnectedWith(int rc, const QString &reason);
    void libraryError(const QString &text);
    void connectFirstTime();
    void restartLoop();
    void connectTimedOut();
    void takeAcks();

    void enqueue(Pending &&message);
    void dropOldestRecord();
    // Hands waiting messages to the library while connected and the window has room.
    void feed();
    bool handOver(Kind kind, const QByteArray &topic, const QByteArray &payload, bool retain);
    void setLink(Link newLink, const QString &reason = QString());
    void updateStatus();
    QString composeStatus() const;
    QString endpoint() const;

    MqttSettings settings;
    uint32_t serialNumber = 0;
    RecordTopics topics;
    int maxWaiting = defaultBound;

    // What the library's callbacks get as their user data: fixed while the session runs, so they
    // can read it without a lock. The number tells a late event of an earlier session.
    struct Session
    {
        MqttPublisher *publisher;
        uint64_t number;
    };
    // Runs call(publisher) on the publisher's own thread, unless the session has ended by then.
    template <typename Call>
    static void post(void *session, Call call);

    struct mosquitto *client = nullptr;
    std::unique_ptr<Session> session;
    uint64_t sessionCount = 0;
    bool connected = false;
    Link link = Link::Off;
    QString linkReason;
    // The last error the library logged, such as the OpenSSL reason of a failed handshake.
    QString lastLibraryError;

    std::deque<Pending> queue;
    int queuedRecords = 0;
    // Handed to the library and not yet acknowledged, with their message ids, in the order
    // handed over. Never more than inFlightLimit: looked through from the front, where the
    // acknowledgements come in.
    std::deque<std::pair<int, Pending>> inFlight;
    int inFlightRecords = 0;
    QString lastStateText;
    bool stateQueued = false;
    uint64_t droppedRecords = 0;
    uint64_t publishedRecords = 0;

    // Filled by the library's thread, emptied by takeAcks().
    std::mutex ackMutex;
    std::vector<int> ackedMids;

    QString status;
    QTimer statusTimer;
    // A connection attempt the library gives up on silently (a refused or unanswered TCP
    // connect) is only noticed by its taking too long.
    QTimer connectTimer;
    QTimer firstConnectTimer;
    int firstConnectDelayMs = 0;
    QTimer watchdogTimer;
};
