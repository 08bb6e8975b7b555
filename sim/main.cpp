// tavo-sim: a stand-in for the TAVO sensor on a pseudo-terminal, so that the
// application's Modbus link can be run and tested without the hardware.

#include "sim/device.h"
#include "sim/faults.h"
#include "sim/log.h"
#include "sim/numbers.h"
#include "sim/simulator.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <getopt.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// printUsage prints this first, then the option lines built from optionTable, then usageTail.
const char usageHead[] =
        "Usage: tavo-sim [OPTION]...\n"
        "Simulated TAVO sensor: a Modbus RTU slave on a pseudo-terminal. Prints the\n"
        "slave device path (/dev/pts/N) as one line on stdout, then serves requests\n"
        "until SIGTERM or SIGINT, or until the process that started it ends.\n"
        "\n";

// The fault defaults listed here (250, 3500, 250, 3000, code 2, 15 registers) are the values
// parseFaultRule and FaultRule set, and the two must be kept in step.
const char usageTail[] =
        "Numbers are decimal, or hexadecimal with 0x.\n"
        "\n"
        "The sensor answers only while the port's baud rate and stop bits match its\n"
        "own, and the requests it hears are counted from 1.\n"
        "\n"
        "Registers: the sensor has 0..148 and 192..201; a read of any other register\n"
        "gets exception 2 (illegal data address). The command register 33 and the\n"
        "settings 34..46 take writes only while 0x5A3C stands in register 32, the\n"
        "access key; otherwise exception 2. Command 1 stores the settings 34..46, of\n"
        "which address, baud rate and mode apply from the next start. Command 255\n"
        "restarts the sensor: it hears nothing for 2 s, then answers at its stored\n"
        "address, baud rate and stop bits, with the access closed.\n"
        "\n"
        "Diagnostics: register 0 holds 42. The calibration block 96..146, with the\n"
        "air model in 124..135 and the calibration date in 144..145, takes writes\n"
        "only with the access open; command 2 keeps it across restarts. Command 165\n"
        "starts an air scan: register 94 reads 0 until it ends, then 1 with the\n"
        "results in 66..73 and 82..83, or -1 if it fails. A clean resonator lies\n"
        "within the air model's limits, a dirty one is 23 Hz low, its quality factor\n"
        "18 % high and its admittance 0.9 uS.\n"
        "\n"
        "Viscosity mapping: registers 192..201 hold k, alpha, A, B and C as floats,\n"
        "high word first, initially 1, 1 and NaN. They take writes only with the\n"
        "access open; command 1 takes them over, a restart without it restores the\n"
        "mapping in use. From firmware 2024-10-08 register 27 reports k * nu^alpha\n"
        "in 0.1 cSt.\n"
        "\n"
        "Fault RULE: KIND[:PARAM[,PARAM...]]\n"
        "  KIND     no-reply | bad-crc | wrong-address | exception | split | late | stray\n"
        "           | echo | trailing | unsolicited | noise\n"
        "  n=N      hit only the Nth request (on stdin: the Nth from now, n=1 the next)\n"
        "  p=P      hit each request with probability P, 0..1\n"
        "  reg=R    hit only the next request that reads or writes register R\n"
        "           without n=, p= or reg= the rule hits every request\n"
        "  ms=MS    split: pause between the two parts (250); late: delay of the\n"
        "           reply (3500); stray, unsolicited: time after the reply (250);\n"
        "           noise: how long it lasts (3000)\n"
        "  code=C   exception: exception code (2, illegal data address)\n"
        "  hex=XX.. stray: bytes to send (default: a copy of the reply);\n"
        "           trailing: bytes behind the reply (default: 00 00)\n"
        "  regs=N   unsolicited: registers in the read reply sent (15)\n"
        "Echo sends the request back before the reply. Noise is random bytes 20 ms\n"
        "apart behind the reply.\n"
        "A request hit by no-reply or exception is not carried out. The sensor\n"
        "handles one request at a time: while a late or split reply is going out,\n"
        "the next request waits. Stray bytes are dropped if a request comes first.\n"
        "\n"
        "Control lines on stdin (end of input is ignored):\n"
        "  fault RULE   add a fault rule\n"
        "  clear        remove all fault rules\n"
        "  state N      state word from the next measurement\n";

// Set only by the signal handler, hence volatile sig_atomic_t; main hands this flag to
// simulator.run.
volatile std::sig_atomic_t stopRequested = 0;

