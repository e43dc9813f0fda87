// Figures of the relayed BGP sessions for an operator's health view.
//
// Every relayed session lives in a worker process of its own, so the agent
// cannot count its bytes itself. Instead the agent hands each worker it
// starts one small page of shared memory (a memfd, as descriptor
// kRelayCountersChildFd, named in kRelayCountersFdEnv); the worker's copy
// tasks add to its counters, and the agent reads them until it reaps the
// worker, when the figures of the ended session go into the totals. A worker
// without a page (started by hand, or when the page could not be made)
// relays all the same, uncounted. Nothing in the page is secret: byte
// counts, a state and the two addresses.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::bgp {

inline constexpr const char* kRelayCountersFdEnv = "QUORVANE_RELAY_COUNTERS_FD";
inline constexpr int kRelayCountersChildFd = 3;

enum class RelayState : uint32_t { Starting = 0, Relaying = 1, Ended = 2 };
const char* relayStateName(RelayState s);

// The shared page: lock-free atomics and fixed texts, written by the worker.
// The texts are written before `state` becomes Relaying (release) and never
// again.
struct RelayCounters {
  std::atomic<uint64_t> fromRouter{0};  // bytes the router sent towards the service
  std::atomic<uint64_t> toRouter{0};    // bytes the service sent to the router
  std::atomic<uint32_t> state{0};
  std::atomic<int64_t> relayingSinceUnix{0};
  char local[64] = {};
  char router[64] = {};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the counters are shared between processes");

// ---- worker side ----------------------------------------------------------

// Maps the page named by kRelayCountersFdEnv (then removes the variable and
// closes the descriptor). Once, at the start of a worker run.
void attachWorkerRelayCounters();
// The worker's page; nullptr when it has none.
RelayCounters* workerRelayCounters();

// ---- agent side -----------------------------------------------------------

// A page made for a worker about to start: its descriptor (close-on-exec;
// the start gives the worker a copy) and its mapping.
struct WorkerPage {
  int fd = -1;
  RelayCounters* counters = nullptr;
  explicit operator bool() const { return fd >= 0 && counters; }
};
WorkerPage makeWorkerPage();
// Gives up a page whose worker did not start.
void dropWorkerPage(WorkerPage& page);

// Tracks the worker `pid` with its page (which may be empty); `active`: it
// dials its router. Closes the page's descriptor.
void registerWorker(pid_t pid, bool active, WorkerPage page);
// The worker ended: its figures go into the totals and its page away.
void unregisterWorker(pid_t pid);

struct RelayView {
  pid_t pid = 0;
  bool active = false;
  bool counted = false;  // it has a page
  RelayState state = RelayState::Starting;
  std::string local, router;
  uint64_t fromRouter = 0, toRouter = 0;
  int64_t startedUnix = 0, relayingSinceUnix = 0;
};
struct RelayTotals {
  uint64_t workersStarted = 0;   // passive and active
  uint64_t activeStarted = 0;
  uint64_t workersEnded = 0;
  uint64_t fromRouter = 0;       // all sessions, ended ones included
  uint64_t toRouter = 0;
};
// The live workers, oldest first, and the totals, read together.
std::vector<RelayView> liveRelays(RelayTotals* totals = nullptr);

}  // namespace qv::bgp
