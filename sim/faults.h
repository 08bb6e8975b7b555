#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Line faults the simulator can inflict on its replies, so the master's
// error handling can be driven on demand.
enum class FaultKind {
    NoReply,      // the request is lost: not carried out, not answered
    BadCrc,       // the reply's CRC is corrupted
    WrongAddress, // the reply carries another slave address, with a correct CRC
    Exception,    // the request is refused with a Modbus exception reply
    Split,        // the reply is sent in two parts with a pause between them
    Late,         // the reply is held back beyond the master's time-out
    Stray,        // extra bytes follow the reply once the master is idle
    Echo,         // the request comes back in front of the reply, as from an echoing adapter
    Trailing,     // extra bytes right behind the reply, before the line falls quiet
    Unsolicited,  // a valid read reply from this slave that nobody asked for, once idle
    Noise,        // random bytes with short gaps behind the reply, for a while
};
constexpr std::size_t faultKindCount = 11;

const char *faultKindName(FaultKind kind);

struct FaultRule
{
    enum class Trigger { Always, Probability, NthRequest, Register };

    FaultKind kind = FaultKind::NoReply;
    Trigger trigger = Trigger::Always;
    double probability = 1.0;
    uint64_t requestNumber = 0; // for NthRequest: the request count it hits
    int reg = -1;               // for Register: the first request touching it

    int delayMs = 0;                  // split: pause; late: delay; stray, unsolicited: idle
                                      // time before; noise: how long it lasts
    int exceptionCode = 2;            // exception: illegal data address unless given
    std::vector<uint8_t> strayBytes;  // stray, trailing: empty means a copy of the reply
                                      // (stray) or two zero bytes (trailing)
    int registers = 15;               // unsolicited: registers in the frame
};

// Parses "KIND[:PARAM[,PARAM...]]" with PARAM one of n=N (the Nth request
// after requestsSoFar, 1-based), p=P (probability 0..1), reg=R (the next
// request that reads or writes register R), ms=DELAY, code=EXCEPTION,
// hex=BYTES, regs=COUNT. Without n, p or reg the rule hits every request.
std::optional<FaultRule> parseFaultRule(const std::string &text, uint64_t requestsSoFar,
                                        std::string &error);

// The faults that hit one request, at most one rule per kind.
class FaultDraw
{
public:
    bool has(FaultKind kind) const { return hits[std::size_t(kind)].has_value(); }
    const FaultRule &rule(FaultKind kind) const { return *hits[std::size_t(kind)]; }
    void add(const FaultRule &rule);
    std::string names() const;

private:
    std::array<std::optional<FaultRule>, faultKindCount> hits;
};

class FaultPlan
{
public:
    void add(const FaultRule &rule) { rules.push_back(rule); }
    void clear() { rules.clear(); }

    // Decides which rules hit request number requestNumber (1-based), which
    // touches registers firstReg .. firstReg + count - 1. Rules for one
    // request number or register are spent once they hit. Every probability
    // rule draws once per request, so a given seed repeats the same sequence.
    FaultDraw draw(uint64_t requestNumber, int firstReg, int count, std::mt19937_64 &random);

private:
    std::vector<FaultRule> rules;
};

// Bytes to put on the line, delayMs after the reply would normally go out.
struct Transmission
{
    int delayMs = 0;
    std::vector<uint8_t> bytes;
    bool partOfReply = true; // false for stray bytes, which the master did not ask for
    std::string label;
};

// Applies the byte and timing faults of draw to a complete reply frame (with
// CRC) that answers request. No-reply and exception are decided earlier,
// when the reply is built. random supplies the noise.
std::vector<Transmission> shapeReply(std::vector<uint8_t> reply, const std::vector<uint8_t> &request,
                                     const FaultDraw &draw, uint8_t deviceAddress,
                                     std::mt19937_64 &random);

uint16_t crc16(const uint8_t *data, std::size_t length);
