/*
 * Turns fault rules written as text into FaultRule values, decides for each request which rules
 * hit, and reshapes a finished reply frame into timed transmissions that carry those faults.
 * parseFaultRule builds a rule for a FaultPlan. For each request, FaultPlan::draw fires the
 * matching rules into a FaultDraw, which keeps at most one rule per kind, and then drops the rules
 * that are spent. shapeReply rewrites and schedules the reply from that draw, using crc16 wherever
 * it rebuilds a frame.
 */
#include "sim/faults.h"

#include "sim/numbers.h"

#include <cstdlib>
#include <sstream>

namespace {

// Indexed by FaultKind: parseFaultRule turns a matching index into a kind with FaultKind(i), and
// faultKindName indexes by the enum's value. The names must therefore follow the enum's order, and
// their count must equal faultKindCount.
constexpr const char *kindNames[faultKindCount] = {
    "no-reply", "bad-crc", "wrong-address", "exception", "split", "late", "stray",
    "echo", "trailing", "unsolicited", "noise",
};

// The master ends a reply after 100 ms of silence and gives up after 3000 ms
// without a first byte; each default sits clearly beyond its limit.
constexpr int defaultSplitPauseMs = 250;
constexpr int defaultLateDelayMs = 3500;
// Stray bytes come 250 ms after a reply: after the master has closed the
// reply (100 ms), before its next poll (every 500 ms).
constexpr int defaultStrayIdleMs = 250;
// Noise lasts 3 s unless told: longer than the master's time-out.
constexpr int defaultNoiseMs = 3000;
// Noise comes in bursts of a few bytes 20 ms apart, never the 100 ms pause
// that would end a reply.
constexpr int noiseBurstGapMs = 20;
// With the 20 ms gap, a default 3000 ms noise rule sends 150 bursts, 600 bytes in all.
constexpr int noiseBurstBytes = 4;

// Reads an even, non-empty run of hex digits two at a time, each pair parsed as a 0x number no
// larger than 0xFF, so "0aff" gives 0x0A 0xFF. Bytes already in the vector are replaced, and an
// odd length such as "abc" is refused before anything is parsed.
bool parseHexBytes(const std::string &text, std::vector<uint8_t> &bytes)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        uint64_t byte;
        if (!parseUnsigned("0x" + text.substr(i, 2), 0xFF, byte))
            return false;
        bytes.push_back(uint8_t(byte));
    }
    return true;
}

// Appends the CRC low byte first, the byte order of Modbus RTU, so frame must hold everything
// except the CRC when this is called.
void appendCrc(std::vector<uint8_t> &frame)
{
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc & 0xFF));
    frame.push_back(uint8_t(crc >> 8));
}

} // namespace

// kind must be one of the faultKindCount kinds; the name returned is the word parseFaultRule
// accepts for it.
const char *faultKindName(FaultKind kind)
{
    return kindNames[std::size_t(kind)];
}

