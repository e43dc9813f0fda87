// The watchdog: asks the service for "http://blah/" every 30 seconds over
// the tunnel and ends the process (status 1) after 10 failed checks in a
// row, so that the supervisor starts a fresh agent. Any answer counts as
// success, whatever its status.
#pragma once

#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "mux/tunnel_session.hpp"

namespace qv {

inline constexpr Duration kWatchdogInterval = std::chrono::seconds(30);
inline constexpr int kWatchdogAllowedFailures = 10;

struct WatchdogEnv {
  // Drives the check interval and the request time limit.
  std::shared_ptr<Clock> clock = realClock();
  // Ends the process; the default never returns.
  std::function<void(int status)> exit;
  // Stops the watchdog when done (tests only; on `clock`). Null: never.
  ContextPtr stop;
};

// Never returns in the agent: it ends the process when it gives up. With an
// injected exit that returns, doWatchdog returns right after calling it, or
// when `stop` ends.
void doWatchdog(const TunnelSession& tunnel, const WatchdogEnv& env = {});

}  // namespace qv
