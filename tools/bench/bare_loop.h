// The cost of a poll on bare Unicorn: the stuck-timer wait's own instructions
// (IN from the timer port, PAUSE, count down, branch back) with nothing but
// an IN hook that answers a constant. The yardstick for the emulator
// back-end's cost per poll.
#pragma once
#include <cstdint>

namespace bench {

// Nanoseconds per iteration over `iterations` polls.
double BareUnicornPollNs(uint32_t iterations);

}  // namespace bench