std::optional<FaultRule> parseFaultRule(const std::string &text, uint64_t requestsSoFar,
                                        std::string &error)
{
    // Without a colon, npos makes substr take the whole text as the kind, and no parameters
    // follow.
    const std::size_t colon = text.find(':');
    const std::string kindText = text.substr(0, colon);
    FaultRule rule;
    bool known = false;
    for (std::size_t i = 0; i < faultKindCount; ++i) {
        if (kindText == kindNames[i]) {
            rule.kind = FaultKind(i);
            known = true;
        }
    }
    if (!known) {
        error = "unknown fault kind '" + kindText + "'";
        return std::nullopt;
    }
    // Defaults go in before the parameters are read, so a later ms= overrides them.
    switch (rule.kind) {
    case FaultKind::Split: rule.delayMs = defaultSplitPauseMs; break;
    case FaultKind::Late: rule.delayMs = defaultLateDelayMs; break;
    case FaultKind::Stray:
    case FaultKind::Unsolicited: rule.delayMs = defaultStrayIdleMs; break;
    case FaultKind::Noise: rule.delayMs = defaultNoiseMs; break;
    default: break;
    }

    std::istringstream params(colon == std::string::npos ? std::string() : text.substr(colon + 1));
    std::string param;
    // Each comma-separated item must be key=value with a key this kind allows. An empty item, as
    // in "split:,ms=10", has an empty key and is refused.
    while (std::getline(params, param, ',')) {
        const std::size_t equals = param.find('=');
        const std::string key = param.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : param.substr(equals + 1);
        uint64_t number = 0;
        bool ok = false;
        if (key == "n") {
            // Only one of n, p and reg is accepted, since each requires the trigger to be still
            // Always. n=1 after 10 requests gives requestNumber 11, the next request; N runs from
            // 1 to 2^30.
            ok = rule.trigger == FaultRule::Trigger::Always && parseUnsigned(value, 1u << 30, number)
                    && number >= 1;
            rule.trigger = FaultRule::Trigger::NthRequest;
            rule.requestNumber = requestsSoFar + number;
        } else if (key == "p") {
            char *end = nullptr;
            const double p = std::strtod(value.c_str(), &end);
            // The whole value must be a number: "0.5" passes, while "0.5x" stops strtod short of
            // the end and is refused. Anything outside 0..1 is refused as well, NaN included.
            ok = rule.trigger == FaultRule::Trigger::Always && !value.empty() && *end == '\0'
                    && p >= 0.0 && p <= 1.0;
            rule.trigger = FaultRule::Trigger::Probability;
            rule.probability = p;
        } else if (key == "reg") {
            ok = rule.trigger == FaultRule::Trigger::Always && parseUnsigned(value, 0xFFFF, number);
            rule.trigger = FaultRule::Trigger::Register;
            rule.reg = int(number);
        } else if (key == "ms") {
            // ms is accepted only for the kinds that read delayMs, up to 600000 ms.
            ok = (rule.kind == FaultKind::Split || rule.kind == FaultKind::Late
                  || rule.kind == FaultKind::Stray || rule.kind == FaultKind::Unsolicited
                  || rule.kind == FaultKind::Noise)
                    && parseUnsigned(value, 600000, number);
            rule.delayMs = int(number);
        } else if (key == "code") {
            ok = rule.kind == FaultKind::Exception && parseUnsigned(value, 0xFF, number) && number >= 1;
            rule.exceptionCode = int(number);
        } else if (key == "hex") {
            // A second hex= replaces the first, because parseHexBytes clears the bytes.
            ok = (rule.kind == FaultKind::Stray || rule.kind == FaultKind::Trailing)
                    && parseHexBytes(value, rule.strayBytes);
        } else if (key == "regs") {
            // At most 125 registers, so the byte count 2 * registers in the unsolicited frame fits
            // in one byte (250).
            ok = rule.kind == FaultKind::Unsolicited && parseUnsigned(value, 125, number) && number >= 1;
            rule.registers = int(number);
        }
        if (!ok) {
            error = "bad parameter '" + param + "' for fault " + kindText;
            return std::nullopt;
        }
    }
    return rule;
}

// The first rule of a kind to hit wins, and later hits of that kind are dropped. With two split
// rules hitting, the one added first sets the pause.
void FaultDraw::add(const FaultRule &rule)
{
    auto &hit = hits[std::size_t(rule.kind)];
    if (!hit)
        hit = rule;
}

// Names are separated by spaces and listed in enum order; the text is empty when nothing hit.
std::string FaultDraw::names() const
{
    std::string text;
    for (std::size_t i = 0; i < faultKindCount; ++i) {
        if (hits[i]) {
            if (!text.empty())
                text += ' ';
            text += kindNames[i];
        }
    }
    return text;
}

FaultDraw FaultPlan::draw(uint64_t requestNumber, int firstReg, int count, std::mt19937_64 &random)
{
    FaultDraw result;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Every probability rule calls uniform once per request, even when a rule of its kind has
    // already hit. The number of draws, and with it the sequence for a seed, therefore does not
    // depend on which faults hit.
    for (const FaultRule &rule : rules) {
        bool hit = false;
        switch (rule.trigger) {
        case FaultRule::Trigger::Always: hit = true; break;
        case FaultRule::Trigger::Probability: hit = uniform(random) < rule.probability; break;
        case FaultRule::Trigger::NthRequest: hit = rule.requestNumber == requestNumber; break;
        // A register rule hits when reg lies in firstReg .. firstReg + count - 1: a read of 4
        // registers from 30 hits reg=33 but not reg=34.
        case FaultRule::Trigger::Register: hit = firstReg <= rule.reg && rule.reg < firstReg + count; break;
        }
        if (hit)
            result.add(rule);
    }
    std::vector<FaultRule> pending;
    // A second pass drops spent rules once all hits are known. NthRequest rules go once their
    // number is reached or passed, so one already behind is dropped too. Register rules go when
    // they hit, while Always and probability rules stay.
    for (const FaultRule &rule : rules) {
        const bool spent =
            (rule.trigger == FaultRule::Trigger::NthRequest && rule.requestNumber <= requestNumber)
            || (rule.trigger == FaultRule::Trigger::Register && firstReg <= rule.reg
                && rule.reg < firstReg + count);
        if (!spent)
            pending.push_back(rule);
    }
    rules.swap(pending);
    return result;
}

