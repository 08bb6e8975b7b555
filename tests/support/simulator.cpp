/*
 * Runs the simulator as a child process. The constructor starts it and reads the port name from
 * its first output line, `command` feeds its standard input, and `stop` ends it. A failed start
 * leaves the port empty and the reason in the error text.
 */
#include "tests/support/simulator.h"

namespace {
constexpr int startTimeoutMs = 5000;
constexpr int stopTimeoutMs = 5000;
} // namespace

Simulator::Simulator(const QStringList &arguments)
{
    // Its log goes to our standard error so a failing test shows what the sensor saw.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(TAVO_SIM_PATH), arguments);
    if (!process.waitForStarted(startTimeoutMs)) {
        error = process.errorString();
        return;
    }
    // A line may arrive in pieces, so this waits until it is whole; each wait allows up to 5 s.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(startTimeoutMs)) {
            error = QStringLiteral("the simulator printed no port name");
            return;
        }
    }
    port = QString::fromLocal8Bit(process.readLine()).trimmed();
}

Simulator::~Simulator()
{
    stop();
}

void Simulator::command(const QString &line)
{
    process.write(line.toLocal8Bit() + '\n');
    process.waitForBytesWritten(startTimeoutMs);
}

int Simulator::stop()
{
    // Not running: the exit code is returned without signalling the process.
    if (process.state() == QProcess::NotRunning)
        return process.exitCode();
    process.terminate();
    // No exit within 5 s of SIGTERM: it is killed and -1 is reported.
    if (!process.waitForFinished(stopTimeoutMs)) {
        process.kill();
        process.waitForFinished(stopTimeoutMs);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
