// What publishing over MQTT costs the GUI thread when a backlog drains.
//
// 100 000 records are queued while no broker runs (the queue as after a broker outage of
// 14 hours at two records a second); then a broker (/usr/sbin/mosquitto) is started and the
// backlog drains while a 10 ms timer runs on the same thread, as the window's repaints and the
// sensor poll would. Reported are the time to queue, the longest single publishRecord() call,
// the time from the connection to the last acknowledgement, and the longest the event loop
// went beyond the timer's 10 ms meanwhile, which is what the window's freeze would be. A live
// record every 500 ms is published during the drain too, as the poll does.
//
//   bench_mqttpublisher [records]   (default 100000)

#include "mqtt/mqttpublisher.h"
#include "tests/support/broker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>


namespace {
MeasurementRecord makeRecord(uint32_t frame)
{
    MeasurementRecord record;
    record.timestamp = QDateTime(QDate(2026, 12, 13), QTime(11, 2, 32, 123)).addMSecs(qint64(frame) * 500);
    record.frameNr = frame;
    record.T = 20.0 + (frame % 100) * 0.01;
    record.rho = 874.6;
    record.nu = 12.35;
    record.eta = 10.8;
    record.nuUc = 11.5;
    return record;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir dir;
    const int port = freePort();

    MqttSettings settings;
    settings.enabled = true;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    MqttPublisher publisher;
    publisher.configure(settings, 0x0012ABCD);
    publisher.setBound(std::max(records, MqttPublisher::defaultBound));
    publisher.start();

    const QString stateText = QStringLiteral("measuring");
    qint64 slowestCallNs = 0;
    qint64 queueNs = 0;
    uint32_t frame = 0;
    for (; frame < uint32_t(records); ++frame) {
        // Made outside the measured call: the local time conversion is the record's, not ours.
        const MeasurementRecord record = makeRecord(frame);
        QElapsedTimer call;
        call.start();
        publisher.publishRecord(record, stateText);
        const qint64 ns = call.nsecsElapsed();
        queueNs += ns;
        slowestCallNs = std::max(slowestCallNs, ns);
    }
    std::printf("queued %d records in %.1f ms (%.2f us each), longest call %.1f us, %d waiting\n", records,
                queueNs / 1e6, queueNs / 1e3 / records, slowestCallNs / 1e3, publisher.waiting());

    Broker broker(dir.path());
    broker.addListener(port, {QStringLiteral("allow_anonymous true")});
    QElapsedTimer clock;

    qint64 connectedAtNs = -1;
    qint64 lastTickNs = -1;
    qint64 longestGapNs = 0;
    qint64 slowestLiveNs = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (connectedAtNs < 0 && publisher.isConnected())
            connectedAtNs = now;
        if (connectedAtNs >= 0 && lastTickNs >= 0)
            longestGapNs = std::max(longestGapNs, now - lastTickNs);
        lastTickNs = now;
        if (connectedAtNs >= 0 && publisher.waiting() == 0) {
            std::printf("connected %.0f ms after the broker started; drained in %.1f ms (%.0f records/s)\n",
                        connectedAtNs / 1e6, (now - connectedAtNs) / 1e6,
                        publisher.published() / ((now - connectedAtNs) / 1e9));
            std::printf("longest gap between 10 ms ticks meanwhile: %.1f ms (%.1f ms late); longest live "
                        "publishRecord() call: %.1f us\n",
                        longestGapNs / 1e6, (longestGapNs - 10'000'000) / 1e6, slowestLiveNs / 1e3);
            std::printf("published %llu, dropped %llu\n", static_cast<unsigned long long>(publisher.published()),
                        static_cast<unsigned long long>(publisher.overflowed()));
            app.quit();
        }
    });
    QTimer live;
    live.setInterval(500);
    QObject::connect(&live, &QTimer::timeout, [&] {
        QElapsedTimer call;
        call.start();
        publisher.publishRecord(makeRecord(frame++), stateText);
        slowestLiveNs = std::max(slowestLiveNs, call.nsecsElapsed());
    });
    // Ticking from the broker's start: the drain may begin while start() waits for its port.
    clock.start();
    tick.start();
    live.start();
    if (!broker.start()) {
        std::printf("the broker did not start\n");
        return 1;
    }
    QTimer::singleShot(120000, &app, [&] {
        std::printf("gave up after 120 s: %d waiting, status \"%s\"\n", publisher.waiting(),
                    qPrintable(publisher.statusText()));
        app.exit(1);
    });
    const int result = app.exec();
    publisher.stop();
    broker.terminate();
    return result;
}
