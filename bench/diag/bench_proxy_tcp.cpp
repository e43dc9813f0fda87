// "/proxy-tcp" end to end: the real lab agent and the whole stand-in of the
// service in one network namespace of this process's own. The service side
// (the stand-in, in this process) opens the agent's "/proxy-tcp" over a
// tunnel stream, as the service does, to TCP servers on the namespace's
// loopback:
//
//   push  256 MiB from the service through the agent to a TCP sink;
//   pull  256 MiB from a TCP source through the agent to the service;
//   tls   256 MiB over plain TLS 1.3 (our net/tls at both ends) on the same
//         loopback, the reference.
//
// Each transfer is checked with SHA-256 (received bytes are kept and hashed
// after the clock stops, so hashing does not compete with the agent for the
// machine's cores). Reported: MB/s (10^6 bytes) each way, the ratio to plain
// TLS, and the CPU seconds the agent process spends per GB (10^9 bytes),
// from /proc/<pid>/stat (utime + stime).
//
// Plain main: `bench_proxy_tcp [MiB]` (default 256). Needs root for the
// namespace; without it the program says why and exits 0.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/tcp.hpp"
#include "net/tls.hpp"
#include "standin/certs.hpp"
#include "standin/lab.hpp"
#include "standin/proxy_tcp_client.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

