/*
 * Reads, writes and checks the [mqtt] group of the settings file. readMqttSettings starts from a
 * fresh MqttSettings and passes each key through a small Reader: it takes the raw text, asks a
 * per-key check function for a problem, and then either stores the value or keeps the default and
 * adds a sentence to problems. mqttSettingsProblem uses the same check functions, plus rules that
 * span several keys, so a value from the file and one set elsewhere are judged alike. Both reading
 * and writing must sit between beginGroup and endGroup so that the keys land inside the group.
 */
#include "mqtt/mqttsettings.h"

#include "mqtt/recordmessage.h"

#include <QFileInfo>
#include <QSettings>

namespace {
// Reading and writing share these key names. Renaming one would silently lose a value written
// under the old name.
const QString mqttGroup = QStringLiteral("mqtt");
const QString enabledKey = QStringLiteral("enabled");
const QString hostKey = QStringLiteral("host");
const QString portKey = QStringLiteral("port");
const QString tlsKey = QStringLiteral("tls");
const QString caFileKey = QStringLiteral("caFile");
const QString userKey = QStringLiteral("user");
const QString passwordKey = QStringLiteral("password");
const QString topicPrefixKey = QStringLiteral("topicPrefix");
const QString clientIdKey = QStringLiteral("clientId");
const QString qosKey = QStringLiteral("qos");
const QString retainKey = QStringLiteral("retain");

// MQTT strings are at most 65535 bytes of UTF-8; the prefix leaves room for the rest of the topic.
constexpr int maxPrefixBytes = 1000;

// A switch as a person types it in the file. The toolkit's own conversion takes any text but
// "false" and "0" for true, so that "enabled=no" would enable publishing.
bool parseSwitch(const QString &text, bool *ok)
{
    // The text is trimmed and lower-cased, so " Yes " counts as true. Any other text, such as
    // "maybe", sets *ok to false, and the caller keeps the value it already had.
    const QString value = text.trimmed().toLower();
    *ok = true;
    if (value == QLatin1String("true") || value == QLatin1String("1") || value == QLatin1String("yes")
        || value == QLatin1String("on"))
        return true;
    if (value == QLatin1String("false") || value == QLatin1String("0") || value == QLatin1String("no")
        || value == QLatin1String("off"))
        return false;
    *ok = false;
    return false;
}

// Each check returns an empty string when the value is usable. Otherwise it returns a fragment
// that report() places after "key=value:".
QString prefixProblem(const QString &prefix)
{
    if (prefix.isEmpty())
        return QStringLiteral("the topic prefix is empty");
    // Wildcards are for subscribing; a broker refuses a publication to a topic holding one.
    if (prefix.contains(QLatin1Char('#')) || prefix.contains(QLatin1Char('+')))
        return QStringLiteral("the topic prefix \"%1\" holds a wildcard (# or +)").arg(prefix);
    if (prefix.contains(QChar(0)))
        return QStringLiteral("the topic prefix holds a NUL character");
    // The limit counts UTF-8 bytes, not characters. For example, 400 characters of three bytes
    // each make 1200 bytes and are refused.
    if (prefix.toUtf8().size() > maxPrefixBytes)
        return QStringLiteral("the topic prefix is longer than %1 bytes").arg(maxPrefixBytes);
    return QString();
}

QString clientIdProblem(const QString &clientId)
{
    if (clientId.contains(QChar(0)))
        return QStringLiteral("the client id holds a NUL character");
    return QString();
}

QString portProblem(int port)
{
    if (port < 1 || port > 65535)
        return QStringLiteral("the port %1 is not in 1..65535").arg(port);
    return QString();
}

QString qosProblem(int qos)
{
    if (qos != 0 && qos != 1)
        return QStringLiteral("the QoS %1 is neither 0 nor 1").arg(qos);
    return QString();
}

// Reads the raw text of a key: QSettings gives a QStringList for an unquoted value with a comma.
QString rawText(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    // For example, "host=a,b" comes back as the list ["a","b"] and is joined again to "a,b", so
    // the check and the report see one string.
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

class Reader
{
public:
    Reader(QSettings &settings, QStringList *problems) : settings(settings), problems(problems) {}

    // A missing key leaves *value untouched. The fallback named in a report is the value held
    // before, which is the default here because readMqttSettings starts from a fresh MqttSettings.
    void readSwitch(const QString &key, bool *value)
    {
        if (!settings.contains(key))
            return;
        const QString text = rawText(settings, key);
        bool ok = false;
        const bool parsed = parseSwitch(text, &ok);
        if (ok)
            *value = parsed;
        else
            report(key, text, QStringLiteral("is neither true nor false"), *value ? QStringLiteral("true")
                                                                                 : QStringLiteral("false"));
    }

    void readNumber(const QString &key, int *value, QString (*problemOf)(int))
    {
        if (!settings.contains(key))
            return;
        const QString text = rawText(settings, key);
        bool ok = false;
        // The text is trimmed before toInt, so "1883 " is accepted. "18.83" fails to parse and is
        // reported as not a whole number, and the range check runs only on numbers that did parse.
        const int parsed = text.trimmed().toInt(&ok);
        const QString problem = ok ? problemOf(parsed) : QStringLiteral("is not a whole number");
        if (problem.isEmpty())
            *value = parsed;
        else
            report(key, text, problem, QString::number(*value));
    }

    // Without a check function any text is taken, an empty one included, so "caFile=" or "user="
    // leaves the field empty.
    void readText(const QString &key, QString *value, QString (*problemOf)(const QString &) = nullptr)
    {
        if (!settings.contains(key))
            return;
        const QString text = rawText(settings, key);
        const QString problem = problemOf ? problemOf(text) : QString();
        if (problem.isEmpty())
            *value = text;
        else
            report(key, text, problem, *value);
    }

private:
    // With a null problems list, nothing is recorded, but the fallback still applies. Example
    // line: "[mqtt] qos=2: the QoS 2 is neither 0 nor 1; 1 is used instead".
    void report(const QString &key, const QString &text, const QString &problem, const QString &fallback)
    {
        if (problems)
            *problems << QStringLiteral("[%1] %2=%3: %4; %5 is used instead")
                             .arg(mqttGroup, key, text, problem, fallback);
    }

    QSettings &settings;
    QStringList *problems;
};
} // namespace

MqttSettings readMqttSettings(QSettings &settings, QStringList *problems)
{
    MqttSettings mqtt;
    // The group has to be entered before the reads, so that contains() and value() look up
    // "mqtt/host" and not a top-level "host".
    settings.beginGroup(mqttGroup);
    Reader reader(settings, problems);
    reader.readSwitch(enabledKey, &mqtt.enabled);
    // An empty host would make the library look up "", so it keeps the default instead.
    reader.readText(hostKey, &mqtt.host, [](const QString &host) {
        return host.trimmed().isEmpty() ? QStringLiteral("no host is given") : QString();
    });
    // readText stores the host as typed, surrounding spaces included. Trimming here hands the
    // library the bare name, while the check above has already refused a host made only of spaces.
    mqtt.host = mqtt.host.trimmed();
    reader.readNumber(portKey, &mqtt.port, portProblem);
    reader.readSwitch(tlsKey, &mqtt.tls);
    reader.readText(caFileKey, &mqtt.caFile);
    reader.readText(userKey, &mqtt.user);
    reader.readText(passwordKey, &mqtt.password);
    reader.readText(topicPrefixKey, &mqtt.topicPrefix, prefixProblem);
    reader.readText(clientIdKey, &mqtt.clientId, clientIdProblem);
    reader.readNumber(qosKey, &mqtt.qos, qosProblem);
    reader.readSwitch(retainKey, &mqtt.retain);
    settings.endGroup();
    return mqtt;
}

void writeMqttSettings(QSettings &settings, const MqttSettings &mqtt)
{
    settings.beginGroup(mqttGroup);
    // Every field is written, defaults included, so the file shows all the keys. The password is
    // stored as given.
    settings.setValue(enabledKey, mqtt.enabled);
    settings.setValue(hostKey, mqtt.host);
    settings.setValue(portKey, mqtt.port);
    settings.setValue(tlsKey, mqtt.tls);
    settings.setValue(caFileKey, mqtt.caFile);
    settings.setValue(userKey, mqtt.user);
    settings.setValue(passwordKey, mqtt.password);
    settings.setValue(topicPrefixKey, mqtt.topicPrefix);
    settings.setValue(clientIdKey, mqtt.clientId);
    settings.setValue(qosKey, mqtt.qos);
    settings.setValue(retainKey, mqtt.retain);
    settings.endGroup();
}

// The checks run in a fixed order and only the first problem comes back, so a single sentence fits
// the status line. The host only matters while publishing is enabled.
QString mqttSettingsProblem(const MqttSettings &mqtt)
{
    if (mqtt.enabled && mqtt.host.trimmed().isEmpty())
        return QStringLiteral("no broker host is given");
    // All four checks in the initializer list run before the loop looks at any of them. The loop
    // then returns the first non-empty one in the listed order.
    for (const QString &problem : {portProblem(mqtt.port), qosProblem(mqtt.qos),
                                   prefixProblem(mqtt.topicPrefix), clientIdProblem(mqtt.clientId)}) {
        if (!problem.isEmpty())
            return problem;
    }
    // MQTT 3.1.1 allows a password only after a user name.
    if (mqtt.user.isEmpty() && !mqtt.password.isEmpty())
        return QStringLiteral("a password is given without a user name");
    // With TLS on, only the CA file's existence and readability are checked here. Its contents are
    // not parsed.
    if (mqtt.tls) {
        // Without the CA the broker's certificate cannot be checked; falling back to a plain
        // connection would send the password readable to anyone on the way.
        if (mqtt.caFile.isEmpty())
            return QStringLiteral("TLS is on but no CA file is given");
        const QFileInfo ca(mqtt.caFile);
        if (!ca.isFile() || !ca.isReadable())
            return QStringLiteral("TLS is on but the CA file %1 cannot be read").arg(mqtt.caFile);
    }
    return QString();
}

QString defaultMqttClientId(uint32_t serialNumber)
{
    // Serial 0x0012ABCD, for example, gives the level "0012ABCD" after the fixed text.
    return QLatin1String("tavo-rarivazi-") + serialNumberTopicLevel(serialNumber);
}
