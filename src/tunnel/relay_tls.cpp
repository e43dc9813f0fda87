/*
 * Holds one process-wide root pool and turns it, with an endpoint UUID, into TLS client contexts.
 * The pool has to be set before contexts are requested, since relayTLSConfig reads it at each call
 * and relayTLSContext keeps the result under the pool it saw. Contexts live in a small cache whose
 * key is everything that varies between calls, so a new pool or client certificate leads to a new
 * context while older ones stay valid for their holders.
 */
#include "tunnel/relay_tls.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/build_settings.hpp"
#include "service/client_cert.hpp"

namespace qv::tunnel {

namespace {
std::mutex poolMu;
std::shared_ptr<const net::CertPool>& pool() {
  static std::shared_ptr<const net::CertPool> p;
  return p;
}
}  // namespace

void setDialTLSCertPool(std::shared_ptr<const net::CertPool> p) {
  std::lock_guard lk(poolMu);
  pool() = std::move(p);
}

std::shared_ptr<const net::CertPool> dialTLSCertPool() {
  std::lock_guard lk(poolMu);
  return pool();
}

Result<std::shared_ptr<const net::CertPool>> buildDialTLSCertPool(const std::vector<std::string>& caCerts) {
  if (caCerts.empty()) {
    auto sys = net::CertPool::system();
    if (!sys) return fail(sys.error());
    return std::shared_ptr<const net::CertPool>(*sys);
  }
  // Stays non-null even when no entry held a certificate, so it is not taken for the null that
  // means the system's roots.
  auto p = std::make_shared<net::CertPool>();
  for (auto& pem : caCerts) (void)p->appendPEM(pem);
  return std::shared_ptr<const net::CertPool>(p);
}

std::string relayServerName(const std::string& endpointUUID) {
  std::string t(buildSettings().serverNameTemplate);
  auto at = t.find("%s");
  if (at == std::string::npos) return t;
  return t.replace(at, 2, endpointUUID);
}

bool keyLogSwitch(KeyLogRule rule) {
  const char* v = std::getenv("QUORVANEDEBUGTLS");
  std::string val = v ? v : "";
  // Unset and empty both mean off under either rule; without this, OtherThanVersion would turn the
  // log on for an unset variable.
  if (val.empty()) return false;
  bool same = val == Version;
  return rule == KeyLogRule::SameAsVersion ? same : !same;
}

net::KeyLogSink stderrKeyLog() {
  return [](std::string_view line) {
    // The newline is joined first so that each line goes out in a single fwrite and lines from
    // several threads stay whole.
    std::string l(line);
    l += '\n';
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
  };
}

net::TLSConfig relayTLSConfig(const std::string& endpointUUID, bool keyLog) {
  net::TLSConfig c;
  c.alpn = {"quorvane"};
  c.serverName = relayServerName(endpointUUID);
  c.minVersion = net::TLSVersion::TLS13;
  c.maxVersion = net::TLSVersion::TLS13;
  c.rootCAs = dialTLSCertPool();
  if (auto cert = ourClientCert(); !cert.certPEM.empty()) c.certificate = cert;
  if (keyLog) c.keyLog = stderrKeyLog();
  return c;
}

Result<std::shared_ptr<const net::TLSContext>> relayTLSContext(const std::string& endpointUUID, bool keyLog) {
  // Every dialer of a session asks for the same context: making an OpenSSL
  // context and loading the client key cost about a millisecond each, which
  // the tunnel's start-up would pay once per dialer.
  struct Entry {
    std::string serverName, certPEM;
    // Compared by address; holding the pool here keeps that address from being reused by a later
    // pool.
    std::shared_ptr<const net::CertPool> pool;
    bool keyLog;
    std::shared_ptr<const net::TLSContext> ctx;
  };
  static std::mutex mu;
  static std::vector<Entry> cache;
  auto cfg = relayTLSConfig(endpointUUID, keyLog);
  std::string certPEM = cfg.certificate ? cfg.certificate->certPEM + cfg.certificate->keyPEM : "";
  // Held while the context is made, so dialers starting together wait for the first one's context
  // instead of each making their own.
  std::lock_guard lk(mu);
  for (auto& e : cache)
    if (e.serverName == cfg.serverName && e.certPEM == certPEM && e.pool == cfg.rootCAs && e.keyLog == keyLog)
      return e.ctx;
  auto ctx = net::TLSContext::make(cfg, net::TLSRole::Client);
  // A failure is not cached, so the next call tries again.
  if (!ctx) return ctx;
  // A process has one session (and rarely a new client certificate): a
  // few entries are plenty.
  if (cache.size() >= 4) cache.erase(cache.begin());
  cache.push_back({cfg.serverName, std::move(certPEM), cfg.rootCAs, keyLog, *ctx});
  return *ctx;
}

}  // namespace qv::tunnel
