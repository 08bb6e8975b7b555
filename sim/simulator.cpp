#include "sim/simulator.h"

#include "sim/log.h"
#include "sim/numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Measurement interval of the sensor.
constexpr auto measurementInterval = std::chrono::seconds(1);

// After a frame libmodbus could not read (bad CRC, unknown function, bytes
// missing), what is left of it is thrown away until the line has been quiet
// this long. At 19200 baud 20 ms is about 35 characters of silence, far more
// than the 3.5 characters that separate frames.
constexpr int resyncQuietMs = 20;

// How long a reply may wait for room in the pty buffer before it is dropped.
constexpr int writeStallMs = 500;

// A restart takes the sensor off the line for about as long as the real one
// needs to boot.
constexpr auto restartDuration = std::chrono::seconds(2);

const struct
{
    speed_t speed;
    uint32_t baud;
} baudRates[] = {
    {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},
    {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
};

uint32_t baudOf(speed_t speed)
{
    for (const auto &rate : baudRates) {
        if (rate.speed == speed)
            return rate.baud;
    }
    return 0;
}

speed_t speedOf(uint32_t baud)
{
    for (const auto &rate : baudRates) {
        if (rate.baud == baud)
            return rate.speed;
    }
    return B0;
}

char parityLetter(Parity parity)
{
    switch (parity) {
    case Parity::Even: return 'E';
    case Parity::Odd: return 'O';
    case Parity::None: break;
    }
    return 'N';
}

std::string hexText(const uint8_t *bytes, std::size_t length)
{
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
        text += byte;
    }
    return text;
}

std::string hexText(const std::vector<uint8_t> &bytes)
{
    return hexText(bytes.data(), bytes.size());
}

std::string lineText(uint32_t baud, int stopBits)
{
    return std::to_string(baud) + " baud, " + std::to_string(stopBits) + " stop bit"
            + (stopBits == 1 ? "" : "s");
}

bool setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

Simulator::Simulator(Device &device, FaultPlan &faults, uint64_t seed)
    : device(device)
    , faults(faults)
    , random(seed)
{
}

