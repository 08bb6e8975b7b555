#pragma once

#include "modbus/sensorprotocol.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QVector>
#include <QWidget>

#include <cstdint>

namespace Ui {
class DebugTab;
}

// The "Debug" tab, a service page shown only in debug mode: checks the resonator in air, saves a
// diagnostic dump of registers 0..148 and programs a calibration file. One operation waits for
// replies at a time; requestState says which, and tells the tab's replies from each other (the
// link broadcasts every reply to every tab without a tag).
class DebugTab : public QWidget
{
    Q_OBJECT

public:
    explicit DebugTab(QWidget *parent = nullptr);
    ~DebugTab() override;

    // Values of requestState.
    enum RequestState {
        noRequest = 0,
        dumpRequest = 1,
        calibReadBackRequest = 2,
        airScanRequest = 3,
    };

    // How long the tab waits. The link drops every queued request on any failure, so a reply
    // may never come; each operation then gives up after its bound and says so.
    struct Timing
    {
        // The sensor needs about a minute for a scan; polling every 5 s shows its end soon
        // enough without crowding the line.
        int airScanPollMs = 5000;
        // Three times the scan's usual duration.
        int airScanLimitMs = 180000;
        // From handing the last request of a dump or a calibration to the link until its reply.
        // At the slowest line rate, 1200 baud (about 109 characters/s), the dump's two reads
        // take about 3 s on the wire and the calibration's five requests about 2.5 s; 10 s leaves
        // room for another tab's poll ahead in the queue and for the sensor storing the
        // calibration.
        int replyWaitMs = 10000;
    };
    void setTiming(const Timing &newTiming);

    int currentRequestState() const { return requestState; }

signals:
    void readRegisters(uint8_t firstReg, uint8_t lastReg);
    void runLockedWrite(LockedWrite plan);

public slots:
    void replyReceived(QVector<uint16_t> data);
    void lockedWriteFinished(LockedWriteResult result);
    void on_pushButton_airScan_clicked();
    void getAirScanResults();
    void on_pushButton_readAllRegisters_clicked();
    void on_pushButton_progCalib_clicked();

private slots:
    void repliesMissing();
    void showAirScanRunning();

private:
    bool refuseWhileBusy(const QString &title);
    void evaluateAirScan(const QVector<uint16_t> &data);
    void collectDump(const QVector<uint16_t> &data);
    void airScanStarted(const LockedWriteResult &result);
    void calibrationWritten(const LockedWriteResult &result);
    void finishRequest();

    Ui::DebugTab *ui;
    QVector<uint16_t> calibBuffer;
    int requestState = noRequest;
    QTimer airScanTimer;
    // Single shot: runs while an operation waits, ends it when the replies do not come.
    QTimer replyDeadline;
    Timing timing;
    // The protected write on its way (air scan start or calibration), for the result's message.
    LockedWrite sentWrite;
    // Where the dump on its way goes, chosen by the user.
    QString dumpPath;
    // How long the air scan has run, shown each second while it runs.
    QElapsedTimer airScanElapsed;
    QTimer airScanClock;
};
