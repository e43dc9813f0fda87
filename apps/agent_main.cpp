// quorvane-client-agent: the program around the agent's entry point.
#include <malloc.h>

#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "core/exit.hpp"

int main(int argc, char** argv) {
  // A small box runs this for months: two malloc arenas instead of one per
  // busy thread, and large buffers (request bodies, bursts in the tunnel)
  // handed back to the system when freed instead of kept in the heap (fixed
  // thresholds also stop glibc from raising them after each large free).
  // scripts/bench-ab (BENCH_AGENT_MALLOC) sets the same three values as glibc
  // tunables for the in-process tunnel benchmark: change both together.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  std::vector<std::string> args(argv, argv + argc);
  qv::exitProcess(qv::agentMain(args));
}
