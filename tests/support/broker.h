#pragma once

// A real MQTT broker (/usr/sbin/mosquitto, Debian package mosquitto) started by a test in a
// folder of its own, and a subscriber on the other side. Tests that include this link
// libmosquitto.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtTest>

#include <mosquitto.h>

#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

const QString brokerProgram = QStringLiteral("/usr/sbin/mosquitto");

// A port nothing listens on now: the kernel's choice for a socket bound to port 0.
inline int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

inline bool acceptsConnections(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

inline bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning() << program << arguments << "failed:" << process.readAll();
        return false;
    }
    return true;
}

// A mosquitto broker in a folder of its own, on 127.0.0.1 only, logging into broker.log there.
class Broker
{
public:
    explicit Broker(const QString &folder) : folder(folder) {}
    ~Broker()
    {
        process.kill();
        process.waitForFinished();
    }

    void addListener(int port, const QStringList &options = {})
    {
        config << QStringLiteral("listener %1 127.0.0.1").arg(port) << options;
        ports << port;
    }
    void addLine(const QString &line) { config << line; }
    // Keeps the clients' sessions, and what waits for them, across a restart, in the folder.
    void keepSessions()
    {
        config << QStringLiteral("persistence true") << QStringLiteral("persistence_location %1/").arg(folder);
    }

    bool start()
    {
        QFile file(path(QStringLiteral("mosquitto.conf")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // As root the broker would change to its own user, who cannot read this folder; as
        // anyone else the line has no effect.
        const passwd *user = ::getpwuid(::geteuid());
        QStringList lines = config;
        lines << QStringLiteral("user %1").arg(QString::fromLocal8Bit(user ? user->pw_name : "root"))
              << QStringLiteral("per_listener_settings false")
              << QStringLiteral("log_type all");
        file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
        file.close();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(path(QStringLiteral("broker.log")), QIODevice::Append);
        process.start(brokerProgram, {QStringLiteral("-c"), file.fileName()});
        if (!process.waitForStarted())
            return false;
        for (int i = 0; i < 250; ++i) {
            bool all = true;
            for (const int port : ports)
                all = all && acceptsConnections(port);
            if (all)
                return true;
            if (process.state() != QProcess::Running)
                break;
            QTest::qWait(20);
        }
        qWarning() << "the broker did not start:" << log();
        return false;
    }

    // As a service manager stops it: the broker saves its sessions and exits.
    bool terminate()
    {
        process.terminate();
        return process.waitForFinished(10000);
    }
    void signal(int number) { ::kill(pid_t(process.processId()), number); }
    bool waitForFinished() { return process.waitForFinished(10000); }

    QString path(const QString &name) const { return folder + QLatin1Char('/') + name; }
    QByteArray log() const
    {
        QFile file(path(QStringLiteral("broker.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString folder;
    QStringList config;
    QList<int> ports;
    QProcess process;
};

struct Message
{
    QByteArray topic;
    QByteArray payload;
};

// The other side: a client subscribed to <prefix>/# at QoS 1 that keeps everything it receives.
// Its own thread reconnects within a second when the broker comes back; with a persistent
// session the broker keeps what arrives for it meanwhile.
class Subscriber
{
public:
    Subscriber(const QString &prefix, const QByteArray &clientId, bool persistentSession)
        : client(mosquitto_new(clientId.isEmpty() ? nullptr : clientId.constData(), !persistentSession, this))
        , topicFilter((prefix + QStringLiteral("/#")).toUtf8())
    {
        mosquitto_reconnect_delay_set(client, 1, 1, false);
        mosquitto_connect_callback_set(client, [](struct mosquitto *m, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->topicFilter.constData(), 1);
        });
        mosquitto_subscribe_callback_set(client, [](struct mosquitto *, void *self, int, int, const int *) {
            auto *subscriber = static_cast<Subscriber *>(self);
            const std::lock_guard<std::mutex> lock(subscriber->mutex);
            ++subscriber->subscriptions;
        });
        mosquitto_message_callback_set(client, [](struct mosquitto *, void *self, const mosquitto_message *m) {
            auto *subscriber = static_cast<Subscriber *>(self);
            const std::lock_guard<std::mutex> lock(subscriber->mutex);
            subscriber->messages.push_back(
                {QByteArray(m->topic), QByteArray(static_cast<const char *>(m->payload), m->payloadlen)});
        });
    }
    ~Subscriber()
    {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }

    bool start(int port)
    {
        return mosquitto_connect_async(client, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS
            && mosquitto_loop_start(client) == MOSQ_ERR_SUCCESS;
    }
    int subscribed()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return subscriptions;
    }
    std::vector<Message> received()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    // The frame numbers of the records received, in the order received.
    QVector<uint32_t> frames()
    {
        QVector<uint32_t> result;
        for (const Message &message : received()) {
            if (message.topic.endsWith("/record"))
                result << uint32_t(QJsonDocument::fromJson(message.payload).object().value(QLatin1String("frame")).toDouble());
        }
        return result;
    }
    int records() { return frames().size(); }

private:
    struct mosquitto *client;
    const QByteArray topicFilter;
    std::mutex mutex;
    std::vector<Message> messages;
    int subscriptions = 0;
};