std::vector<Transmission> shapeReply(std::vector<uint8_t> reply, const std::vector<uint8_t> &request,
                                     const FaultDraw &draw, uint8_t deviceAddress,
                                     std::mt19937_64 &random)
{
    std::vector<Transmission> plan;
    // Below 4 bytes there is no room for address, function and CRC, and the empty plan sends
    // nothing.
    if (reply.size() < 4)
        return plan;

    if (draw.has(FaultKind::WrongAddress)) {
        // The next address up (247 wraps to 1), so the frame is a valid one
        // from a slave that was not asked.
        reply.resize(reply.size() - 2);
        reply[0] = uint8_t(deviceAddress % 247 + 1);
        // The CRC is recomputed for the new address. Wrong-address runs before bad-crc so that,
        // with both drawn, the new CRC still gets spoilt.
        appendCrc(reply);
    }
    if (draw.has(FaultKind::BadCrc)) {
        // Inverting both bytes changes the CRC whatever its value.
        reply[reply.size() - 2] ^= 0xFF;
        reply[reply.size() - 1] ^= 0xFF;
    }

    // Trailing bytes are added after the CRC is handled, so they stay outside the frame the CRC
    // covers.
    if (draw.has(FaultKind::Trailing)) {
        const std::vector<uint8_t> &extra = draw.rule(FaultKind::Trailing).strayBytes;
        if (extra.empty())
            reply.insert(reply.end(), 2, 0x00);
        else
            reply.insert(reply.end(), extra.begin(), extra.end());
    }

    // Echo goes out at delay 0, ahead of the reply even when the reply is late.
    if (draw.has(FaultKind::Echo))
        plan.push_back({0, request, true, "echo of the request"});

    // Late shifts the reply and everything after it: with the default, the reply starts 3500 ms
    // after it would normally go out.
    const int start = draw.has(FaultKind::Late) ? draw.rule(FaultKind::Late).delayMs : 0;
    int end = start;
    if (draw.has(FaultKind::Split)) {
        // A 7-byte reply goes out as 3 then 4 bytes. end marks the last part, so stray and
        // unsolicited idle times count from it.
        const std::size_t half = reply.size() / 2;
        const int pause = draw.rule(FaultKind::Split).delayMs;
        plan.push_back({start, {reply.begin(), reply.begin() + long(half)}, true, "part 1 of 2"});
        plan.push_back({start + pause, {reply.begin() + long(half), reply.end()}, true, "part 2 of 2"});
        end = start + pause;
    } else {
        plan.push_back({start, reply, true, "reply"});
    }

    if (draw.has(FaultKind::Stray)) {
        const FaultRule &stray = draw.rule(FaultKind::Stray);
        // Without hex=, the stray bytes repeat the reply as shaped above, faults included;
        // partOfReply false marks them as unasked.
        plan.push_back({end + stray.delayMs, stray.strayBytes.empty() ? reply : stray.strayBytes,
                        false, "stray bytes"});
    }

    if (draw.has(FaultKind::Unsolicited)) {
        // Counting values, so a frame taken for a measurement shows as one.
        const FaultRule &unsolicited = draw.rule(FaultKind::Unsolicited);
        // Function 3 with byte count 2 * registers; the default 15 registers carry the values
        // 0x0040 to 0x004E, each with high byte 0.
        std::vector<uint8_t> frame{deviceAddress, 3, uint8_t(2 * unsolicited.registers)};
        for (int i = 0; i < unsolicited.registers; ++i) {
            frame.push_back(0);
            frame.push_back(uint8_t(0x40 + i));
        }
        appendCrc(frame);
        plan.push_back({end + unsolicited.delayMs, frame, false, "unsolicited frame"});
    }

    if (draw.has(FaultKind::Noise)) {
        // Part of the reply as far as the sensor is concerned: it hears nothing
        // while its line is this busy.
        std::uniform_int_distribution<int> byte(0, 255);
        const int duration = draw.rule(FaultKind::Noise).delayMs;
        // Bursts start at end, end + 20, and so on while below the duration, so ms=0 sends none.
        for (int at = 0; at < duration; at += noiseBurstGapMs) {
            std::vector<uint8_t> burst(noiseBurstBytes);
            for (uint8_t &value : burst)
                value = uint8_t(byte(random));
            plan.push_back({end + at, burst, true, "noise"});
        }
    }
    return plan;
}

uint16_t crc16(const uint8_t *data, std::size_t length)
{
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // Reflected polynomial 0xA001 with start value 0xFFFF, the Modbus RTU CRC, worked one bit
        // at a time with the low bit first.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}
