#include "control/watchdog.hpp"

#include "control/tunnel_http.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"

namespace qv {

void doWatchdog(const TunnelSession& tunnel, const WatchdogEnv& env) {
  const std::shared_ptr<Clock> clock = env.clock ? env.clock : realClock();
  auto client = newTunnelHTTPClient(tunnel, kWatchdogHTTPTimeout, clock);
  const ContextPtr stop = env.stop ? env.stop : backgroundOn(clock);
  const std::string url = std::string(kTunnelBaseURL);

  // A 30-second ticker: ticks at fixed times from now on; a check that runs
  // past a tick is followed by one check at once, the missed ticks are
  // dropped.
  TimePoint nextTick = clock->now() + kWatchdogInterval;
  int failures = 0;
  for (;;) {
    if (failures == kWatchdogAllowedFailures) {
      logf("Shutting down because this agent cannot reach the backend anymore");
      if (env.exit) {
        env.exit(1);
        return;
      }
      exitProcess(1);
    }
    TimePoint now = clock->now();
    if (now < nextTick && !stop->sleep(nextTick - now)) return;
    if (stop->done()) return;
    now = clock->now();
    do nextTick += kWatchdogInterval;
    while (nextTick <= now);

    // The whole answer is read by the client; its body is not needed.
    auto resp = client->get(url);
    if (!resp) {
      failures++;
      static_assert(kWatchdogAllowedFailures == 10, "the log line names the limit");
      logf("backend healthcheck failed, %d/10", failures);
      continue;
    }
    failures = 0;
  }
}

}  // namespace qv
