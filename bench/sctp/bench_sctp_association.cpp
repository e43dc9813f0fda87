// Goodput of one ordered, reliable stream between two associations over the
// simulated in-memory link (no bandwidth limit, 5 ms one-way delay): ours to
// ours without loss and with 1% loss, and usrsctp to usrsctp over the same
// kind of link, driven the same way. Goodput is user bytes delivered per
// second of wall time; the ratio ours/usrsctp is printed at the end. Heap
// allocations are counted too (operator new, both sides and the simulated
// link together), per DATA chunk that crosses the link.
//
// The threaded transfers (read and write loops, a writer and a reader thread,
// over an in-memory packet pipe) are compared with usrsctp moving messages of
// the same size over the same pipe with the same threads (its packets handed
// in by one thread per side, its timers ticked every 10 ms by another), and,
// for reference, with usrsctp on the simulated link in one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "packet_pipe.hpp"
#include "sim_pair.hpp"
#include "common/process_usage.hpp"
#include <future>
#include <string>
#include <thread>
#include <vector>

#if QV_HAVE_USRSCTP
#include <arpa/inet.h>
#include <usrsctp.h>

#include "usrsctp_io.hpp"
#endif

using namespace qv;
using namespace qv::sctp;
using namespace qv::sctp::sim;

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// The replaced operator new takes its memory from malloc, so free is the
// matching release; g++ cannot see that once the two are inlined together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kMsg = 16384;

