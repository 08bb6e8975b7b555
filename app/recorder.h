#pragma once

#include "data/csvformat.h"
#include "data/measurementintake.h"
#include "modbus/modbus.h"
#include "mqtt/mqttpublisher.h"

#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>

class RecordingJournal;

// Records without a screen: "TAVO-Rarivazi --record ...". Polls the sensor twice a second as the
// window does, finds it again when the line is lost, keeps every record in a CSV file or a
// journal folder, and publishes them to an MQTT broker when the settings file says so. Logs to
// stderr, each line headed by its time in the files' format. SIGTERM or SIGINT end it after the
// last line is written and everything is on the disk.
class Recorder : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString port;
        uint32_t baudrate = 19200;
        uint8_t mode = 0; // parity and stop bits, as the sensor's mode register counts them
        uint8_t address = 1;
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

    // Records kept since start().
    int recordsKept() const { return kept; }

private:
    void poll();
    void replyReceived(const QVector<uint16_t> &data);
    bool openCsvFile();
    bool writeCsv(const MeasurementRecord &record);
    void syncCsv();
    void startPublishing(uint32_t serialNumber);

    Options options;
    Modbus link;
    MeasurementIntake intake;
    QTimer pollTimer;
    bool connected = false;
    bool awaitingProbe = false;
    int kept = 0;

    // The CSV file, written a line at a time straight to the system, synced every 2 s.
    QFile csv;
    CsvRecordFormatter formatter;
    bool csvFailed = false;
    bool csvUnsynced = false;
    QTimer syncTimer;

    std::unique_ptr<RecordingJournal> journal;

    MqttSettings mqttSettings;
    std::unique_ptr<MqttPublisher> publisher;
    uint32_t publishingFor = 0;
};

// Whether the command line asks for the recorder rather than the window.
bool isRecordCommand(int argc, char *argv[]);
// The whole run of the recorder, as main() hands it over; the process's exit code.
int runRecorder(int argc, char *argv[]);
