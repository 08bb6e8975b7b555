#include "mqtt/mqttpublisher.h"

#include <QDebug>
#include <QFile>
#include <QLoggingCategory>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

// Every line libmosquitto logs, for tracing a connection: QT_LOGGING_RULES="tavo.mqtt.debug=true".
Q_LOGGING_CATEGORY(mqttLog, "tavo.mqtt", QtWarningMsg)

namespace {
// How long a connection attempt may take before the status says the broker cannot be reached:
// a broker on the plant network answers within milliseconds, one across the internet with TLS
// within a second or two.
constexpr int connectTimeoutMs = 5000;
constexpr int statusRefreshMs = 1000;
// Longer than the library's longest wait between reconnects and an attempt's time-out together,
// so that a library thread that still tries is seldom disturbed.
constexpr int watchdogMs = (MqttPublisher::reconnectDelayMaxSeconds * 1000) + connectTimeoutMs;

// The library's global state (OpenSSL among it) is set up once per process and never torn down:
// another publisher may be started at any time, and the process ends anyway.
void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// "The connection was lost." -> "the connection was lost", to go inside a sentence.
QString sentencePart(const char *text)
{
    QString phrase = QString::fromUtf8(text).trimmed();
    if (phrase.endsWith(QLatin1Char('.')))
        phrase.chop(1);
    if (!phrase.isEmpty())
        phrase[0] = phrase.at(0).toLower();
    return phrase;
}

// A library result as words; for MOSQ_ERR_ERRNO the system's reason, from this thread's errno.
QString resultText(int rc)
{
    return sentencePart(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

bool isTlsText(const QString &text)
{
    return text.contains(QLatin1String("SSL"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("TLS"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("certificate"), Qt::CaseInsensitive);
}

// The reason at the end of OpenSSL's "OpenSSL Error[0]: error:0A000086:SSL routines::certificate
// verify failed", which is all a person can act on.
QString tlsReason(const QString &text)
{
    const int lastColon = text.lastIndexOf(QLatin1Char(':'));
    const QString reason = lastColon >= 0 ? text.mid(lastColon + 1).trimmed() : text.trimmed();
    return reason.isEmpty() ? text.trimmed() : reason;
}
} // namespace

MqttPublisher::MqttPublisher(QObject *parent) : QObject(parent)
{
    statusTimer.setInterval(statusRefreshMs);
    connect(&statusTimer, &QTimer::timeout, this, &MqttPublisher::updateStatus);
    connectTimer.setSingleShot(true);
    connectTimer.setInterval(connectTimeoutMs);
    connect(&connectTimer, &QTimer::timeout, this, &MqttPublisher::connectTimedOut);
    firstConnectTimer.setSingleShot(true);
    connect(&firstConnectTimer, &QTimer::timeout, this, &MqttPublisher::connectFirstTime);
    watchdogTimer.setInterval(watchdogMs);
    connect(&watchdogTimer, &QTimer::timeout, this, [this] {
        if (client && !connected && settings.tls)
            restartLoop();
    });
    status = composeStatus();
}

MqttPublisher::~MqttPublisher()
{
    stop();
}

void MqttPublisher::configure(const MqttSettings &newSettings, uint32_t newSerialNumber)
{
    // What still waits was recorded from the sensor the topics are named for; under another's
    // it would be published as that one's. Counted and said, as records over the bound are.
    if (newSerialNumber != serialNumber && queuedRecords > 0) {
        qWarning().noquote() << QStringLiteral("MQTT: %1 records of sensor %2 not published: the "
                                               "topics now belong to sensor %3")
                                    .arg(queuedRecords)
                                    .arg(serialNumberTopicLevel(serialNumber), serialNumberTopicLevel(newSerialNumber));
        droppedRecords += uint64_t(queuedRecords);
        queue.clear();
        queuedRecords = 0;
    }
    settings = newSettings;
    serialNumber = newSerialNumber;
    topics = RecordTopics(settings.topicPrefix, serialNumber);
    // New topics: the first record there is preceded by its state.
    stateQueued = false;
}

void MqttPublisher::setBound(int records)
{
    maxWaiting = std::max(records, 1);
    while (queuedRecords > maxWaiting)
        dropOldestRecord();
    updateStatus();
}

bool MqttPublisher::start()
{
    stop();
    if (!settings.enabled)
        return false;
    const QString problem = mqttSettingsProblem(settings);
    if (!problem.isEmpty()) {
        setLink(Link::Unusable, problem);
        return false;
    }
    initLibraryOnce();

    const QByteArray clientId =
        (settings.clientId.isEmpty() ? defaultMqttClientId(serialNumber) : settings.clientId).toUtf8();
    session = std::make_unique<Session>(Session{this, ++sessionCount});
    // A clean session: the broker need keep nothing for a publisher, and what was not
    // acknowledged is sent again by the library or, after stop(), by this object.
    client = mosquitto_new(clientId.constData(), true, session.get());
    if (!client) {
        session.reset();
        setLink(Link::Unusable, QStringLiteral("the MQTT library could not be set up (%1)")
                                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // No limit of the library's own: this object's window (inFlightLimit) is the limit, so the
    // library never queues anything behind it.
    mosquitto_max_inflight_messages_set(client, 0);
    mosquitto_reconnect_delay_set(client, reconnectDelayMinSeconds, reconnectDelayMaxSeconds, true);
    mosquitto_connect_callback_set(client, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(client, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(client, &MqttPublisher::onPublish);
    mosquitto_log_callback_set(client, &MqttPublisher::onLog);
    mosquitto_will_set(client, topics.status.constData(), statusOffline.size(), statusOffline.constData(),
                       settings.qos, true);

    // A session that cannot start leaves nothing behind and says why.
    const auto giveUp = [this](Link why, const QString &reason) {
        mosquitto_destroy(client);
        client = nullptr;
        session.reset();
        setLink(why, reason);
        return false;
    };
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings.user.isEmpty()) {
        const QByteArray user = settings.user.toUtf8();
        const QByteArray password = settings.password.toUtf8();
        rc = mosquitto_username_pw_set(client, user.constData(),
                                       settings.password.isEmpty() ? nullptr : password.constData());
    }
    if (rc == MOSQ_ERR_SUCCESS && settings.tls) {
        // The broker's certificate is checked against the CA and its name against the host.
        rc = mosquitto_tls_set(client, QFile::encodeName(settings.caFile).constData(), nullptr, nullptr,
                               nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return giveUp(Link::TlsFailed, QStringLiteral("the CA file %1 cannot be used").arg(settings.caFile));
    }
    if (rc != MOSQ_ERR_SUCCESS)
        return giveUp(Link::Unusable, resultText(rc));

    lastLibraryError.clear();
    setLink(Link::Connecting);
    firstConnectDelayMs = reconnectDelayMinSeconds * 1000;
    connectFirstTime();
    rc = mosquitto_loop_start(client);
    if (rc != MOSQ_ERR_SUCCESS)
        return giveUp(Link::Unusable, resultText(rc));
    statusTimer.start();
    watchdogTimer.start();
    return true;
}

void MqttPublisher::stop()
{
    if (!client)
        return;
    if (connected)
        handOver(Kind::Status, topics.status, statusOffline, true);
    connected = false;
    // The DISCONNECT goes out after the "offline" queued before it; then the library's thread
    // ends by itself. Waiting for it means no callback can come any more.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    // What the broker acknowledged until now is published and must not be sent again.
    takeAcks();
    mosquitto_destroy(client);
    client = nullptr;
    session.reset();

    // The library's session is gone, and with it its retries: what it held unacknowledged goes
    // back to the front of the queue, in its order, for the next start().
    while (!inFlight.empty()) {
        Pending message = std::move(inFlight.back().second);
        inFlight.pop_back();
        if (message.kind == Kind::Status)
            continue;
        if (message.kind == Kind::Record)
            ++queuedRecords;
        queue.push_front(std::move(message));
    }
    inFlightRecords = 0;
    while (queuedRecords > maxWaiting)
        dropOldestRecord();

    connectTimer.stop();
    firstConnectTimer.stop();
    watchdogTimer.stop();
    statusTimer.stop();
    setLink(Link::Off);
}

void MqttPublisher::publishRecord(const MeasurementRecord &record, const QString &stateText)
{
    if (!client)
        return;
    if (!stateQueued || stateText != lastStateText) {
        Pending state;
        state.kind = Kind::State;
        state.stateText = stateText;
        enqueue(std::move(state));
        lastStateText = stateText;
        stateQueued = true;
    }
    Pending message;
    message.record = record;
    enqueue(std::move(message));
    feed();
}

void MqttPublisher::enqueue(Pending &&message)
{
    const bool isRecord = message.kind == Kind::Record;
    queue.push_back(std::move(message));
    if (isRecord && ++queuedRecords > maxWaiting) {
        dropOldestRecord();
        // The first drop changes the status at once; later ones are counted by the refresh.
        if (droppedRecords == 1)
            updateStatus();
    }
}

// The oldest records are dropped, the newest kept. A full queue means the broker has been away
// for a day or more; what counts then is that the broker's subscribers get the recent past and
// the present, on which the plant is run, and get it contiguous up to now. The oldest records
// are still in the application's store and its journal, from which they can be exported. The
// gap is one, at the start of the outage, and its size is in the status.
void MqttPublisher::dropOldestRecord()
{
    // A state change ahead of the dropped record still holds for the records after it: the
    // newest of those passed over stays at the front.
    std::optional<Pending> state;
    while (!queue.empty()) {
        Pending message = std::move(queue.front());
        queue.pop_front();
        if (message.kind == Kind::Record) {
            --queuedRecords;
            ++droppedRecords;
            break;
        }
        state = std::move(message);
    }
    if (state)
        queue.push_front(std::move(*state));
}

void MqttPublisher::feed()
{
    while (connected && int(inFlight.size()) < inFlightLimit && !queue.empty()) {
        Pending &next = queue.front();
        bool handed = false;
        if (next.kind == Kind::Record)
            handed = handOver(Kind::Record, topics.record, recordJson(next.record), settings.retain);
        else
            handed = handOver(Kind::State, topics.state, next.stateText.toUtf8(), true);
        if (!handed)
            return;
        // handOver() filed a copy of the kind only; the message itself moves to the window.
        inFlight.back().second = std::move(next);
        if (inFlight.back().second.kind == Kind::Record) {
            --queuedRecords;
            ++inFlightRecords;
        }
        queue.pop_front();
    }
}

bool MqttPublisher::handOver(Kind kind, const QByteArray &topic, const QByteArray &payload, bool retain)
{
    int mid = 0;
    const int rc = mosquitto_publish(client, &mid, topic.constData(), payload.size(), payload.constData(),
                                     settings.qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        // At QoS 0 the library takes nothing while disconnected; the message waits for the
        // reconnect. Other refusals (a payload over the broker's limit) would come back with
        // every attempt, so they are logged for the developer.
        if (rc != MOSQ_ERR_NO_CONN)
            qCWarning(mqttLog) << "publishing to" << topic << "refused:" << mosquitto_strerror(rc);
        return false;
    }
    Pending filed;
    filed.kind = kind;
    inFlight.emplace_back(mid, std::move(filed));
    return true;
}

template <typename Call>
void MqttPublisher::post(void *session, Call call)
{
    const Session *s = static_cast<const Session *>(session);
    MqttPublisher *publisher = s->publisher;
    const uint64_t number = s->number;
    QMetaObject::invokeMethod(
        publisher,
        [publisher, number, call] {
            // A late event of a session that has ended since is not this one's news.
            if (publisher->session && publisher->session->number == number)
                call(publisher);
        },
        Qt::QueuedConnection);
}

void MqttPublisher::onConnect(struct mosquitto *, void *session, int rc)
{
    post(session, [rc](MqttPublisher *publisher) { publisher->connectedWith(rc); });
}

void MqttPublisher::onDisconnect(struct mosquitto *, void *session, int rc)
{
    // errno is this thread's: read here, not in the handler.
    const QString reason = resultText(rc);
    post(session, [rc, reason](MqttPublisher *publisher) { publisher->disconnectedWith(rc, reason); });
}

void MqttPublisher::onPublish(struct mosquitto *, void *session, int mid)
{
    // Acknowledgements come in bursts while a backlog drains: they are collected here and taken
    // by one queued call, not one event each.
    MqttPublisher *publisher = static_cast<const Session *>(session)->publisher;
    bool first = false;
    {
        const std::lock_guard<std::mutex> lock(publisher->ackMutex);
        first = publisher->ackedMids.empty();
        publisher->ackedMids.push_back(mid);
    }
    if (first)
        QMetaObject::invokeMethod(publisher, &MqttPublisher::takeAcks, Qt::QueuedConnection);
}

void MqttPublisher::onLog(struct mosquitto *, void *session, int level, const char *text)
{
    qCDebug(mqttLog) << text;
    if (level != MOSQ_LOG_ERR)
        return;
    const QString message = QString::fromUtf8(text);
    post(session, [message](MqttPublisher *publisher) { publisher->libraryError(message); });
}

void MqttPublisher::connectedWith(int connackCode)
{
    connectTimer.stop();
    if (connackCode != 0) {
        // MQTT 3.1.1: 4 is a bad user name or password, 5 not authorised; the broker answers
        // either for a refused login, depending on its version and setup.
        if (connackCode == 4 || connackCode == 5)
            setLink(Link::Refused, QStringLiteral("not authorised (user name or password refused)"));
        else
            setLink(Link::Refused, QStringLiteral("the broker refused the connection (%1)")
                                       .arg(sentencePart(mosquitto_connack_string(connackCode))));
        return;
    }
    connected = true;
    lastLibraryError.clear();
    setLink(Link::Connected);
    handOver(Kind::Status, topics.status, statusOnline, true);
    feed();
}

void MqttPublisher::disconnectedWith(int rc, const QString &reason)
{
    connected = false;
    if (settings.qos == 0) {
        // Not kept by the library across the connection: lost, as QoS 0 allows.
        for (const auto &entry : inFlight) {
            if (entry.second.kind == Kind::Record)
                --inFlightRecords;
        }
        inFlight.clear();
    }
    // A refused login or a failed handshake ends in a disconnect too; its own reason stays.
    if (link == Link::Refused || link == Link::TlsFailed)
        return;
    if (rc == MOSQ_ERR_SUCCESS)
        return; // our own disconnect, in stop()
    if (!lastLibraryError.isEmpty() && isTlsText(lastLibraryError))
        setLink(Link::TlsFailed, tlsReason(lastLibraryError));
    else
        setLink(Link::Unreachable, reason);
}

void MqttPublisher::libraryError(const QString &text)
{
    lastLibraryError = text;
    if (!connected && isTlsText(text)) {
        connectTimer.stop();
        setLink(Link::TlsFailed, tlsReason(text));
    }
}

// Once a connection attempt is under way, the library's thread reconnects by itself, with its
// back-off, until stop(). But an attempt that fails at once (refused, no such host) leaves the
// library waiting for a new one, so until one is under way this object tries again itself, with
// the same back-off.
void MqttPublisher::connectFirstTime()
{
    if (!client)
        return;
    const int rc = mosquitto_connect_async(client, settings.host.toUtf8().constData(), settings.port,
                                           keepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) {
        if (link == Link::Connecting)
            connectTimer.start();
        return;
    }
    setLink(Link::Unreachable, resultText(rc));
    firstConnectTimer.start(firstConnectDelayMs);
    firstConnectDelayMs = std::min(firstConnectDelayMs * 2, reconnectDelayMaxSeconds * 1000);
}

// With TLS the library's thread gives up for good when a handshake fails, or when the TCP
// connection of a first attempt is refused, and says nothing when it does. While not connected,
// the watchdog ends that thread, if it still runs, and starts it anew on the same library
// session: the records the library holds unacknowledged stay there and are sent once connected,
// as after any reconnect. Without TLS the thread was never seen to give up, and it is left
// alone: ending a thread that waits in a connect() to a host that drops the attempts silently
// would make this thread wait too, up to the system's connect time-out. With TLS that wait is
// the price of not giving up.
void MqttPublisher::restartLoop()
{
    // The library's thread ends once the session is marked disconnected and it is woken.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    firstConnectTimer.stop();
    firstConnectDelayMs = reconnectDelayMinSeconds * 1000;
    lastLibraryError.clear();
    connectFirstTime();
    const int rc = mosquitto_loop_start(client);
    if (rc != MOSQ_ERR_SUCCESS)
        qCWarning(mqttLog) << "the MQTT network thread could not be started again:" << mosquitto_strerror(rc);
}

void MqttPublisher::connectTimedOut()
{
    if (client && link == Link::Connecting)
        setLink(Link::Unreachable, QStringLiteral("no answer within %1 s").arg(connectTimeoutMs / 1000));
}

void MqttPublisher::takeAcks()
{
    std::vector<int> mids;
    {
        const std::lock_guard<std::mutex> lock(ackMutex);
        mids.swap(ackedMids);
    }
    for (const int mid : mids) {
        // Acknowledgements come in the order of publishing, so the match is nearly always first.
        for (auto entry = inFlight.begin(); entry != inFlight.end(); ++entry) {
            if (entry->first != mid)
                continue;
            if (entry->second.kind == Kind::Record) {
                --inFlightRecords;
                ++publishedRecords;
            }
            inFlight.erase(entry);
            break;
        }
    }
    if (client)
        feed();
}

void MqttPublisher::setLink(Link newLink, const QString &reason)
{
    const bool changed = newLink != link || reason != linkReason;
    link = newLink;
    linkReason = reason;
    updateStatus();
    if (changed)
        emit linkChanged(status);
}

void MqttPublisher::updateStatus()
{
    const QString text = composeStatus();
    if (text == status)
        return;
    status = text;
    emit statusChanged(status);
}

QString MqttPublisher::endpoint() const
{
    return settings.host + QLatin1Char(':') + QString::number(settings.port);
}

QString MqttPublisher::composeStatus() const
{
    QString text;
    switch (link) {
    case Link::Off:
        text = QStringLiteral("MQTT: off");
        break;
    case Link::Connecting:
        text = QStringLiteral("MQTT: connecting to %1").arg(endpoint());
        break;
    case Link::Connected:
        text = QStringLiteral("MQTT: connected to %1").arg(endpoint());
        break;
    case Link::Unreachable:
        text = QStringLiteral("MQTT: broker unreachable (%1: %2)").arg(endpoint(), linkReason);
        break;
    case Link::Refused:
        text = QStringLiteral("MQTT: %1").arg(linkReason);
        break;
    case Link::TlsFailed:
        text = QStringLiteral("MQTT: TLS failed: %1").arg(linkReason);
        break;
    case Link::Unusable:
        text = QStringLiteral("MQTT: settings cannot be used: %1").arg(linkReason);
        break;
    }
    // While connected only a backlog is worth a word, not the record or two in flight.
    const int backlog = link == Link::Connected ? queuedRecords : waiting();
    if (backlog > 0)
        text += QStringLiteral("; %1 records waiting").arg(backlog);
    if (droppedRecords > 0)
        text += QStringLiteral("; %1 records over the bound of %2 were dropped").arg(droppedRecords).arg(maxWaiting);
    return text;
}