double g_ours[2] = {0, 0}, g_oursCpu[2] = {0, 0};
double g_usrsctp = 0, g_usrsctpCpu = 0;
double g_lastCpu = 0;  // CPU seconds of the last run (the machine may be shared)
double g_lastAllocsPerChunk = 0;
double g_oursAllocs[2] = {0, 0};
constexpr double kChunks = double(kTotal) / 1200;  // DATA chunks of 1200 bytes

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Seconds of wall time to move kTotal bytes from client to server.
double runOurs(double loss) {
  SimPair s({.seed = 77, .link = {.lossRate = loss}, .logLevel = LogLevel::Error,
             .clientRecvBuf = 1000000, .serverRecvBuf = 1000000});
  s.start();
  s.runUntil([&] { return s.bothEstablished(); }, std::chrono::seconds(10));
  auto tx = *s.client->OpenStream(0, PayloadTypeWebRTCString);
  auto rx = *s.server->OpenStream(0, PayloadTypeWebRTCString);
  Bytes msg(kMsg, 0x5a), buf(70000);
  size_t written = 0, got = 0;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = threadCpu();
  uint64_t a0 = g_allocs.load();
  s.runUntil([&] { return got >= kTotal; }, std::chrono::hours(10), [&] {
    while (written < kTotal && s.client->bufferedAmount() < kWriteBackPressureBytes) {
      (void)tx->Write(msg);
      written += kMsg;
    }
    while (rx->readReady()) {
      auto r = rx->Read(buf);
      if (!r) break;
      got += *r;
    }
  });
  g_lastCpu = threadCpu() - c0;
  g_lastAllocsPerChunk = double(g_allocs.load() - a0) / kChunks;
  if (got < kTotal) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_OursToOurs(benchmark::State& state) {
  double loss = state.range(0) / 100.0;
  double secs = 0;
  for (auto _ : state) {
    secs = runOurs(loss);
    state.SetIterationTime(secs);
  }
  double mbps = secs > 0 ? kTotal / secs / 1e6 : 0;
  double cpuMbps = g_lastCpu > 0 ? kTotal / g_lastCpu / 1e6 : 0;
  g_ours[state.range(0) ? 1 : 0] = mbps;
  g_oursCpu[state.range(0) ? 1 : 0] = cpuMbps;
  g_oursAllocs[state.range(0) ? 1 : 0] = g_lastAllocsPerChunk;
  state.counters["allocs_per_chunk"] = g_lastAllocsPerChunk;
  state.counters["goodput_MBps"] = mbps;
  state.counters["per_cpu_s_MBps"] = cpuMbps;
  state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_OursToOurs)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The threaded driver as the tunnel runs it: read and write loops on an
// in-memory packet connection, a writer and a reader thread on one stream.
// CPU time is that of the whole process (all loops and both sides).
double g_threaded = 0, g_threadedCpu = 0, g_threadedAllocs = 0;

// One transfer of kTotal over a fresh pair; false when it did not complete.
struct ThreadedRun {
  double secs = 0, cpu = 0, allocsPerChunk = 0;
  double t3 = 0, ackTimeouts = 0, fastRetrans = 0;
};
bool runThreadedOnce(size_t msgSize, ThreadedRun& out, std::string& why) {
  auto [a, b] = makePacketPipe();
  auto srv = std::async(std::launch::async, [b = b] {
    Config c;
    c.Name = "server";
    c.NetConn = b;
    c.MaxReceiveBufferSize = 1000000;
    return Association::Server(c);
  });
  Config c;
  c.Name = "client";
  c.NetConn = a;
  c.MaxReceiveBufferSize = 1000000;
  auto cl = Association::Client(c);
  auto sv = srv.get();
  if (!cl || !sv) {
    why = "handshake failed";
    return false;
  }
  auto tx = *(*cl)->OpenStream(0, PayloadTypeWebRTCString);
  auto t0 = std::chrono::steady_clock::now();
  double c0 = bench::processCpuSeconds();
  uint64_t a0 = g_allocs.load();
  std::thread writer([&] {
    Bytes msg(msgSize, 0x5a);
    for (size_t done = 0; done < kTotal; done += msgSize)
      if (!tx->Write(msg)) return;
  });
  auto rx = (*sv)->AcceptStream();
  size_t got = 0;
  Bytes buf(70000);
  while (rx && got < kTotal) {
    auto r = (*rx)->Read(buf);
    if (!r) break;
    got += *r;
  }
  writer.join();
  out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = bench::processCpuSeconds() - c0;
  out.allocsPerChunk = double(g_allocs.load() - a0) / kChunks;
  out.t3 = double((*cl)->stats().nT3Timeouts.load());
  out.ackTimeouts = double((*sv)->stats().nAckTimeouts.load());
  out.fastRetrans = double((*cl)->stats().nFastRetrans.load());
  (void)(*cl)->Close();
  (void)(*sv)->Close();
  if (got < kTotal) {
    why = "transfer incomplete";
    return false;
  }
  return true;
}

// The run with the median time of `n` runs of `once`, which returns a record
// with `secs` (0 when the transfer failed; failed runs sort last).
template <class Once>
auto medianRun(int n, Once once) {
  std::vector<decltype(once())> runs;
  for (int i = 0; i < n; ++i) runs.push_back(once());
  auto key = [](const auto& r) { return r.secs > 0 ? r.secs : 1e300; };
  std::sort(runs.begin(), runs.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
  return runs[n / 2];
}

// Five transfers, the median by time reported: one transfer takes about a
// tenth of a second, short enough for a busy neighbour on a small machine
// to halve or double it.
void BM_OursThreaded(benchmark::State& state) {
  const size_t msgSize = static_cast<size_t>(state.range(0));
  constexpr int kRuns = 5;
  ThreadedRun med;
  for (auto _ : state) {
    std::string why;
    med = medianRun(kRuns, [&] {
      // After a failure (which says why) the remaining runs are skipped.
      ThreadedRun r;
      if (why.empty() && !runThreadedOnce(msgSize, r, why)) r.secs = 0;
      return r;
    });
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(med.secs);
    g_threaded = kTotal / med.secs / 1e6;
    g_threadedCpu = kTotal / med.cpu / 1e6;
    g_threadedAllocs = med.allocsPerChunk;
  }
  state.counters["t3_timeouts"] = med.t3;
  state.counters["ack_timeouts"] = med.ackTimeouts;
  state.counters["fast_retrans"] = med.fastRetrans;
  state.counters["goodput_MBps"] = g_threaded;
  state.counters["per_cpu_s_MBps"] = g_threadedCpu;
  state.counters["allocs_per_chunk"] = g_threadedAllocs;
  state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
}
// 1200: one message per DATA chunk (the size of what the multiplexer above
// writes when it relays small frames); 16384: bulk.
BENCHMARK(BM_OursThreaded)->Arg(1200)->Arg(16384)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

#if QV_HAVE_USRSCTP

int usrOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t);

// A one-to-one socket without Nagle's delay and with 2 MiB buffers each way.
struct socket* usrSocket(bool blocking) {
  auto* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!blocking) usrsctp_set_non_blocking(s, 1);
  int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  int buf = 1 << 21;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return s;
}

