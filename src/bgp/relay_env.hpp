// What the BGP relay takes from its surroundings. Production uses the
// defaults; tests replace the clock, the folder of the local sockets, the
// port, the load figures and the way a worker is started.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qv::bgp {

// The load figures the overload test reads: the 1-minute load average (the
// kernel's fixed-point value already divided by 65536) and the number of
// processors this process may run on.
struct SystemLoad {
  double load1 = 0;
  int cpus = 1;
};

// Reads sysinfo() and sched_getaffinity().
Result<SystemLoad> readSystemLoad();

// A started worker process: the caller reaps it with `wait`.
struct StartedWorker {
  pid_t pid = -1;
};

struct RelayEnv {
  std::shared_ptr<Clock> clock = realClock();
  // Where worker hand-off sockets and active-session markers live ("/tmp"
  // in production; the lab build puts it below its path root).
  std::string tmpDir = "/tmp";
  // The BGP port the listener binds and the unstick task dials.
  uint16_t bgpPort = 179;
  std::function<Result<SystemLoad>()> loadSource = readSystemLoad;
  // The agent's own executable; "" means the target of /proc/self/exe.
  std::string selfExe;
  // Extra environment entries ("NAME=value") given to workers besides the
  // parent's environment (tests).
  std::vector<std::string> workerEnv;
  // Divides the waits of the active sessions' schedule (the start delay,
  // the pauses between peers and between attempts); 1 in production, larger
  // only in lab runs that cannot wait minutes for a first attempt.
  int unpassiveScale = 1;
  // Ends the process (worker watchdogs, the active worker's exits); empty:
  // exitProcess.
  std::function<void(int status)> exit;
};

// The process-wide relay environment; settled by the entry point before any
// relay task starts, read afterwards.
RelayEnv& relayEnv();

// Ends the process through env.exit (or exitProcess). A test's env.exit
// must not come back (it throws or parks its task); if it does, the process
// ends through exitProcess all the same.
[[noreturn]] void relayExit(const RelayEnv& env, int status);

// A worker whose relay is set up will not run its start-up again (flags,
// its own session and tunnel, the TLS handshake, the hand-off): a moment
// later (real time, so the relay's first exchanges are done) this gives
// back the heap that start-up left free and unmaps the code pages it
// touched, which the page cache keeps for the agent. Blocks for that
// moment; called on a task that has nothing else to do.
void settleWorkerMemory();

}  // namespace qv::bgp
