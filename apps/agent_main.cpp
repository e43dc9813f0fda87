// quorvane-client-agent: the entry point with every stage this build has.
#include <malloc.h>

#include <string>
#include <vector>

#include "control/agent.hpp"
#include "control/control_hooks.hpp"
#include "control/hooks.hpp"
#include "service/agent_hooks.hpp"
#include "tunnel/connect_session.hpp"

namespace {

// Connects the entry point to the later stages of the agent. A stage left
// unset ends the run with a message that it is not built yet.
qv::AgentHooks wireAgentHooks() {
  qv::AgentHooks hooks;
  qv::wireServiceHooks(hooks);  // HTTP client, provisioning, hand-off listener, session start
  qv::wireControlHooks(hooks);  // control server, watchdog
  qv::tunnel::wireTunnelHooks(hooks);  // tunnel assembly; features not built yet say so
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  // A small box runs this for months: two malloc arenas instead of one per
  // busy thread, and large buffers (request bodies, bursts in the tunnel)
  // handed back to the system when freed instead of kept in the heap (fixed
  // thresholds also stop glibc from raising them after each large free).
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  std::vector<std::string> args(argv, argv + argc);
  qv::exitProcess(qv::agentMain(args, wireAgentHooks()));
}