// One message with the PPID the threaded transfer uses; false when usrsctp
// did not take all of it (a non-blocking socket with a full buffer).
bool usrSend(struct socket* s, const Bytes& msg) {
  sctp_sndinfo si{};
  si.snd_ppid = htonl(51);
  return usrsctp_sendv(s, msg.data(), msg.size(), nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0) ==
         static_cast<ssize_t>(msg.size());
}

// What one receive call returns: bytes, or <= 0 when nothing came.
ssize_t usrRecv(struct socket* s, Bytes& buf) {
  sctp_rcvinfo info;
  int flags;
  return usrsctpReceive(s, buf, info, flags);
}

// usrsctp is set up once per process, without threads of its own: each
// pair below drives its timers.
void initUsrsctp() {
  static bool once = [] {
    usrsctp_init_nothreads(0, usrOutput, nullptr);
    return true;
  }();
  (void)once;
}

// Two usrsctp endpoints; each registers its own address and uses it as both
// local and remote address (the AF_CONN convention), so a packet that one
// writes is fed to the other's conninput.
struct UsrsctpPair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Network net{clock, 78};
  char tagA = 'a', tagB = 'b';
  struct socket *listener = nullptr, *a = nullptr, *b = nullptr;
  int64_t simNs = 0;

  static UsrsctpPair*& current() {
    static UsrsctpPair* p = nullptr;
    return p;
  }

  UsrsctpPair() {
    initUsrsctp();
    current() = this;
    usrsctp_register_address(&tagA);
    usrsctp_register_address(&tagB);
    net.attach(0, [this](const Bytes& p) { usrsctp_conninput(&tagA, p.data(), p.size(), 0); });
    net.attach(1, [this](const Bytes& p) { usrsctp_conninput(&tagB, p.data(), p.size(), 0); });
  }
  ~UsrsctpPair() {
    if (a) usrsctp_close(a);
    if (b) usrsctp_close(b);
    if (listener) usrsctp_close(listener);
    for (int i = 0; i < 200; ++i) step();
    net.detach();
    usrsctp_deregister_address(&tagA);
    usrsctp_deregister_address(&tagB);
    current() = nullptr;
  }
  static struct socket* sock() { return usrSocket(false); }
  static sockaddr_conn addr(void* p) {
    sockaddr_conn s{};
    s.sconn_family = AF_CONN;
    s.sconn_port = htons(5000);
    s.sconn_addr = p;
    return s;
  }
  void step() {
    TimePoint due = clock->nextDue();
    Duration d = std::chrono::milliseconds(10);
    if (due != kNoDeadline && due - clock->now() < d) d = due - clock->now();
    clock->advance(d);
    simNs += d.count();
    uint32_t ms = static_cast<uint32_t>(simNs / 1000000);
    if (ms) {
      usrsctp_handle_timers(ms);
      simNs -= int64_t(ms) * 1000000;
    }
  }
};

bool usrThreadedOutput(void* addr, const void* buf, size_t len);

int usrOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  if (usrThreadedOutput(addr, buf, len)) return 0;
  auto* p = UsrsctpPair::current();
  if (!p) return 0;  // a late packet of a pair that is gone
  const auto* d = static_cast<const uint8_t*>(buf);
  p->net.send(addr == &p->tagA ? 0 : 1, Bytes(d, d + len));
  return 0;
}

