/*
 * Points three entry-point hooks at the control server, watchdog and heap upkeep.
 */
#include "control/control_hooks.hpp"

#include "control/control_server.hpp"
#include "control/memory_stats.hpp"
#include "control/watchdog.hpp"

namespace qv {

void wireControlHooks(AgentHooks& hooks) {
  // Omitting the third argument selects the default ControlEnv: real clock, exitProcess.
  hooks.handleAgentAuthed = [](const TunnelSession& tunnel, const StartedSession& session) {
    handleAgentAuthed(tunnel, session);
  };
  hooks.doWatchdog = [](const TunnelSession& tunnel) { doWatchdog(tunnel); };
  hooks.keepHeapTidy = [] { keepHeapTidy(*realClock()); };
}

}  // namespace qv