#ifndef QV_AGENT_LAB_PATH
#error "QV_AGENT_LAB_PATH must name the lab program"
#endif

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string kAgentIdentity = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f:bench-proxy-token";
constexpr size_t kBlock = 1 << 20;     // the data: one random MiB, repeated
constexpr size_t kWrite = 64 * 1024;   // the service's and the servers' write size

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double cpuSeconds(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; in >> x;) f.push_back(x);
  if (f.size() < 13) return 0;
  return (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <class P>
bool eventually(P pred, Steady::duration limit) {
  auto until = Steady::now() + limit;
  while (Steady::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string sha256(std::span<const uint8_t> data) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  return hex(d, sizeof d);
}

// The data every transfer sends: the block repeated.
struct Payload {
  std::vector<uint8_t> block;
  size_t total;
  std::string digest;
  explicit Payload(size_t total) : block(kBlock), total(total) {
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    for (size_t at = 0; at < total; at += kBlock) EVP_DigestUpdate(c, block.data(), std::min(kBlock, total - at));
    uint8_t d[SHA256_DIGEST_LENGTH];
    EVP_DigestFinal_ex(c, d, nullptr);
    EVP_MD_CTX_free(c);
    digest = hex(d, sizeof d);
  }
  // The piece at `at`, at most `n` bytes, not crossing a block end.
  std::span<const uint8_t> at(size_t pos, size_t n) const {
    size_t off = pos % kBlock;
    return std::span<const uint8_t>(block.data() + off, std::min({n, kBlock - off, total - pos}));
  }
};

qv::Error sendAll(qv::Conn& c, const Payload& p) {
  for (size_t pos = 0; pos < p.total;) {
    auto piece = p.at(pos, kWrite);
    if (auto e = qv::writeAll(c, piece)) return e;
    pos += piece.size();
  }
  return {};
}

// Reads exactly out.size() bytes (fewer when the stream ends).
size_t receiveAll(qv::Conn& c, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = c.read(out.subspan(got, std::min<size_t>(out.size() - got, 256 * 1024)));
    if (!n) break;
    got += *n;
  }
  return got;
}

struct Figures {
  double mbps = 0, cpuPerGB = 0;
  bool ok = false;
  std::string note;
};

void print(const char* what, const Figures& r) {
  std::printf("%-5s %9.1f MB/s", what, r.mbps);
  if (r.cpuPerGB > 0) std::printf("  agent %.2f CPU s/GB", r.cpuPerGB);
  std::printf("  sha256 %s%s%s\n", r.ok ? "ok" : "MISMATCH", r.note.empty() ? "" : "  ", r.note.c_str());
}

// Service -> agent -> TCP sink.
Figures push(qv::standin::TunnelService& t, pid_t agent, const Payload& p, std::vector<uint8_t>& sinkBuf) {
  Figures r;
  auto ln = qv::TCPListener::listen("127.0.0.1:0");
  if (!ln) return r.note = ln.error().message(), r;
  std::shared_ptr<qv::TCPListener> l(std::move(*ln));
  std::atomic<size_t> sunk{0};
  Steady::time_point sinkDone;
  std::thread sink([&] {
    auto c = l->accept();
    if (!c) return;
    sunk = receiveAll(**c, sinkBuf);
    sinkDone = Steady::now();
    (*c)->close();
  });
  auto ws = qv::standin::openProxyTCP(t, l->addr().address, qv::Context::withTimeout(qv::Context::background(), 30s));
  if (!ws) {
    l->close();
    sink.join();
    return r.note = ws.error().message(), r;
  }
  auto verdict = (*ws)->readMessage(4096);
  if (!verdict || *verdict != "OK\n") {
    l->close();
    sink.join();
    return r.note = "verdict " + (verdict ? *verdict : verdict.error().message()), r;
  }
  const double cpu0 = cpuSeconds(agent);
  const auto t0 = Steady::now();
  auto e = sendAll(**ws, p);
  sink.join();
  const double secs = std::chrono::duration<double>(sinkDone - t0).count();
  const double cpu = cpuSeconds(agent) - cpu0;
  (void)(*ws)->close();
  l->close();
  if (e) r.note = "send: " + e.message();
  r.mbps = static_cast<double>(sunk.load()) / 1e6 / secs;
  r.cpuPerGB = cpu / (static_cast<double>(sunk.load()) / 1e9);
  r.ok = sunk.load() == p.total && sha256(std::span<const uint8_t>(sinkBuf.data(), sunk.load())) == p.digest;
  return r;
}

// TCP source -> agent -> service.
Figures pull(qv::standin::TunnelService& t, pid_t agent, const Payload& p, std::vector<uint8_t>& buf) {
  Figures r;
  auto ln = qv::TCPListener::listen("127.0.0.1:0");
  if (!ln) return r.note = ln.error().message(), r;
  std::shared_ptr<qv::TCPListener> l(std::move(*ln));
  std::atomic<bool> go{false};
  std::thread source([&] {
    auto c = l->accept();
    if (!c) return;
    while (!go) std::this_thread::sleep_for(1ms);
    (void)sendAll(**c, p);
    (*c)->close();
  });
  auto ws = qv::standin::openProxyTCP(t, l->addr().address, qv::Context::withTimeout(qv::Context::background(), 30s));
  if (!ws) {
    l->close();
    source.join();
    return r.note = ws.error().message(), r;
  }
  auto verdict = (*ws)->readMessage(4096);
  if (!verdict || *verdict != "OK\n") {
    go = true;
    l->close();
    source.join();
    return r.note = "verdict " + (verdict ? *verdict : verdict.error().message()), r;
  }
  const double cpu0 = cpuSeconds(agent);
  const auto t0 = Steady::now();
  go = true;
  size_t got = receiveAll(**ws, buf);
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const double cpu = cpuSeconds(agent) - cpu0;
  source.join();
  (void)(*ws)->close();
  l->close();
  r.mbps = static_cast<double>(got) / 1e6 / secs;
  r.cpuPerGB = cpu / (static_cast<double>(got) / 1e9);
  r.ok = got == p.total && sha256(std::span<const uint8_t>(buf.data(), got)) == p.digest;
  return r;
}

// Plain TLS 1.3 on the same loopback: client sends, server receives.
Figures plainTLS(const Payload& p, std::vector<uint8_t>& buf) {
  Figures r;
  auto ca = qv::standin::makeCA("bench proxy-tcp CA");
  if (!ca) return r.note = ca.error().message(), r;
  auto cert = qv::standin::makeServerCert(*ca, {"localhost"}, {"127.0.0.1"});
  if (!cert) return r.note = cert.error().message(), r;
  qv::net::TLSConfig sc;
  sc.minVersion = qv::net::TLSVersion::TLS13;
  sc.certificate = qv::net::TLSCertificate{cert->certPEM, cert->keyPEM};
  qv::net::TLSConfig cc;
  cc.minVersion = qv::net::TLSVersion::TLS13;
  cc.insecureSkipVerify = true;
  auto sctx = qv::net::TLSContext::make(sc, qv::net::TLSRole::Server);
  if (!sctx) return r.note = sctx.error().message(), r;
  auto ln = qv::TCPListener::listen("127.0.0.1:0");
  if (!ln) return r.note = ln.error().message(), r;
  std::shared_ptr<qv::TCPListener> l(std::move(*ln));
  size_t got = 0;
  Steady::time_point done;
  std::thread server([&] {
    auto c = l->accept();
    if (!c) return;
    auto t = qv::net::tlsServer(*c, *sctx, qv::Context::withTimeout(qv::Context::background(), 10s));
    if (!t) return;
    got = receiveAll(**t, buf);
    done = Steady::now();
    (void)(*t)->close();
  });
  auto c = qv::dialTCP(l->addr().address, qv::Context::withTimeout(qv::Context::background(), 10s));
  if (!c) {
    l->close();
    server.join();
    return r.note = c.error().message(), r;
  }
  auto t = qv::net::tlsClient(*c, cc, qv::Context::withTimeout(qv::Context::background(), 10s));
  if (!t) {
    (*c)->close();
    l->close();
    server.join();
    return r.note = t.error().message(), r;
  }
  const auto t0 = Steady::now();
  auto e = sendAll(**t, p);
  server.join();
  (void)(*t)->close();
  l->close();
  if (e) r.note = "send: " + e.message();
  r.mbps = static_cast<double>(got) / 1e6 / std::chrono::duration<double>(done - t0).count();
  r.ok = got == p.total && sha256(std::span<const uint8_t>(buf.data(), got)) == p.digest;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line: the agent's pid is there to attach a profiler to.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 256;
  if (auto why = qv::testsupport::netnsUnavailable()) {
    std::printf("skipping the proxy-tcp benchmark: needs root and network namespaces: %s\n", why->c_str());
    return 0;
  }
  // This thread and everything it starts (the stand-in, the agent, the TCP
  // servers) share one fresh namespace.
  if (auto e = qv::standin::setupLabNetwork()) {
    std::printf("skipping the proxy-tcp benchmark: %s\n", e.message().c_str());
    return 0;
  }
  qv::testsupport::TempDir dir;
  qv::standin::LabOptions o;
  o.dir = dir.file("lab");
  o.wss = false;
  o.controlSocket = false;
  auto lab = qv::standin::Lab::start(o);
  if (!lab) {
    std::fprintf(stderr, "stand-in: %s\n", lab.error().message().c_str());
    return 1;
  }
  std::vector<std::string> env{
      "HOME=" + dir.path(),
      "XDG_CONFIG_HOME=" + dir.file("config"),
      "SSL_CERT_FILE=" + (*lab)->caFile(),
      "QUORVANE_AUTH=" + kAgentIdentity,
      "QUORVANE_LAB_HANDOFF_SOCKET=" + dir.file("handoff.sock"),
      "QUORVANE_LAB_PATH_ROOT=" + dir.path(),
      "PATH=/usr/bin:/bin",
  };
  const std::string out = dir.file("agent.out"), err = dir.file("agent.err");
  auto agent = std::make_unique<qv::testsupport::ChildProcess>(
      QV_AGENT_LAB_PATH, std::vector<std::string>{"-background", "-debug.fasterstart"}, env, out, err);
  if (!eventually([&] { return (*lab)->tunnel().connected(); }, 60s)) {
    std::fprintf(stderr, "the lab agent did not connect\n%s%s", readFile(out).c_str(), readFile(err).c_str());
    return 1;
  }

  const Payload p(mib << 20);
  std::vector<uint8_t> buf(p.total);
  std::printf("proxy-tcp through the lab agent, %zu MiB each way (pid %d)\n", mib, static_cast<int>(agent->pid()));
  Figures up = push((*lab)->tunnel(), agent->pid(), p, buf);
  print("push", up);
  Figures down = pull((*lab)->tunnel(), agent->pid(), p, buf);
  print("pull", down);
  Figures tls = plainTLS(p, buf);
  print("tls", tls);
  if (tls.mbps > 0)
    std::printf("ratio to plain TLS: push %.3f, pull %.3f\n", up.mbps / tls.mbps, down.mbps / tls.mbps);

  agent.reset();
  (*lab)->stop();
  return up.ok && down.ok && tls.ok ? 0 : 1;
}
