// What one transaction costs beyond the line itself: request written, reply collected and
// decoded, replyReceived delivered. Runs against the simulated sensor over a pseudo-terminal,
// which moves bytes at once whatever the baud rate, so the time measured is the 100 ms quiet
// time plus our overhead plus the simulator's own turnaround (an upper bound on ours).
//
//   bench_modbuslink [transactions]   (default 200)

#include "modbus/modbus.h"
#include "tests/support/simulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int transactions = argc > 1 ? std::max(1, atoi(argv[1])) : 200;

    Simulator sim;
    if (sim.portName().isEmpty()) {
        std::fprintf(stderr, "simulator did not start: %s\n", qPrintable(sim.errorText()));
        return 1;
    }

    Modbus modbus;
    QEventLoop loop;
    QObject::connect(&modbus, &Modbus::replyReceived, &loop, &QEventLoop::quit);
    QObject::connect(&modbus, &Modbus::showModbusError, &loop, [&loop](const QString &error) {
        if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            loop.exit(1);
        }
    });
    // Each wait for a reply, the connection's included, ends after 10 s at the latest.
    QTimer guard;
    guard.setSingleShot(true);
    guard.setInterval(10000);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&loop] {
        std::fprintf(stderr, "no reply within 10 s\n");
        loop.exit(2);
    });
    const auto waitForReply = [&] {
        guard.start();
        const bool replied = loop.exec() == 0;
        guard.stop();
        return replied;
    };

    modbus.connectDevice(sim.portName(), 19200, 0, 1);
    if (!waitForReply())
        return 1;

    std::vector<double> overheadMs;
    overheadMs.reserve(transactions);
    QElapsedTimer clock;
    for (int i = 0; i < transactions; ++i) {
        clock.start();
        modbus.readRegisters(16, 30);
        if (!waitForReply())
            return 1;
        overheadMs.push_back(clock.nsecsElapsed() / 1e6 - Modbus::replyQuietMs);
    }

    std::sort(overheadMs.begin(), overheadMs.end());
    // Read 16..30: 8 request bytes + 35 reply bytes, 8N1 = 10 bits per character.
    const double wireMs = (8 + 35) * 10 * 1000.0 / 19200;
    std::printf("transactions: %d (read 16..30 at 19200 baud)\n", transactions);
    std::printf("overhead beyond 100 ms quiet time, median: %.2f ms (min %.2f, p90 %.2f, max %.2f)\n",
                overheadMs[overheadMs.size() / 2], overheadMs.front(),
                overheadMs[overheadMs.size() * 9 / 10], overheadMs.back());
    std::printf("wire time on a real line, not spent on the pseudo-terminal: %.1f ms\n", wireMs);
    return 0;
}