// Does nothing but set the flag, leaving every other step to the code that reads it.
void requestStop(int)
{
    stopRequested = 1;
}

// Accepts YYYY-MM-DD, optionally followed by T or a space and HH:MM:SS, and nothing else, read as
// local time. %n records how far the date reached, so "2024-11-15x" fails the end check and
// "2024-11-15T10:00" fails the three-field time scan.
bool parseDate(const char *text, std::time_t &result)
{
    int year, month, day, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    const int dateFields = std::sscanf(text, "%4d-%2d-%2d%n", &year, &month, &day, &consumed);
    if (dateFields != 3)
        return false;
    if (text[consumed] == 'T' || text[consumed] == ' ') {
        int timeConsumed = 0;
        if (std::sscanf(text + consumed + 1, "%2d:%2d:%2d%n", &hour, &minute, &second, &timeConsumed) != 3)
            return false;
        consumed += 1 + timeConsumed;
    }
    if (text[consumed] != '\0')
        return false;
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date.
    date.tm_isdst = -1;
    // The range check below keeps results that fit in 32 bits unsigned, so a date before the
    // epoch, or the -1 mktime returns on failure, is refused.
    result = std::mktime(&date);
    // mktime normalises 2024-02-30 into March; a changed field means a bad date.
    return result >= 0 && result <= std::time_t(UINT32_MAX) && date.tm_mday == day
            && date.tm_mon == month - 1 && date.tm_hour == hour && date.tm_min == minute;
}

