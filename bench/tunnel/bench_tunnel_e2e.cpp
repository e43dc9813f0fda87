// The tunnel end to end, in a network namespace of this program's own (a
// veth pair with both ends inside): the whole stand-in, and
//   - the real lab agent process: control round trip ("GET /"), upload of a
//     large request body to it, its RSS with the tunnel up, and the time
//     from process start to "[DONE]" with -debug.fasterstart;
//   - the agent's own assembly (connectSession) in this process against the
//     same stand-in: goodput each way over one tunnel stream and a small
//     request's round trip through a stand-in-side echo.
// Needs root; without it every benchmark reports an error and is skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "mux/session.hpp"
#include "service/client_cert.hpp"
#include "service/session.hpp"
#include "standin/lab.hpp"
#include "common/process_usage.hpp"
#include "tunnel/connect_session.hpp"
#include "tunnel/dialers.hpp"

#ifndef QV_AGENT_LAB_PATH
#error "QV_AGENT_LAB_PATH must name the lab program"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::bench::processCpuSeconds;
using qv::bench::processVoluntaryContextSwitches;

std::string g_setupError;
std::unique_ptr<qv::standin::Lab> g_lab;
std::string g_dir;

// A lab agent process whose standard output is a pipe read here.
struct Agent {
  pid_t pid = -1;
  int out = -1;
  std::string seen;

  static std::unique_ptr<Agent> start(bool fasterStart) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
    auto a = std::make_unique<Agent>();
    std::vector<std::string> env{
        "HOME=" + g_dir,
        "XDG_CONFIG_HOME=" + g_dir + "/config",
        "SSL_CERT_FILE=" + g_lab->caFile(),
        "QUORVANE_AUTH=9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a:bench-token",
        "QUORVANE_LAB_HANDOFF_SOCKET=" + g_dir + "/handoff.sock",
        "QUORVANE_LAB_PATH_ROOT=" + g_dir,
        "PATH=/usr/bin:/bin",
    };
    // posix_spawn, not fork: copying this process's page tables (the whole
    // stand-in lives here) would be counted as the agent's start-up.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(QV_AGENT_LAB_PATH), const_cast<char*>("-background")};
    if (fasterStart) argv.push_back(const_cast<char*>("-debug.fasterstart"));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&a->pid, QV_AGENT_LAB_PATH, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      close(p[0]);
      close(p[1]);
      a->pid = -1;
      return nullptr;
    }
    close(p[1]);
    a->out = p[0];
    return a;
  }
  // Waits for `text` on standard output.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // A "Field:  <n> kB" line of /proc/<pid>/status, or of smaps_rollup.
  long kiB(const char* file, const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
  }
  long rssKiB() const { return kiB("status", "VmRSS"); }
  ~Agent() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

std::unique_ptr<Agent> g_agent;

// The assembly in this process, with one dialer per relay (TCP and wss).
qv::TunnelSession g_tunnel;

