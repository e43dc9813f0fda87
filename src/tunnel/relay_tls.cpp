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
  if (val.empty()) return false;
  bool same = val == Version;
  return rule == KeyLogRule::SameAsVersion ? same : !same;
}

net::KeyLogSink stderrKeyLog() {
  return [](std::string_view line) {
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

}  // namespace qv::tunnel
