#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

class QSettings;

// Where and how the records are published, as the [mqtt] group of the settings file holds it.
struct MqttSettings
{
    bool enabled = false;
    QString host = QStringLiteral("localhost");
    int port = 1883;            // 8883 is the usual one for TLS, but the broker decides
    bool tls = false;
    QString caFile;             // PEM file of the CA that signed the broker's certificate
    QString user;               // empty: no user name and no password are sent
    QString password;
    QString topicPrefix = QStringLiteral("tavo");
    QString clientId;           // empty: defaultMqttClientId() of the sensor
    int qos = 1;                // 0 or 1
    bool retain = false;        // for the records; the status and the state are always retained
};

// Reads the [mqtt] group. A value that cannot be used (a port of 0, "qos=2", "enabled=maybe",
// a prefix with a wildcard...) is replaced by its default and described in *problems, so that a
// hand-edited file never stops the application. Missing keys take their defaults silently.
MqttSettings readMqttSettings(QSettings &settings, QStringList *problems = nullptr);
void writeMqttSettings(QSettings &settings, const MqttSettings &mqtt);

// The first reason the settings cannot be used to publish, as a sentence for the status line;
// empty when they can. Also checks what a single key cannot show: a host when publishing is
// enabled, a readable CA file when TLS is on.
QString mqttSettingsProblem(const MqttSettings &mqtt);

// "tavo-rarivazi-0012ABCD": one client per sensor, and at most the 23 characters every broker
// has to accept.
QString defaultMqttClientId(uint32_t serialNumber);
