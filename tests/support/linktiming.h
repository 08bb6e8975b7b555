#pragma once

#include "modbus/modbus.h"

// The link's paths at test speed. The simulator answers at once, so 20 ms of quiet close a reply
// (an echo and its reply may come apart: the echo alone waits for the rest); 500 ms without a
// first byte leave room for a busy machine.
inline LinkTiming testTiming()
{
    LinkTiming timing;
    timing.replyQuietMs = 20;
    timing.replyTimeoutMs = 500;
    timing.reconnectIntervalMs = 100;
    return timing;
}