bool ensureAgent(benchmark::State& state) {
  if (!g_setupError.empty()) {
    state.SkipWithError(g_setupError.c_str());
    return false;
  }
  if (!g_agent) {
    g_agent = Agent::start(true);
    if (!g_agent || !g_agent->waitFor("[DONE]", 60s)) {
      state.SkipWithError("the lab agent did not connect");
      g_agent.reset();
      return false;
    }
    // Let the agent settle (first health check, buffers).
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

bool ensureTunnel(benchmark::State& state) {
  if (!g_setupError.empty()) {
    state.SkipWithError(g_setupError.c_str());
    return false;
  }
  if (g_tunnel) return true;
  // The stand-in accepts identities that started a session: the agent's.
  if (!ensureAgent(state)) return false;
  qv::TLSCertificate cert;
  qv::makeClientSSLCert(cert);
  qv::setOurClientCert(cert);
  qv::sessionConfig s;
  s.EndpointUUID = "0e1d2c3b-4a59-4687-9786-a5b4c3d2e1f0";
  s.CACerts = {g_lab->tunnel().caPEM()};
  for (const auto& [uri, weird] : g_lab->web().behaviour().relays) s.RelayList.push_back({uri, weird});
  qv::LocalConfig cfg;
  cfg.UUID = "9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a";
  cfg.AuthToken = "bench-token";
  qv::tunnel::ConnectEnv env;
  env.progress = [](std::string_view) {};
  auto r = qv::tunnel::connectSession(cfg, s, env);
  if (!r) {
    state.SkipWithError(("assembly failed: " + r.error().message()).c_str());
    return false;
  }
  g_tunnel = *r;
  return true;
}

// A raw stream to one of the stand-in's measurement endpoints.
qv::Result<qv::ConnPtr> rawStream(const std::string& target) {
  auto s = g_tunnel->openStream();
  if (!s) return qv::fail(s.error());
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: blah\r\nUpgrade: raw\r\nConnection: Upgrade\r\n\r\n";
  if (auto w = qv::writeString(**s, req); !w) return qv::fail(w.error());
  std::string head;
  uint8_t c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = (*s)->read(std::span<uint8_t>(&c, 1));
    if (!n) return qv::fail(n.error());
    head.push_back(static_cast<char>(c));
  }
  return qv::ConnPtr(*s);
}

// The agent's resident set: settled with the tunnel up (before any load),
// and again after the upload benchmark (buffers grown by a burst are kept).
void agentRSS(benchmark::State& state) {
  if (!ensureAgent(state)) return;
  long kib = 0;
  for (auto _ : state) kib = g_agent->rssKiB();
  state.counters["rss_MB"] = static_cast<double>(kib) / 1024.0;
  // What the resident set is made of: the agent's own memory, and library
  // and program text shared with every other process that maps it (PSS
  // splits shared pages among those processes).
  state.counters["anon_MB"] = static_cast<double>(g_agent->kiB("status", "RssAnon")) / 1024.0;
  state.counters["file_MB"] = static_cast<double>(g_agent->kiB("status", "RssFile")) / 1024.0;
  state.counters["pss_MB"] = static_cast<double>(g_agent->kiB("smaps_rollup", "Pss")) / 1024.0;
}
// Measured once the agent has settled: five seconds after its tunnel is up
// it hands start-up's code pages back, which a long-running agent has done.
void BM_AgentRSS(benchmark::State& state) {
  if (!ensureAgent(state)) return;
  std::this_thread::sleep_for(std::chrono::seconds(6));
  agentRSS(state);
}
BENCHMARK(BM_AgentRSS)->Iterations(1);

void BM_AgentControlRoundTrip(benchmark::State& state) {
  if (!ensureAgent(state)) return;
  for (auto _ : state) {
    auto r = g_lab->tunnel().request("GET", "/");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_AgentControlRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AgentUploadGoodput(benchmark::State& state) {
  if (!ensureAgent(state)) return;
  const std::string body(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    auto r = g_lab->tunnel().request("POST", "/", body, 120s);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AgentUploadGoodput)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();


void BM_AgentRSSAfterUpload(benchmark::State& state) { agentRSS(state); }
BENCHMARK(BM_AgentRSSAfterUpload)->Iterations(1);

// The agent looks for freed memory to hand back every few seconds; after
// that the burst should have left little behind.
void BM_AgentRSSSettledAfterUpload(benchmark::State& state) {
  std::this_thread::sleep_for(std::chrono::seconds(6));
  agentRSS(state);
}
BENCHMARK(BM_AgentRSSSettledAfterUpload)->Iterations(1);

void BM_AgentStartToDone(benchmark::State& state) {
  if (!g_setupError.empty()) {
    state.SkipWithError(g_setupError.c_str());
    return;
  }
  // Where the time goes: milliseconds from the start to each progress marker.
  const char* markers[] = {"[BUILD]", "[FCC-SCTP]", "[MULTIPLEX]", "[AUTH]", "[DONE]"};
  double at[std::size(markers)] = {};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = Agent::start(true);
    for (size_t i = 0; i < std::size(markers); ++i) {
      if (!a || !a->waitFor(markers[i], 60s)) {
        state.SkipWithError("the lab agent did not connect");
        return;
      }
      at[i] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
  }
  for (size_t i = 0; i < std::size(markers); ++i)
    state.counters[std::string(markers[i]) + "_ms"] = at[i] / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentStartToDone)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Goodput depends on what else the machine runs; what both tunnel ends
// spend per megabyte moved is the steadier figure: CPU time, and how often
// a thread went to sleep. Taken from construction to report().
class PerMegabyte {
 public:
  PerMegabyte() : cpu0_(processCpuSeconds()), vcsw0_(processVoluntaryContextSwitches()) {}
  // `total` bytes were moved in each iteration.
  void report(benchmark::State& state, size_t total) const {
    const double mb = static_cast<double>(state.iterations()) * static_cast<double>(total) / 1e6;
    if (mb <= 0) return;
    state.counters["cpu_ms_per_MB"] = (processCpuSeconds() - cpu0_) * 1e3 / mb;
    state.counters["vcsw_per_MB"] = (processVoluntaryContextSwitches() - vcsw0_) / mb;
  }

 private:
  double cpu0_, vcsw0_;
};

// Each iteration sends `total` bytes to the stand-in's sink over a new
// tunnel stream and waits for the sink's receipt. A failure is reported on
// the state and ends the loop.
void uploadToSink(benchmark::State& state, size_t total) {
  std::vector<uint8_t> buf(32 * 1024, 'u');
  for (auto _ : state) {
    auto s = rawStream("/sink?n=" + std::to_string(total));
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    for (size_t sent = 0; sent < total; sent += buf.size())
      (void)qv::writeAll(**s, std::span<const uint8_t>(buf.data(), std::min(buf.size(), total - sent)));
    uint8_t done[4];
    if (auto e = qv::readFull(**s, done)) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    (void)(*s)->close();
  }
}

// The stand-in sends control requests to the tunnel that authenticated last,
// so the in-process assembly comes after the agent's benchmarks.
void BM_TunnelGoodputAgentToService(benchmark::State& state) {
  if (!ensureTunnel(state)) return;
  const size_t total = static_cast<size_t>(state.range(0));
  const PerMegabyte spent;
  uploadToSink(state, total);
  spent.report(state, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_TunnelGoodputAgentToService)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelGoodputServiceToAgent(benchmark::State& state) {
  if (!ensureTunnel(state)) return;
  const size_t total = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(64 * 1024);
  const PerMegabyte spent;
  for (auto _ : state) {
    auto s = rawStream("/source?n=" + std::to_string(total));
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    size_t got = 0;
    while (got < total) {
      auto n = (*s)->read(buf);
      if (!n) break;
      got += *n;
    }
    (void)(*s)->close();
  }
  spent.report(state, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_TunnelGoodputServiceToAgent)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Goodput when the link loses frames: the stand-in drops a share (per
// mille, the argument) of the data frames each way while a transfer runs,
// then the link is whole again. Compare with the lossless figures above.
void BM_TunnelGoodputAtFrameLoss(benchmark::State& state) {
  if (!ensureTunnel(state)) return;
  const double share = static_cast<double>(state.range(0)) / 1000.0;
  const size_t total = 8u << 20;
  g_lab->tunnel().setDropShare(share);
  const PerMegabyte spent;
  uploadToSink(state, total);
  g_lab->tunnel().setDropShare(0);
  spent.report(state, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_TunnelGoodputAtFrameLoss)->ArgName("loss_per_mille")->Arg(0)->Arg(10)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelSmallRoundTrip(benchmark::State& state) {
  if (!ensureTunnel(state)) return;
  auto s = rawStream("/echo");
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  std::vector<uint8_t> msg(64, 'r'), back(64);
  for (auto _ : state) {
    (void)qv::writeAll(**s, msg);
    if (auto e = qv::readFull(**s, back)) {
      state.SkipWithError(e.message().c_str());
      return;
    }
  }
  (void)(*s)->close();
}
BENCHMARK(BM_TunnelSmallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qv::setLogSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/qv-bench-tunnel.XXXXXX";
  if (!mkdtemp(tmpl)) {
    g_setupError = "mkdtemp failed";
  } else {
    g_dir = tmpl;
  }
  if (g_setupError.empty()) {
    if (auto e = qv::standin::setupLabNetwork()) g_setupError = "needs root for a network namespace: " + e.message();
  }
  if (g_setupError.empty()) {
    qv::standin::LabOptions o;
    o.dir = g_dir + "/lab";
    auto l = qv::standin::Lab::start(o);
    if (!l) g_setupError = l.error().message();
    else g_lab = std::move(*l);
  }
  benchmark::RunSpecifiedBenchmarks();
  if (g_tunnel) (void)g_tunnel->close();
  g_agent.reset();
  if (g_lab) g_lab->stop();
  if (!g_dir.empty()) (void)!std::system(("rm -rf " + g_dir).c_str());
  benchmark::Shutdown();
  return 0;
}