double runUsrsctp(size_t msgSize) {
  UsrsctpPair p;
  p.listener = UsrsctpPair::sock();
  auto la = UsrsctpPair::addr(&p.tagB);
  usrsctp_bind(p.listener, reinterpret_cast<sockaddr*>(&la), sizeof la);
  usrsctp_listen(p.listener, 1);
  p.a = UsrsctpPair::sock();
  auto ca = UsrsctpPair::addr(&p.tagA);
  usrsctp_bind(p.a, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
  usrsctp_connect(p.a, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
  for (int i = 0; i < 1000 && !p.b; ++i) {
    p.step();
    sockaddr_conn from{};
    socklen_t len = sizeof from;
    p.b = usrsctp_accept(p.listener, reinterpret_cast<sockaddr*>(&from), &len);
  }
  if (!p.b) return 0;
  Bytes msg(msgSize, 0x5a), buf(70000);
  size_t written = 0, got = 0;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = threadCpu();
  for (int guard = 0; got < kTotal && guard < 10000000; ++guard) {
    while (written < kTotal && usrSend(p.a, msg)) written += msgSize;
    for (ssize_t n; (n = usrRecv(p.b, buf)) > 0;) got += static_cast<size_t>(n);
    p.step();
  }
  g_lastCpu = threadCpu() - c0;
  if (got < kTotal) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// usrsctp on the threaded driver's own link: the same in-memory packet pipe,
// one thread per side handing the packets that arrive to usrsctp (its own
// receive threads' job), one thread ticking its timers every 10 ms (its own
// timer thread's), and a writer and a reader on blocking sockets, as the
// threaded transfer has them.
struct UsrsctpThreadedPair {
  static inline char tagC = 'c', tagD = 'd';
  static std::atomic<UsrsctpThreadedPair*>& current() {
    static std::atomic<UsrsctpThreadedPair*> p{nullptr};
    return p;
  }
  ConnPtr c, d;  // the pipe's two ends: packets from tagC leave by c
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> dropped{0};
  std::vector<std::thread> threads;
  struct socket *listener = nullptr, *a = nullptr, *b = nullptr;

  UsrsctpThreadedPair() {
    auto [x, y] = makePacketPipe();
    c = x;
    d = y;
    usrsctp_register_address(&tagC);
    usrsctp_register_address(&tagD);
    current() = this;
    threads.emplace_back([this] { feed(c, &tagC); });
    threads.emplace_back([this] { feed(d, &tagD); });
    threads.emplace_back([this] {
      while (!stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        usrsctp_handle_timers(10);
      }
    });
  }
  ~UsrsctpThreadedPair() {
    // Nothing may run inside usrsctp while its sockets are closed: closing
    // while a feeding thread handed a packet in, or the timer thread ran
    // the timers, freed a socket twice now and then (a crash inside
    // usrsctp_close). So the threads stop first.
    stopping = true;
    c->close();
    d->close();
    for (auto& t : threads) t.join();
    // Closed with an ABORT, so that no association of this pair lingers in
    // usrsctp and sends its shutdown into the next pair's pipe.
    for (struct socket* s : {a, b, listener}) {
      if (!s) continue;
      linger l{1, 0};
      usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      usrsctp_close(s);
    }
    current() = nullptr;
    usrsctp_deregister_address(&tagC);
    usrsctp_deregister_address(&tagD);
  }
  // Packets that arrive at `end` go to the endpoint `tag`, a batch per wake-up.
  void feed(const ConnPtr& end, void* tag) {
    Bytes buf(64 * 2048);
    std::vector<size_t> sizes;
    while (!stopping) {
      if (end->readMessages(buf, 2048, sizes)) return;
      size_t at = 0;
      for (size_t n : sizes) {
        usrsctp_conninput(tag, buf.data() + at, n, 0);
        at += n;
      }
    }
  }
  void send(void* addr, const void* buf, size_t len) {
    // Never waits: usrsctp may hold its own locks here.
    std::span<const uint8_t> m(static_cast<const uint8_t*>(buf), len);
    auto r = (addr == &tagC ? c : d)->tryWriteMessages({&m, 1});
    if (r.wouldWait || r.err) ++dropped;
  }
  static struct socket* sock() { return usrSocket(true); }
};

bool usrThreadedOutput(void* addr, const void* buf, size_t len) {
  if (addr != &UsrsctpThreadedPair::tagC && addr != &UsrsctpThreadedPair::tagD) return false;
  if (auto* p = UsrsctpThreadedPair::current().load()) p->send(addr, buf, len);
  return true;
}

// One transfer of kTotal in `msgSize` messages; seconds, 0 when it failed.
// `dropped` counts the packets the pipe had no room for (none expected: the
// windows keep far fewer in flight than it holds).
double runUsrsctpThreaded(size_t msgSize, uint64_t& dropped) {
  initUsrsctp();
  UsrsctpThreadedPair p;
  p.listener = UsrsctpThreadedPair::sock();
  auto la = UsrsctpPair::addr(&UsrsctpThreadedPair::tagD);
  usrsctp_bind(p.listener, reinterpret_cast<sockaddr*>(&la), sizeof la);
  usrsctp_listen(p.listener, 1);
  p.a = UsrsctpThreadedPair::sock();
  auto ca = UsrsctpPair::addr(&UsrsctpThreadedPair::tagC);
  usrsctp_bind(p.a, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
  // The feeding threads carry the handshake; the association then waits in
  // the listener's backlog.
  if (usrsctp_connect(p.a, reinterpret_cast<sockaddr*>(&ca), sizeof ca) != 0) return 0;
  sockaddr_conn from{};
  socklen_t fromLen = sizeof from;
  p.b = usrsctp_accept(p.listener, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (!p.b) return 0;
  auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    Bytes msg(msgSize, 0x5a);
    for (size_t done = 0; done < kTotal; done += msgSize)
      if (!usrSend(p.a, msg)) return;
  });
  Bytes buf(70000);
  size_t got = 0;
  for (ssize_t n; got < kTotal && (n = usrRecv(p.b, buf)) > 0;) got += static_cast<size_t>(n);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  writer.join();
  dropped = p.dropped;
  return got < kTotal ? 0 : secs;
}

void BM_UsrsctpThreaded(benchmark::State& state) {
  const size_t msgSize = static_cast<size_t>(state.range(0));
  double secs = 0;
  uint64_t dropped = 0;
  struct Run {
    double secs;
  };
  for (auto _ : state) {
    secs = medianRun(3, [&] {
             uint64_t d = 0;
             Run r{runUsrsctpThreaded(msgSize, d)};
             dropped += d;
             return r;
           }).secs;
    state.SetIterationTime(secs > 0 ? secs : 1);
  }
  if (secs == 0) {
    state.SkipWithError("usrsctp transfer failed");
    return;
  }
  state.counters["goodput_MBps"] = kTotal / secs / 1e6;
  state.counters["packets_dropped"] = static_cast<double>(dropped);
  state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_UsrsctpThreaded)->Arg(1200)->Arg(16384)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference for each message size the threaded driver is measured with:
// usrsctp moving the same messages (16 KiB also stands for the one-thread
// comparison above).
void BM_UsrsctpToUsrsctp(benchmark::State& state) {
  const size_t msgSize = static_cast<size_t>(state.range(0));
  // The median of three transfers, as the threaded runs it is compared with.
  double secs = 0, cpu = 0;
  struct Run {
    double secs, cpu;
  };
  for (auto _ : state) {
    const Run med = medianRun(3, [&] {
      double t = runUsrsctp(msgSize);
      return Run{t, g_lastCpu};
    });
    secs = med.secs;
    cpu = med.cpu;
    state.SetIterationTime(secs > 0 ? secs : 1);
  }
  double mbps = secs > 0 ? kTotal / secs / 1e6 : 0;
  double cpuMbps = secs > 0 && cpu > 0 ? kTotal / cpu / 1e6 : 0;
  if (msgSize == kMsg) {
    g_usrsctp = mbps;
    g_usrsctpCpu = cpuMbps;
  }
  state.counters["goodput_MBps"] = mbps;
  state.counters["per_cpu_s_MBps"] = cpuMbps;
  state.SetBytesProcessed(static_cast<int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_UsrsctpToUsrsctp)->Arg(1200)->Arg(16384)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("ours->ours goodput: %.1f MB/s without loss (target >= 250), %.1f MB/s with 1%% loss\n", g_ours[0],
              g_ours[1]);
  std::printf("  per CPU-second of the driving thread: %.1f MB/s without loss, %.1f MB/s with 1%% loss\n",
              g_oursCpu[0], g_oursCpu[1]);
  std::printf("  heap allocations per DATA chunk (both sides and the link): %.2f without loss, %.2f with 1%% loss\n",
              g_oursAllocs[0], g_oursAllocs[1]);
  std::printf("threaded driver (last run): %.1f MB/s, %.1f MB/s per process CPU-second, %.2f allocations per chunk\n",
              g_threaded, g_threadedCpu, g_threadedAllocs);
  if (g_usrsctp > 0) {
    std::printf("usrsctp->usrsctp goodput: %.1f MB/s (%.1f MB/s per CPU-second)\n", g_usrsctp, g_usrsctpCpu);
    std::printf("ratio ours/usrsctp = %.2f wall, %.2f CPU (target >= 2)\n", g_ours[0] / g_usrsctp,
                g_usrsctpCpu > 0 ? g_oursCpu[0] / g_usrsctpCpu : 0);
  }
  return 0;
}
