// The start-up probe: every dialer is tried once, all at the same time, to
// count the paths that work from this host.
#pragma once

#include <vector>

#include "core/clock.hpp"
#include "tunnel/dialer.hpp"

namespace qv::tunnel {

// True when the slow-network marker "/etc/quorvane-agent-allowedtobeslow"
// exists; looked at on every call.
bool allowedSlowDial();

// Dials every dialer once (15 s each when slow dials are allowed, else 5 s)
// and returns those that connected, in the order their successes were
// collected. Successes are handed to the collector without waiting, so one
// that finds the collector busy at that moment is not counted.
std::vector<DialerPtr> findAllWorkingDialersFast(const std::vector<DialerPtr>& dialers,
                                                 std::shared_ptr<Clock> clock = realClock());

}  // namespace qv::tunnel
