#pragma once

#include "data/recordfile.h"
#include "modbus/modbus.h"
#include "mqtt/mqttpublisher.h"
#include "session/sensorsession.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>

// Records without a screen: "TAVO-Rarivazi --record ...". Polls the sensor twice a second as the
// window does, keeps every record in a CSV file or a journal folder, and publishes them to an
// MQTT broker when the settings file says so. Left alone it never gives up: a port that is not
// there yet at start, a sensor that is still powering up, a lost line, another sensor on the
// port meanwhile, a full disk: it goes on looking, and waiting, and says so in the log. Logs to
// stderr, each line headed by its time in the files' format. SIGTERM or SIGINT end it after the
// last line is written and everything is on the disk. It keeps no records in memory but those
// waiting for the disk or the broker.
class Recorder : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        SensorSession::Line line;
        // Records are appended to csvFile when it is given; otherwise they go to a journal in
        // journalFolder (by default the journal folder of the current directory, as the window's).
        QString csvFile;
        QString journalFolder;
        // The settings file whose [mqtt] group says where to publish, and whose customisation
        // names the files' header; by default the window's, in the current directory.
        QString settingsFile;
    };

    // The options after "--record"; nullopt with the reason in *error, or with *help filled
    // when help was asked for.
    static std::optional<Options> parse(const QStringList &arguments, QString *error, QString *help);

    explicit Recorder(const Options &options, QObject *parent = nullptr);
    ~Recorder() override;

    // Opens the file or journal, connects and starts polling. False, logged, when the records
    // could not be kept.
    bool start();
    // Writes the last records, flushes everything to the disk, says "offline" to the broker and
    // closes the line.
    void finish();

private:
    void identified(const DeviceSettings &identity, bool changed);
    void recordTaken(const MeasurementRecord &record, bool stored);
    void linkError(const QString &text);
    void startPublishing(uint32_t serialNumber);

    Options options;
    Modbus link;
    SensorSession session;
    std::unique_ptr<RecordFile> file;
    // Line errors are not said while the line is looked for: every attempt would add one.
    bool searching = false;

    MqttSettings mqttSettings;
    std::unique_ptr<MqttPublisher> publisher;
    uint32_t publishingFor = 0;
};

// Whether the command line asks for the recorder rather than the window.
bool isRecordCommand(int argc, char *argv[]);
// The whole run of the recorder, as main() hands it over; the process's exit code.
int runRecorder(int argc, char *argv[]);