// Parses text with parseUnsigned up to max, then checks min. A refusal names the option and its
// range: --address 0 reports that '0' is not a number from 1 to 247.
bool optionNumber(const char *name, const char *text, uint64_t min, uint64_t max, uint64_t &value)
{
    if (parseUnsigned(text, max, value) && value >= min)
        return true;
    std::fprintf(stderr, "tavo-sim: --%s: '%s' is not a number from %llu to %llu\n", name, text,
                 static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
    return false;
}

// What the options set, before the simulator starts.
struct Settings
{
    // Starts from DeviceConfig's defaults; each option handler overwrites single fields.
    DeviceConfig config;
    // Rules from --fault, in command-line order. When several rules of one kind hit a request,
    // this order decides which one wins, since FaultDraw keeps the first.
    FaultPlan faults;
    // main sets this to a random value before the options are read, so --seed only overrides it.
    uint64_t seed = 0;
    // Empty means no link is made.
    std::string linkPath;
    // Empty means no reply log.
    std::string replyLogPath;
};

// One command-line option: its name, its argument's placeholder (none for a switch), its help
// lines, and what it does with its argument. A handler that refuses the argument says why on
// stderr and returns false.
struct OptionEntry
{
    // Long option name, without the leading dashes.
    const char *name;
    // Placeholder shown in the help. Null makes the option a switch, which getopt_long then
    // accepts without an argument.
    const char *argument;
    // Each newline starts a continuation line in printUsage.
    const char *help;
    // Null only for help, which parseOptions takes as the request to print usage.
    std::function<bool(const char *argument, Settings &settings)> handle;
};

// A number option's handler: the value from min to max, stored by store.
template <typename Store>
std::function<bool(const char *, Settings &)> numberOption(const char *name, uint64_t min, uint64_t max,
                                                           Store store)
{
    // Captures name, min, max and store by value, so the handler still works after numberOption
    // has returned.
    return [=](const char *text, Settings &settings) {
        uint64_t number;
        if (!optionNumber(name, text, min, max, number))
            return false;
        store(settings, number);
        return true;
    };
}

// A choice among words, each with what it sets.
template <typename Value>
struct Choice
{
    const char *word;
    Value value;
};

// Like numberOption, but for a fixed set of words: the text must equal one word exactly, case
// included. allowed is the wording shown in the refusal.
template <typename Value, typename Store>
std::function<bool(const char *, Settings &)> choiceOption(const char *name, std::vector<Choice<Value>> choices,
                                                           const char *allowed, Store store)
{
    return [=](const char *text, Settings &settings) {
        for (const Choice<Value> &choice : choices) {
            if (std::strcmp(text, choice.word) == 0) {
                store(settings, choice.value);
                return true;
            }
        }
        std::fprintf(stderr, "tavo-sim: --%s: '%s' is not %s\n", name, text, allowed);
        return false;
    };
}

const std::vector<OptionEntry> &optionTable()
{
    // Built once, on the first call. An entry's index is its getopt_long return value minus 256,
    // and the table's order is the order of the help text.
    static const std::vector<OptionEntry> table = {
        {"address", "N", "slave address, 1..247 (default 1)",
         numberOption("address", 1, 247, [](Settings &s, uint64_t n) { s.config.address = uint8_t(n); })},
        {"serial", "N", "serial number, 32 bits (default 0x0012ABCD)",
         numberOption("serial", 0, UINT32_MAX, [](Settings &s, uint64_t n) { s.config.serialNumber = uint32_t(n); })},
        {"hw-revision", "N", "hardware revision (default 3)",
         numberOption("hw-revision", 0, 0xFFFF,
                      [](Settings &s, uint64_t n) { s.config.hardwareRevision = uint16_t(n); })},
        {"firmware-date", "DATE",
         "YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, local time\n"
         "(default 2024-11-15); the register map changes at\n"
         "2023-03-20, 2024-02-21 and 2024-10-08",
         [](const char *text, Settings &s) {
             if (parseDate(text, s.config.firmwareDate))
                 return true;
             std::fprintf(stderr, "tavo-sim: --firmware-date: '%s' is not YYYY-MM-DD[THH:MM:SS]\n", text);
             return false;
         }},
        {"baud", "N", "1200 .. 115200 (default 19200)",
         [](const char *text, Settings &s) {
             uint64_t number;
             // A wide numeric range first, then supportedBaudRate decides which rates are
             // accepted, with a message of its own for a refusal.
             if (!optionNumber("baud", text, 1, UINT32_MAX, number))
                 return false;
             if (!supportedBaudRate(number)) {
                 std::fprintf(stderr, "tavo-sim: --baud: %s is not a standard rate from 1200 to 115200\n", text);
                 return false;
             }
             s.config.line.baud = uint32_t(number);
             return true;
         }},
        {"stop-bits", "N", "1 or 2 (default 1)",
         numberOption("stop-bits", 1, 2, [](Settings &s, uint64_t n) { s.config.line.stopBits = int(n); })},
        {"parity", "P",
         "none, even or odd (default none); only stored in the\n"
         "mode register, a pty carries no parity",
         choiceOption<Parity>("parity", {{"none", Parity::None}, {"even", Parity::Even}, {"odd", Parity::Odd}},
                              "none, even or odd", [](Settings &s, Parity p) { s.config.line.parity = p; })},
        {"state", "N",
         "state word (default 0); bit 0 (no resonance) also\n"
         "blanks viscosity and density, bit 6 the temperature",
         numberOption("state", 0, 0xFFFF, [](Settings &s, uint64_t n) { s.config.stateWord = uint16_t(n); })},
        {"cooldown-seconds", "N",
         "time constant of the cool-down from 80 to 20 degC,\n"
         "1 .. 86400 s (default 600)",
         numberOption("cooldown-seconds", 1, 86400,
                      [](Settings &s, uint64_t n) { s.config.coolingTimeConstant = double(n); })},
        {"fast-cooldown", nullptr,
         "the same as --cooldown-seconds 30: the liquid passes\n"
         "40 degC after 33 s and 30 degC after 54 s",
         [](const char *, Settings &s) {
             // The value --cooldown-seconds 30 would store; whichever of the two options comes
             // later on the command line wins.
             s.config.coolingTimeConstant = 30.0;
             return true;
         }},
        {"air-scan-ms", "N", "duration of an air scan in ms (default 60000)",
         numberOption("air-scan-ms", 0, 3600000, [](Settings &s, uint64_t n) {
             // 0 is allowed, up to one hour.
             s.config.diagnostics.airScanDuration = std::chrono::milliseconds(n);
         })},
        {"air-scan", "RESULT", "clean, dirty or fail (default clean)",
         choiceOption<AirScanOutcome>(
             "air-scan",
             {{"clean", AirScanOutcome::Clean}, {"dirty", AirScanOutcome::Dirty}, {"fail", AirScanOutcome::Failed}},
             "clean, dirty or fail", [](Settings &s, AirScanOutcome o) { s.config.diagnostics.airScanOutcome = o; })},
        {"fault", "RULE", "add a fault rule; repeatable",
         [](const char *text, Settings &s) {
             std::string error;
             // requestsSoFar is 0, so on the command line n=N counts from the first request.
             const std::optional<FaultRule> rule = parseFaultRule(text, 0, error);
             if (!rule) {
                 std::fprintf(stderr, "tavo-sim: --fault: %s\n", error.c_str());
                 return false;
             }
             s.faults.add(*rule);
             return true;
         }},
        {"seed", "N", "seed for the p= faults (default: random)",
         numberOption("seed", 0, UINT64_MAX, [](Settings &s, uint64_t n) { s.seed = n; })},
        {"link", "PATH", "also make PATH a symbolic link to the device",
         [](const char *text, Settings &s) {
             // Only stored here; main makes the link once the device path is known.
             s.linkPath = text;
             return true;
         }},
        {"reply-log", "FILE",
         "append one line per read reply that went out intact\n"
         "(not spoilt by bad-crc, wrong-address or split): the\n"
         "first register and the values, decimal",
         [](const char *text, Settings &s) {
             // Only stored here; main opens the file after the device and the link are set up.
             s.replyLogPath = text;
             return true;
         }},
        {"verbose", nullptr, "one line per request and reply on stderr",
         [](const char *, Settings &) {
             // Takes effect at once, so the traces main writes later are printed.
             simlog::setVerbose(true);
             return true;
         }},
        // Handled before the table's handlers: it ends the run.
        {"help", nullptr, "show this text", nullptr},
    };
    return table;
}

// Each entry's help is split at newlines. The first line is printed beside "--name ARG", padded to
// 22 columns, and the rest under an empty column, so --firmware-date takes three lines.
void printUsage()
{
    std::fputs(usageHead, stdout);
    for (const OptionEntry &entry : optionTable()) {
        std::string left = std::string("--") + entry.name;
        if (entry.argument)
            left += std::string(" ") + entry.argument;
        const char *line = entry.help;
        bool first = true;
        while (*line) {
            const char *end = std::strchr(line, '\n');
            const std::size_t length = end ? std::size_t(end - line) : std::strlen(line);
            std::printf("  %-22s%.*s\n", first ? left.c_str() : "", int(length), line);
            first = false;
            // Steps past the newline as well, except after the last line, where length already
            // reaches the terminating zero.
            line += length + (end ? 1 : 0);
        }
    }
    std::fputs(usageTail, stdout);
}

// Applies the command line to settings; an exit code when the run ends here (help shown, or an
// option refused).
std::optional<int> parseOptions(int argc, char *argv[], Settings &settings)
{
    // Each long option returns 256 plus its table index, above any character value, so the
    // returned number leads straight back to the entry.
    const std::vector<OptionEntry> &table = optionTable();
    std::vector<option> longOptions;
    for (std::size_t i = 0; i < table.size(); ++i)
        longOptions.push_back({table[i].name, table[i].argument ? required_argument : no_argument, nullptr,
                               int(256 + i)});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    int opt;
    // With an empty short-option string only long options exist. Options are applied in
    // command-line order, so a later one overrides an earlier one that sets the same thing.
    while ((opt = getopt_long(argc, argv, "", longOptions.data(), nullptr)) != -1) {
        const std::size_t index = std::size_t(opt - 256);
        // Any other value, such as '?' for an unknown option or a missing argument, ends the run
        // with exit code 2; getopt_long has already printed its own message.
        if (opt < 256 || index >= table.size()) {
            std::fputs("Try 'tavo-sim --help'.\n", stderr);
            return 2;
        }
        // The help entry: options before it have been applied but no longer matter, and those
        // after it are never checked.
        if (!table[index].handle) {
            printUsage();
            return 0;
        }
        if (!table[index].handle(optarg, settings))
            return 2;
    }
    // getopt_long moves non-options to the end, so anything left from optind on is an extra word,
    // and the run ends with exit code 2.
    if (optind < argc) {
        std::fprintf(stderr, "tavo-sim: unexpected argument '%s'\nTry 'tavo-sim --help'.\n", argv[optind]);
        return 2;
    }
    return std::nullopt;
}

// lstat looks at the link itself, not at what it points to. An old link, even a dangling one, is
// replaced, while a regular file or directory of that name is left in place and refused.
bool makeLink(const std::string &linkPath, const std::string &target)
{
    struct stat existing;
    if (lstat(linkPath.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            std::fprintf(stderr, "tavo-sim: --link: %s exists and is not a symbolic link\n", linkPath.c_str());
            return false;
        }
        unlink(linkPath.c_str());
    }
    if (symlink(target.c_str(), linkPath.c_str()) != 0) {
        std::fprintf(stderr, "tavo-sim: --link: %s: %s\n", linkPath.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Removes the link only if it still points at our device: another simulator
// may have taken the name over meanwhile.
void removeLink(const std::string &linkPath, const std::string &target)
{
    // Two bytes larger than target because readlink truncates without warning. A longer link
    // target then reads as at least target.size() + 1 bytes and cannot match by being cut short.
    std::vector<char> buffer(target.size() + 2);
    const ssize_t length = readlink(linkPath.c_str(), buffer.data(), buffer.size());
    if (length >= 0 && std::string(buffer.data(), std::size_t(length)) == target)
        unlink(linkPath.c_str());
}

// A closed stdin, stdout or stderr would let the pty take its number, and the
// simulator would then read requests as control lines or log onto the line.
void occupyStandardDescriptors()
{
    // Checked from 0 upward, so each open of /dev/null takes exactly the descriptor being checked,
    // the lower ones being open by then.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1)
            open("/dev/null", O_RDWR); // takes the lowest free number, which is fd
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // The parent at start, recorded before anything else so the check after prctl can tell whether
    // it has already gone.
    const pid_t starter = getppid();
    occupyStandardDescriptors();

    Settings settings;
    // Default firmware date, set before the options so that --firmware-date can replace it.
    parseDate("2024-11-15", settings.config.firmwareDate);
    // random_device yields an unsigned int, while --seed accepts the full 64 bits.
    settings.seed = std::random_device{}();
    // A value means the run ends here: 0 after help, 2 after a refused option.
    if (const std::optional<int> exitCode = parseOptions(argc, argv, settings))
        return *exitCode;
    DeviceConfig &config = settings.config;
    FaultPlan &faults = settings.faults;
    const uint64_t seed = settings.seed;
    const std::string &linkPath = settings.linkPath;
    const std::string &replyLogPath = settings.replyLogPath;

    // The stop signals are blocked except while the simulator waits in
    // ppoll(), so one arriving between the check of the flag and the wait
    // cannot be missed. No SA_RESTART: the wait must end at once.
    struct sigaction stopAction{};
    stopAction.sa_handler = requestStop;
    sigemptyset(&stopAction.sa_mask);
    sigaction(SIGTERM, &stopAction, nullptr);
    sigaction(SIGINT, &stopAction, nullptr);
    // A write to a pipe whose reader has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // waitMask receives the mask in force before blocking. Removing the two stop signals from it
    // gives the mask for ppoll, under which they can arrive.
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);

    // Ends with whoever started it: a test killed on its time-out would otherwise leave the
    // simulator serving an orphaned pseudo-terminal until the machine restarts.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the starter ended before prctl took effect, the process already has another parent and no
    // signal would come, so the run ends at once.
    if (getppid() != starter)
        return 0;

    Device device(config);
    Simulator simulator(device, faults, seed);
    std::string error;
    // open creates the pseudo-terminal; a failure ends the run with exit code 1 before anything
    // appears on stdout.
    if (!simulator.open(error)) {
        std::fprintf(stderr, "tavo-sim: %s\n", error.c_str());
        return 1;
    }
    // The link comes after open because its target is the device path.
    if (!linkPath.empty() && !makeLink(linkPath, simulator.devicePath()))
        return 1;
    std::FILE *replyLog = nullptr;
    if (!replyLogPath.empty()) {
        // Appended to, so that a simulator started again on the same file continues it.
        replyLog = std::fopen(replyLogPath.c_str(), "ae");
        if (!replyLog) {
            std::fprintf(stderr, "tavo-sim: --reply-log: %s: %s\n", replyLogPath.c_str(), std::strerror(errno));
            return 1;
        }
        simulator.setReplyLog(replyLog);
    }

    // Printed only after open, link and reply log have succeeded, so a test that reads the path
    // can use it at once. The flush matters because stdout to a pipe is fully buffered and the
    // process keeps running.
    std::printf("%s\n", simulator.devicePath().c_str());
    std::fflush(stdout);
    simlog::trace("address %u, %u baud, %d stop bit(s), mode %u, firmware generation %d, seed %llu",
                  unsigned(config.address), unsigned(config.line.baud), config.line.stopBits,
                  unsigned(config.line.modeIndex()), int(device.firmwareGeneration()),
                  static_cast<unsigned long long>(seed));

    // Serves until it returns. SIGTERM, SIGINT and the starter's end (through PR_SET_PDEATHSIG,
    // which sends SIGTERM) all set stopRequested.
    simulator.run(stopRequested, waitMask);

    if (!linkPath.empty())
        removeLink(linkPath, simulator.devicePath());
    if (replyLog)
        std::fclose(replyLog);
    simlog::trace("stopped");
    return 0;
}
