// The control server under a flood of streams: the round trip of "GET /" on
// a kept-alive stream while thousands of streams are opened and closed at
// once, against the same without the flood; the process's threads and
// resident memory at the flood's peak and after it; streams opened and
// closed per second.
// In-process, over an in-memory tunnel (the agent's multiplexer client and
// the service's server session).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/control_server.hpp"
#include "core/pipe.hpp"
#include "mux/session.hpp"

namespace qv {
namespace {

constexpr int kFlood = 5000;

uint64_t statusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  return 0;
}

// The agent's control server and the service's end of the tunnel.
struct Served {
  std::shared_ptr<mux::Session> agent, service;
  std::thread serving;
  Served() {
    auto [a, s] = makePipe(1 << 20);
    agent = mux::Session::client(a);
    service = mux::Session::server(s);
    serving = std::thread([a = agent] { handleAgentAuthed(a, StartedSession{}); });
  }
  ~Served() {
    (void)service->close();
    serving.join();
    (void)agent->close();
  }
};

bool roundTrip(mux::Stream& s) {
  static const std::string req = "GET / HTTP/1.1\r\nHost: blah\r\n\r\n";
  if (!writeString(s, req)) return false;
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && got.size() >= head + 4 + std::stoul(got.substr(cl + 16))) return true;
    }
    auto n = s.read(buf);
    if (!n) return false;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Opens kFlood streams, then closes them all; the count of streams.
int floodOnce(mux::Session& service) {
  std::vector<mux::StreamPtr> streams;
  streams.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    auto s = service.openStream();
    if (!s) break;
    streams.push_back(*s);
  }
  for (auto& s : streams) (void)s->close();
  return static_cast<int>(streams.size());
}

void BM_RootRoundTrip(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  Served sv;
  auto s = sv.service->openStream();
  if (!s || !roundTrip(**s)) {
    state.SkipWithError("no answer");
    return;
  }
  const uint64_t baselineRSS = statusField("VmRSS");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> peakThreads{statusField("Threads")}, peakRSS{statusField("VmRSS")};
  std::atomic<int64_t> flooded{0};
  std::thread flooder;
  if (flood) {
    flooder = std::thread([&] {
      for (int round = 0; round < 1000 && !stop.load(); ++round) flooded += floodOnce(*sv.service);
    });
  }
  std::thread sampler([&] {
    while (!stop.load()) {
      peakThreads = std::max(peakThreads.load(), statusField("Threads"));
      peakRSS = std::max(peakRSS.load(), statusField("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!roundTrip(**s)) {
      state.SkipWithError("no answer");
      break;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  if (flooder.joinable()) flooder.join();
  sampler.join();
  state.counters["peak_threads"] = static_cast<double>(peakThreads.load());
  state.counters["peak_rss_kB"] = static_cast<double>(peakRSS.load());
  if (flood) {
    state.counters["flood_streams_per_s"] = static_cast<double>(flooded.load()) / secs;
    // Once the streams are gone and the heap keeper (every 5 s in the agent)
    // has handed free pages back, memory should be where it started.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    malloc_trim(0);
    state.counters["baseline_rss_kB"] = static_cast<double>(baselineRSS);
    state.counters["after_rss_kB"] = static_cast<double>(statusField("VmRSS"));
    state.counters["after_threads"] = static_cast<double>(statusField("Threads"));
  }
}
BENCHMARK(BM_RootRoundTrip)->ArgName("flood")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Streams opened and closed at once, kFlood per iteration.
void BM_StreamsOpenedAndClosed(benchmark::State& state) {
  Served sv;
  int64_t n = 0;
  for (auto _ : state) n += floodOnce(*sv.service);
  state.SetItemsProcessed(n);
  state.counters["threads"] = static_cast<double>(statusField("Threads"));
}
BENCHMARK(BM_StreamsOpenedAndClosed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
