#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The simulated sensor as a child process: a Modbus RTU slave on a pseudo-terminal whose path
// it prints on its first line. Stopped with SIGTERM when the object goes.
class Simulator
{
public:
    explicit Simulator(const QStringList &arguments = {});
    ~Simulator();

    // Empty when the simulator did not start; the reason is in errorText().
    QString portName() const { return port; }
    QString errorText() const { return error; }

    // Sends one control line (for example "fault no-reply:n=1") to its standard input.
    void command(const QString &line);
    // Stops it with SIGTERM and waits; returns its exit code, or -1 if it had to be killed.
    int stop();

private:
    QProcess process;
    QString port;
    QString error;
};