Simulator::~Simulator()
{
    // modbus_free leaves the sockets alone; they are ours to close.
    if (receiver)
        modbus_free(receiver);
    if (responder)
        modbus_free(responder);
    for (int fd : {masterFd, slaveFd, replyFds[0], replyFds[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

bool Simulator::open(std::string &error)
{
    const LineSettings &line = device.lineSettings();
    const speed_t speed = speedOf(line.baud);
    if (speed == B0) {
        error = "unsupported baud rate " + std::to_string(line.baud);
        return false;
    }

    // The line starts raw at the sensor's own settings, so that a master that
    // opens the port without configuring it sees bytes unchanged. The parity
    // flags are kept for completeness; a pty has no parity bit to carry.
    termios settings{};
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    if (line.stopBits == 2)
        settings.c_cflag |= CSTOPB;
    if (line.parity != Parity::None)
        settings.c_cflag |= PARENB;
    if (line.parity == Parity::Odd)
        settings.c_cflag |= PARODD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetspeed(&settings, speed);

    if (openpty(&masterFd, &slaveFd, nullptr, &settings, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    const char *name = ttyname(slaveFd);
    if (!name) {
        error = std::string("ttyname: ") + std::strerror(errno);
        return false;
    }
    slavePath = name;

    termios masterSettings{};
    if (tcgetattr(masterFd, &masterSettings) == 0) {
        cfmakeraw(&masterSettings);
        tcsetattr(masterFd, TCSANOW, &masterSettings);
    }
    if (!setNonBlocking(masterFd)) {
        error = std::string("fcntl: ") + std::strerror(errno);
        return false;
    }
    fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    fcntl(slaveFd, F_SETFD, FD_CLOEXEC);

    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replyFds) != 0 || !setNonBlocking(replyFds[1])) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }

    receiver = newContext(masterFd);
    responder = newContext(replyFds[0]);
    if (!receiver || !responder) {
        error = std::string("libmodbus: ") + modbus_strerror(errno);
        return false;
    }

    mapping.nb_registers = RegisterImage::size;
    mapping.tab_registers = device.registers().data();
    return true;
}

modbus_t *Simulator::newContext(int socket) const
{
    const LineSettings &line = device.lineSettings();
    // The device name is only stored by libmodbus; the context never opens it.
    modbus_t *context = modbus_new_rtu(slavePath.c_str(), int(line.baud), parityLetter(line.parity), 8,
                                       line.stopBits);
    if (!context)
        return nullptr;
    modbus_set_slave(context, device.address());
    modbus_set_socket(context, socket);
    // Only called once poll() has seen input, so the wait for the first byte
    // is a formality; bounded all the same so a spurious wake-up cannot hang us.
    modbus_set_indication_timeout(context, 0, 100000);
    // Before some exception replies (too many registers, unknown function)
    // modbus_reply sleeps for the response timeout, 500 ms by default, to let
    // the rest of a bad request pass. The sensor answers at once; the
    // shortest timeout libmodbus accepts is 1 us.
    modbus_set_response_timeout(context, 0, 1);
    return context;
}

void Simulator::run(const volatile std::sig_atomic_t &stopRequested, const sigset_t &waitMask)
{
    const Clock::time_point start = Clock::now();
    Clock::time_point nextMeasurement = start + measurementInterval;

    while (!stopRequested) {
        Clock::time_point now = Clock::now();
        if (restarting && now >= restartDone)
            finishRestart();
        if (now >= nextMeasurement) {
            device.measure(std::chrono::duration<double>(now - start).count());
            nextMeasurement += measurementInterval;
            if (nextMeasurement <= now) // after a stall, resume the rhythm rather than catch up
                nextMeasurement = now + measurementInterval;
        }
        sendDueTransmissions(now);

        Clock::time_point wakeUp = nextMeasurement;
        if (!outgoing.empty())
            wakeUp = std::min(wakeUp, outgoing.front().due);
        if (restarting)
            wakeUp = std::min(wakeUp, restartDone);
        now = Clock::now();
        const auto wait = std::chrono::ceil<std::chrono::nanoseconds>(std::max(wakeUp - now, Clock::duration::zero()));
        timespec timeout{};
        timeout.tv_sec = std::time_t(wait.count() / 1000000000);
        timeout.tv_nsec = long(wait.count() % 1000000000);

        pollfd fds[2];
        nfds_t count = 0;
        int controlIndex = -1;
        int lineIndex = -1;
        if (controlInputOpen) {
            controlIndex = int(count);
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        }
        // While a reply is still going out, the sensor is busy and the next
        // request waits in the pty, as it would wait in a real sensor's UART.
        if (!replyInProgress()) {
            lineIndex = int(count);
            fds[count++] = {masterFd, POLLIN, 0};
        }

        const int ready = ppoll(fds, count, &timeout, &waitMask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            simlog::warn("poll: %s", std::strerror(errno));
            return;
        }
        // Control lines first: a test that changes the faults and then sends a
        // request expects the change to apply to that request.
        if (controlIndex >= 0 && fds[controlIndex].revents)
            readControlInput();
        if (lineIndex >= 0 && (fds[lineIndex].revents & POLLIN))
            receiveRequest();
    }
}

void Simulator::receiveRequest()
{
    // Stray bytes belong on an idle line; the master has started talking.
    dropStrayBytes();

    uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
    const int length = modbus_receive(receiver, request);
    if (length > 0) {
        serveRequest(request, length);
    } else if (length == 0) {
        simlog::trace("rx request for slave %u ignored", unsigned(request[0]));
        // libmodbus now expects the other slave's reply and would swallow our
        // master's next request as that reply. No other slave shares this
        // line, so a fresh context resets that expectation.
        if (modbus_t *fresh = newContext(masterFd)) {
            modbus_free(receiver);
            receiver = fresh;
        }
    } else {
        simlog::trace("rx unreadable request ignored: %s", modbus_strerror(errno));
        discardBrokenFrame();
    }
}

void Simulator::serveRequest(const uint8_t *request, int length)
{
    const std::string requestText = hexText(request, std::size_t(length));

    if (restarting) {
        simlog::trace("rx %s ignored: restarting", requestText.c_str());
        return;
    }

    // A real sensor sees only noise when the master's speed or framing differs
    // from its own, and stays silent.
    std::string actual;
    if (!lineSettingsMatch(actual)) {
        simlog::trace("rx %s ignored: line is %s, sensor is set to %s", requestText.c_str(), actual.c_str(),
                      lineText(device.lineSettings().baud, device.lineSettings().stopBits).c_str());
        return;
    }

    if (request[0] == MODBUS_BROADCAST_ADDRESS) {
        // Carried out, never answered; faults only apply to replies.
        simlog::trace("rx broadcast %s", requestText.c_str());
        if (refusal(request, length) != 0)
            return;
        modbus_reply(responder, request, length, &mapping);
        notifyWrites(request, collectReply());
        if (device.restartRequested())
            startRestart();
        return;
    }

    ++requestCount;
    int firstReg = 0;
    int registerCount = 0;
    if (length >= 6) {
        firstReg = request[2] << 8 | request[3];
        registerCount = request[1] == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : request[4] << 8 | request[5];
    }
    const FaultDraw draw = faults.draw(requestCount, firstReg, registerCount, random);
    const std::string faultNames = draw.names();
    simlog::trace("rx #%llu %s%s%s", static_cast<unsigned long long>(requestCount), requestText.c_str(),
                  faultNames.empty() ? "" : " faults: ", faultNames.c_str());

    if (draw.has(FaultKind::NoReply)) {
        simlog::trace("tx none (no-reply)");
        return;
    }

    const int exceptionCode = draw.has(FaultKind::Exception) ? draw.rule(FaultKind::Exception).exceptionCode
                                                             : refusal(request, length);
    const bool refuse = exceptionCode != 0;
    const int rc = refuse ? modbus_reply_exception(responder, request, unsigned(exceptionCode))
                          : modbus_reply(responder, request, length, &mapping);
    if (rc < 0)
        simlog::warn("libmodbus reply: %s", modbus_strerror(errno));
    const std::vector<uint8_t> reply = collectReply();
    if (!refuse)
        notifyWrites(request, reply);
    std::string logLine;
    if (replyLog && !refuse && request[1] == MODBUS_FC_READ_HOLDING_REGISTERS
        && reply.size() >= 5) {
        logLine = std::to_string(request[2] << 8 | request[3]);
        // Address, function, byte count, then the values high byte first; the CRC closes.
        for (std::size_t i = 3; i + 3 < reply.size(); i += 2)
            logLine += ' ' + std::to_string(reply[i] << 8 | reply[i + 1]);
    }
    // Answered at the old settings; the restart begins once the reply is out.
    schedule(shapeReply(reply, std::vector<uint8_t>(request, request + length), draw, device.address(),
                        random),
             reply, logLine);
    if (device.restartRequested())
        startRestart();
}

int Simulator::refusal(const uint8_t *request, int length) const
{
    if (length < 6)
        return 0;
    const int function = request[1];
    const int firstReg = request[2] << 8 | request[3];
    const int count = function == MODBUS_FC_WRITE_SINGLE_REGISTER ? 1 : request[4] << 8 | request[5];
    switch (function) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
        if (!Device::hasRegisters(firstReg, count)) {
            simlog::trace("refused: no registers %d..%d", firstReg, firstReg + count - 1);
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
        break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (!device.writeAllowed(firstReg, count)) {
            simlog::trace("refused: registers %d..%d are protected and the access is closed", firstReg,
                          firstReg + count - 1);
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        }
        break;
    default:
        break;
    }
    return 0;
}

void Simulator::startRestart()
{
    restarting = true;
    restartDone = Clock::now() + restartDuration;
    simlog::trace("restarting");
}

void Simulator::finishRestart()
{
    device.restart();
    // The contexts carry the slave address that requests are filtered by.
    modbus_t *freshReceiver = newContext(masterFd);
    modbus_t *freshResponder = newContext(replyFds[0]);
    if (freshReceiver && freshResponder) {
        modbus_free(receiver);
        modbus_free(responder);
        receiver = freshReceiver;
        responder = freshResponder;
    } else {
        simlog::warn("libmodbus after restart: %s", modbus_strerror(errno));
        if (freshReceiver)
            modbus_free(freshReceiver);
        if (freshResponder)
            modbus_free(freshResponder);
    }
    restarting = false;
    const LineSettings &line = device.lineSettings();
    simlog::trace("restarted: address %u, %s, mode %u", unsigned(device.address()),
                  lineText(line.baud, line.stopBits).c_str(), unsigned(line.modeIndex()));
}

bool Simulator::lineSettingsMatch(std::string &actual) const
{
    termios settings{};
    if (tcgetattr(slaveFd, &settings) != 0) {
        actual = std::string("unreadable (") + std::strerror(errno) + ")";
        return false;
    }
    const uint32_t baud = baudOf(cfgetospeed(&settings));
    const int stopBits = (settings.c_cflag & CSTOPB) ? 2 : 1;
    actual = lineText(baud, stopBits);
    return baud == device.lineSettings().baud && stopBits == device.lineSettings().stopBits;
}

std::vector<uint8_t> Simulator::collectReply()
{
    // libmodbus wrote the whole frame with one write() into the socket pair
    // before returning, so everything is there already.
    std::vector<uint8_t> reply;
    uint8_t buffer[MODBUS_RTU_MAX_ADU_LENGTH];
    ssize_t got;
    while ((got = read(replyFds[1], buffer, sizeof buffer)) > 0)
        reply.insert(reply.end(), buffer, buffer + got);
    return reply;
}

void Simulator::notifyWrites(const uint8_t *request, const std::vector<uint8_t> &reply)
{
    int count;
    switch (request[1]) {
    case MODBUS_FC_WRITE_SINGLE_REGISTER: count = 1; break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: count = request[4] << 8 | request[5]; break;
    default: return;
    }
    const int firstReg = request[2] << 8 | request[3];
    // libmodbus stores nothing when it answers with an exception; a broadcast
    // has no reply to tell, so its range is checked here instead.
    const bool broadcast = request[0] == MODBUS_BROADCAST_ADDRESS;
    const bool acknowledged = reply.size() >= 2 && !(reply[1] & 0x80);
    if ((acknowledged || broadcast) && count > 0 && firstReg + count <= RegisterImage::size)
        device.afterWrite(firstReg, count);
}

void Simulator::schedule(const std::vector<Transmission> &plan, const std::vector<uint8_t> &reply,
                         const std::string &replyLogLine)
{
    const Clock::time_point now = Clock::now();
    for (const Transmission &transmission : plan) {
        // Logged only when the reply goes out whole and as it was built: a spoiled CRC or
        // address, or a reply split in two, is no intact reply.
        const bool logged = transmission.partOfReply && !replyLogLine.empty()
                && transmission.bytes == reply;
        outgoing.push_back({now + std::chrono::milliseconds(transmission.delayMs), transmission,
                            logged ? replyLogLine : std::string()});
    }
    std::stable_sort(outgoing.begin(), outgoing.end(),
                     [](const Outgoing &a, const Outgoing &b) { return a.due < b.due; });
    sendDueTransmissions(now);
    for (const Transmission &transmission : plan) {
        if (transmission.delayMs > 0)
            simlog::trace("tx %s due in %d ms", transmission.label.c_str(), transmission.delayMs);
    }
}

bool Simulator::replyInProgress() const
{
    return std::any_of(outgoing.begin(), outgoing.end(),
                       [](const Outgoing &o) { return o.transmission.partOfReply; });
}

void Simulator::dropStrayBytes()
{
    const auto stray = [](const Outgoing &o) { return !o.transmission.partOfReply; };
    if (std::any_of(outgoing.begin(), outgoing.end(), stray)) {
        simlog::trace("tx stray bytes dropped: a request came first");
        outgoing.erase(std::remove_if(outgoing.begin(), outgoing.end(), stray), outgoing.end());
    }
}

bool Simulator::requestWaiting() const
{
    pollfd line{masterFd, POLLIN, 0};
    return poll(&line, 1, 0) > 0 && (line.revents & POLLIN);
}

void Simulator::sendDueTransmissions(Clock::time_point now)
{
    while (!outgoing.empty() && outgoing.front().due <= now) {
        // A late wake-up (a busy machine) may find the master's next request already waiting:
        // stray bytes sent now would land in its reply, which is a collision and not the stray
        // frame on an idle line that the rule asks for.
        if (!outgoing.front().transmission.partOfReply && requestWaiting()) {
            dropStrayBytes();
            continue;
        }
        const Outgoing due = outgoing.front();
        outgoing.pop_front();
        const Transmission &transmission = due.transmission;
        if (!writeToLine(transmission.bytes))
            continue;
        simlog::trace("tx %s: %s", transmission.label.c_str(), hexText(transmission.bytes).c_str());
        if (replyLog && !due.replyLogLine.empty()) {
            std::fprintf(replyLog, "%s\n", due.replyLogLine.c_str());
            std::fflush(replyLog);
        }
    }
}

bool Simulator::writeToLine(const std::vector<uint8_t> &bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(masterFd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd room{masterFd, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && poll(&room, 1, writeStallMs) > 0)
            continue;
        simlog::warn("tx dropped after %zu of %zu bytes: %s", written, bytes.size(),
                     n < 0 ? std::strerror(errno) : "line full");
        return false;
    }
    return true;
}

void Simulator::discardBrokenFrame()
{
    uint8_t buffer[256];
    pollfd input{masterFd, POLLIN, 0};
    while (poll(&input, 1, resyncQuietMs) > 0) {
        const ssize_t n = read(masterFd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        simlog::trace("rx discarded %s", hexText(buffer, std::size_t(n)).c_str());
    }
}

void Simulator::readControlInput()
{
    char buffer[512];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // End of input (or no stdin at all) only ends control, not the sensor.
        controlInputOpen = false;
        return;
    }
    controlBuffer.append(buffer, std::size_t(n));
    std::size_t newline;
    while ((newline = controlBuffer.find('\n')) != std::string::npos) {
        handleControlLine(controlBuffer.substr(0, newline));
        controlBuffer.erase(0, newline + 1);
    }
}

void Simulator::handleControlLine(const std::string &line)
{
    const std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#')
        return;
    const std::size_t end = line.find_last_not_of(" \t\r");
    const std::string text = line.substr(begin, end - begin + 1);
    const std::size_t space = text.find_first_of(" \t");
    const std::string command = text.substr(0, space);
    const std::size_t argumentStart = space == std::string::npos ? space : text.find_first_not_of(" \t", space);
    const std::string argument = argumentStart == std::string::npos ? std::string() : text.substr(argumentStart);

    if (command == "fault" && !argument.empty()) {
        std::string error;
        const std::optional<FaultRule> rule = parseFaultRule(argument, requestCount, error);
        if (!rule) {
            simlog::warn("control: %s", error.c_str());
            return;
        }
        faults.add(*rule);
        simlog::trace("control: fault %s added", argument.c_str());
    } else if (command == "clear" && argument.empty()) {
        faults.clear();
        simlog::trace("control: faults cleared");
    } else if (command == "state" && !argument.empty()) {
        uint64_t state;
        if (!parseUnsigned(argument, 0xFFFF, state)) {
            simlog::warn("control: bad state word '%s'", argument.c_str());
            return;
        }
        device.setStateWord(uint16_t(state));
        simlog::trace("control: state word 0x%04x from the next measurement", unsigned(state));
    } else {
        simlog::warn("control: unknown command '%s' (fault RULE, clear, state VALUE)", text.c_str());
    }
}
