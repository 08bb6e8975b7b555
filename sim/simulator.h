#pragma once

#include "sim/device.h"
#include "sim/faults.h"

#include <modbus.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

// The sensor's serial port: the master side of a pseudo-terminal whose slave
// side (/dev/pts/N) the application opens like any serial device.
//
// libmodbus frames the requests and builds the replies, but the replies are
// built into a socket pair rather than onto the line: the simulator reads them
// back there and puts them on the pty itself, so that a fault can corrupt,
// split or delay bytes that libmodbus produced.
class Simulator
{
public:
    Simulator(Device &device, FaultPlan &faults, uint64_t seed);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    bool open(std::string &error);
    const std::string &devicePath() const { return slavePath; }

    // Serves requests, takes a measurement every second and reads control
    // lines from stdin until stopRequested is set. The caller keeps the stop
    // signals blocked; they are only let through while waiting, with waitMask.
    void run(const volatile std::sig_atomic_t &stopRequested, const sigset_t &waitMask);

    // One control line: "fault RULE", "clear" or "state VALUE".
    void handleControlLine(const std::string &line);

    // Where to write one line for every read reply that went onto the line intact: the first
    // register and the values, decimal. A test compares it with what the master kept. Not owned.
    void setReplyLog(std::FILE *log) { replyLog = log; }

private:
    using Clock = std::chrono::steady_clock;

    struct Outgoing
    {
        Clock::time_point due;
        Transmission transmission;
        std::string replyLogLine; // written once the bytes are on the line
    };

    modbus_t *newContext(int socket) const;
    void receiveRequest();
    void serveRequest(const uint8_t *request, int length);
    bool lineSettingsMatch(std::string &actual) const;
    int refusal(const uint8_t *request, int length) const;
    void startRestart();
    void finishRestart();
    std::vector<uint8_t> collectReply();
    void notifyWrites(const uint8_t *request, const std::vector<uint8_t> &reply);
    // Queues the transmissions of a reply; replyLogLine is logged with the one that carries the
    // reply as it was built, if any.
    void schedule(const std::vector<Transmission> &plan, const std::vector<uint8_t> &reply,
                  const std::string &replyLogLine);
    bool replyInProgress() const;
    void dropStrayBytes();
    // The master has sent something the sensor has not read yet.
    bool requestWaiting() const;
    void sendDueTransmissions(Clock::time_point now);
    bool writeToLine(const std::vector<uint8_t> &bytes);
    void discardBrokenFrame();
    void readControlInput();

    Device &device;
    FaultPlan &faults;
    std::mt19937_64 random;

    int masterFd = -1;
    int slaveFd = -1; // held open so the master stays readable while no application has the port
    int replyFds[2] = {-1, -1}; // [0] written by libmodbus, [1] read back by us
    std::string slavePath;

    modbus_t *receiver = nullptr;  // reads requests from the pty
    modbus_t *responder = nullptr; // writes replies into replyFds[0]
    modbus_mapping_t mapping{};

    uint64_t requestCount = 0; // requests addressed to us and heard on matching line settings
    std::deque<Outgoing> outgoing;

    // While restarting the sensor hears nothing; then it answers at its new
    // address and line settings.
    bool restarting = false;
    Clock::time_point restartDone;

    std::FILE *replyLog = nullptr;

    bool controlInputOpen = true;
    std::string controlBuffer;
};
