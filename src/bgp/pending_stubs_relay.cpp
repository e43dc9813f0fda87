// Temporary stand-ins for functions that other parts of the BGP relay
// provide; this file goes away when those land.
#include <arpa/inet.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include "bgp/proxy_line.hpp"
#include "bgp/relay_env.hpp"
#include "bgp/session_table.hpp"
#include "bgp/unpassive.hpp"
#include "control/agent.hpp"
#include "core/log.hpp"

namespace qv::bgp {

namespace {

// The canonical text of an IP address, or "" when `host` is none.
std::string canonicalIP(const std::string& host, int* family) {
  std::string h = host;
  std::string zone;
  // The zone is cut off first because inet_pton does not accept one; it is put back for IPv6 and
  // dropped for IPv4.
  if (auto pct = h.find('%'); pct != std::string::npos) {
    zone = h.substr(pct);
    h.resize(pct);
  }
  char out[INET6_ADDRSTRLEN];
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, out, sizeof out)) {
    *family = AF_INET;
    return out;
  }
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, out, sizeof out)) {
    *family = AF_INET6;
    return std::string(out) + zone;
  }
  return "";
}

}  // namespace

// Canonical text lets differently spelled forms of one IPv6 address compare equal. A host that is
// no IP address is returned as it stands, and an address that does not split is returned whole.
std::string peerHostText(const Addr& a) {
  auto hp = splitHostPort(a.address);
  if (!hp) return a.address;
  int family = 0;
  std::string ip = canonicalIP(hp->first, &family);
  return ip.empty() ? hp->first : ip;
}

// Compares text exactly, so host must be spelled as in the table.
bool sessionMatches(const std::vector<BgpSessionConfig>& table, std::string_view host) {
  for (const auto& s : table)
    if (s.TheirIP == host) return true;
  return false;
}

std::string proxyProtocolV1Line(const Addr& src, const Addr& dst) {
  auto s = splitHostPort(src.address);
  auto d = splitHostPort(dst.address);
  if (!s || !d) return "PROXY UNKNOWN\r\n";
  int fs = 0, fd = 0;
  std::string sip = canonicalIP(s->first, &fs), dip = canonicalIP(d->first, &fd);
  // The line has one family word for both addresses, so a mixed pair cannot be expressed.
  if (sip.empty() || dip.empty() || fs != fd) return "PROXY UNKNOWN\r\n";
  return std::string("PROXY ") + (fs == AF_INET ? "TCP4 " : "TCP6 ") + sip + " " + dip + " " + s->second + " " +
         d->second + "\r\n";
}

RelayEnv& relayEnv() {
  static RelayEnv env;
  return env;
}

void relayExit(const RelayEnv& env, int status) {
  // A hook that returns does not keep the process alive: control goes on to exitProcess.
  if (env.exit) env.exit(status);
  exitProcess(status);
}

Result<SystemLoad> readSystemLoad() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return fail(sysError("sysinfo", errno));
  cpu_set_t set;
  CPU_ZERO(&set);
  // Used when the affinity mask cannot be read; otherwise the count covers only processors this
  // process may run on.
  int cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  // The kernel reports loads as fixed point with 16 fraction bits: 98304 / 65536 = 1.5.
  return SystemLoad{static_cast<double>(si.loads[0]) / 65536.0, cpus};
}

void handleBeingAAgentRelayWorkerUnpassive(const TunnelSession&, const RelayEnv& env) {
  logf("active-session workers are not built yet");
  relayExit(env, 1);
}

}  // namespace qv::bgp
