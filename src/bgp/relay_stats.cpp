/*
 * Keeps byte counts of relay sessions in memory shared between the agent and its workers. The
 * agent makes a page, starts a worker with it and registers the pid; the worker maps the same page
 * through the inherited descriptor, and its copy tasks add to it. Unregistering moves the page's
 * counts into the totals and unmaps it. One mutex guards the registry and totals, while the pages
 * themselves rely on atomics, since the mutex does not reach the other process.
 */
#include "bgp/relay_stats.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>

namespace qv::bgp {

namespace {

// MAP_SHARED makes one process's additions visible in the other. The mapping outlives its
// descriptor, so callers may close fd afterwards.
RelayCounters* mapPage(int fd) {
  void* p = ::mmap(nullptr, sizeof(RelayCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<RelayCounters*>(p);
}

void unmapPage(RelayCounters* c) {
  if (c) ::munmap(c, sizeof(RelayCounters));
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<RelayCounters*> workerPage{nullptr};

struct Tracked {
  bool active = false;
  int64_t startedUnix = 0;
  RelayCounters* counters = nullptr;
};

std::mutex registryMu;
// By pid; workers are started at most one per 2 s by the listener's
// limiter and one at a time per active peer, and leave when reaped.
std::map<pid_t, Tracked> registry;
// Byte sums here cover ended workers only; liveRelays adds the running ones to a copy.
RelayTotals totals;

}  // namespace

const char* relayStateName(RelayState s) {
  switch (s) {
    case RelayState::Starting:
      return "starting";
    case RelayState::Relaying:
      return "relaying";
    case RelayState::Ended:
      return "ended";
  }
  return "unknown";
}

void attachWorkerRelayCounters() {
  const char* v = std::getenv(kRelayCountersFdEnv);
  if (!v || !*v) return;
  int fd = -1;
  std::string_view sv(v);
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), fd);
  ::unsetenv(kRelayCountersFdEnv);
  // The whole text must be a number: "3" is taken, "3x" is refused.
  if (ec != std::errc() || p != sv.data() + sv.size() || fd < 0) return;
  if (RelayCounters* c = mapPage(fd)) workerPage.store(c);
  ::close(fd);
}

RelayCounters* workerRelayCounters() { return workerPage.load(); }

WorkerPage makeWorkerPage() {
  WorkerPage page;
  int fd = ::memfd_create("quorvane-relay-counters", MFD_CLOEXEC);
  if (fd < 0) return page;
  // A new memfd has length zero, and touching a mapping beyond the end of its file raises SIGBUS.
  if (::ftruncate(fd, sizeof(RelayCounters)) != 0) {
    ::close(fd);
    return page;
  }
  RelayCounters* c = mapPage(fd);
  if (!c) {
    ::close(fd);
    return page;
  }
  new (c) RelayCounters();  // zero-filled already; this gives the atomics their life
  page.fd = fd;
  page.counters = c;
  return page;
}

void dropWorkerPage(WorkerPage& page) {
  if (page.fd >= 0) ::close(page.fd);
  unmapPage(page.counters);
  page = WorkerPage{};
}

void registerWorker(pid_t pid, bool active, WorkerPage page) {
  if (page.fd >= 0) ::close(page.fd);
  std::lock_guard lk(registryMu);
  totals.workersStarted += 1;
  if (active) totals.activeStarted += 1;
  registry[pid] = Tracked{active, unixNow(), page.counters};
}

void unregisterWorker(pid_t pid) {
  std::lock_guard lk(registryMu);
  auto it = registry.find(pid);
  // An unknown pid changes nothing, so a repeated call cannot count a worker twice.
  if (it == registry.end()) return;
  totals.workersEnded += 1;
  if (RelayCounters* c = it->second.counters) {
    totals.fromRouter += c->fromRouter.load(std::memory_order_relaxed);
    totals.toRouter += c->toRouter.load(std::memory_order_relaxed);
    unmapPage(c);
  }
  registry.erase(it);
}

std::vector<RelayView> liveRelays(RelayTotals* totalsOut) {
  std::lock_guard lk(registryMu);
  std::vector<RelayView> out;
  // With 1000 bytes from ended workers and 200 from a live one, the caller gets 1200 while the
  // stored total stays 1000.
  RelayTotals t = totals;
  for (const auto& [pid, w] : registry) {
    RelayView v;
    v.pid = pid;
    v.active = w.active;
    v.startedUnix = w.startedUnix;
    if (RelayCounters* c = w.counters) {
      v.counted = true;
      uint32_t st = c->state.load(std::memory_order_acquire);
      v.state = st <= static_cast<uint32_t>(RelayState::Ended) ? static_cast<RelayState>(st) : RelayState::Starting;
      // The acquire load of the state pairs with the worker's release store, so past Starting the
      // address texts are complete. An out-of-range state, such as 7, reads as Starting and leaves
      // them untouched.
      if (v.state != RelayState::Starting) {
        v.local.assign(c->local, strnlen(c->local, sizeof c->local));
        v.router.assign(c->router, strnlen(c->router, sizeof c->router));
        v.relayingSinceUnix = c->relayingSinceUnix.load(std::memory_order_relaxed);
      }
      v.fromRouter = c->fromRouter.load(std::memory_order_relaxed);
      v.toRouter = c->toRouter.load(std::memory_order_relaxed);
      t.fromRouter += v.fromRouter;
      t.toRouter += v.toRouter;
    }
    out.push_back(std::move(v));
  }
  // Start times are whole seconds, so the pid settles ties and keeps the order stable between
  // calls.
  std::sort(out.begin(), out.end(), [](const RelayView& a, const RelayView& b) {
    return a.startedUnix != b.startedUnix ? a.startedUnix < b.startedUnix : a.pid < b.pid;
  });
  if (totalsOut) *totalsOut = t;
  return out;
}

}  // namespace qv::bgp
