/*
 * Gathers the agent's health figures into one snapshot, renders it as Prometheus text or as
 * readable lines, and serves both over a small HTTP server bound to loopback or a Unix socket. A
 * request runs the handler installed by Endpoint::start, which calls the source function for a
 * fresh snapshot and hands it to a renderer; the renderers take their figures from that snapshot
 * alone. Server and client side both put the address through parseListen, so they accept the same
 * spellings. The endpoint owns the server and the thread running it, and its destructor must stop
 * the first before it joins the second.
 */
#include "agent/metrics.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "control/memory_stats.hpp"
#include "core/build_settings.hpp"
#include "core/conn.hpp"
#include "core/context.hpp"
#include "core/ip_addr.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "net/http_server.hpp"

namespace qv::metrics {

// The one kind behind each refusal of parseListen, with the offending text as detail, so a caller
// can test the kind instead of the wording.
const ErrorKind errMetricsNotLocal("the health endpoint listens only on loopback or a Unix socket");

namespace {

// Wall clock rather than a steady clock, because the figures are published as Unix times. Setting
// the system clock therefore shifts ages computed from them, even below zero.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Taken when the program starts (static initialisation), not at the first
// look.
const int64_t processStart = unixNow();

bool isLoopback(const IPAddr& ip) {
  const auto& b = ip.bytes();
  if (ip.is4()) return b[12] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

// Prometheus label values: backslash, double quote and line feed escaped.
std::string escapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // A single pass over the input, so a backslash added by one escape is not escaped again by
  // another.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the text strictly in call order. The caller must write a family before its samples and
// keep the samples of one name together, as the format groups them; nothing here checks that.
class Exposition {
 public:
  // A metric's HELP and TYPE lines, once per name.
  void family(const char* name, const char* type, const char* help) {
    out_ += strprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  // Writes one line, such as name{kind="fast"} 3. Only label values are escaped: metric and label
  // names go out as given and must already be valid.
  void sample(const char* name, const std::vector<std::pair<const char*, std::string>>& labels, double value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i) out_ += ',';
        out_ += labels[i].first;
        out_ += "=\"";
        out_ += escapeLabel(labels[i].second);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    // Whole numbers are printed in full because %.6g keeps six significant digits: the Unix time
    // 1700000123 would become 1.7e+09. The finiteness test and the bound come first so that the
    // cast to long long stays in range. A fraction such as 0.0425 takes the other branch.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
      out_ += std::to_string(static_cast<long long>(value));
    } else {
      out_ += strprintf("%.6g", value);
    }
    out_ += '\n';
  }
  void one(const char* name, const char* type, const char* help, double value) {
    family(name, type, help);
    sample(name, {}, value);
  }
  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string utcText(int64_t unix) {
  // Zero stands for a moment that has not come, such as a backend that was never up, and must not
  // print as a date in 1970.
  if (unix <= 0) return "never";
  time_t t = static_cast<time_t>(unix);
  tm tmv{};
  // gmtime_r fills the caller's own tm; gmtime would share one static buffer between threads.
  gmtime_r(&t, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tmv);
  return buf;
}

// Shows the two largest units and cuts off the rest without rounding: 3725 seconds give 1h2m,
// 90061 give 1d1h.
std::string ageText(int64_t seconds) {
  // Both ends of an age are wall-clock readings, so a clock set back can make the difference
  // negative.
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return strprintf("%llds", static_cast<long long>(seconds));
  if (seconds < 3600) return strprintf("%lldm%llds", static_cast<long long>(seconds / 60),
                                       static_cast<long long>(seconds % 60));
  if (seconds < 86400) return strprintf("%lldh%lldm", static_cast<long long>(seconds / 3600),
                                        static_cast<long long>(seconds % 3600 / 60));
  return strprintf("%lldd%lldh", static_cast<long long>(seconds / 86400),
                   static_cast<long long>(seconds % 86400 / 3600));
}

// Changes unit only at ten of the next one, which keeps small figures exact: 10239 prints as 10239
// B, 10240 as 10.0 KiB. MiB is the largest unit, so 5 GiB prints as 5120.0 MiB.
std::string bytesText(uint64_t n) {
  if (n < 10 * 1024) return strprintf("%llu B", static_cast<unsigned long long>(n));
  if (n < 10ull * 1024 * 1024) return strprintf("%.1f KiB", static_cast<double>(n) / 1024);
  return strprintf("%.1f MiB", static_cast<double>(n) / (1024 * 1024));
}

std::string backendName(const tunnel::TunnelHealth::Backend& b) {
  // Without a transport there is no route to show, so the dialer's number has to identify the
  // entry.
  if (b.transport.empty()) return strprintf("dialer %zu", b.info.dialer);
  std::string local = b.localIP == "255.255.255.255" ? std::string("socks5") : b.localIP;
  return b.transport + " " + local + " -> " + b.relay;
}

// A missing key gives 0 instead of an error, so one figure that could not be read does not cost
// the whole snapshot.
uint64_t statusFigure(const MemoryStats& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return v;
  return 0;
}

}  // namespace

Result<ListenAddress> parseListen(const std::string& text) {
  ListenAddress a;
  if (text.rfind("unix:", 0) == 0 || (!text.empty() && text[0] == '/')) {
    a.unix = true;
    a.path = text.rfind("unix:", 0) == 0 ? text.substr(5) : text;
    // The address built here is thrown away; the call only tests the path. Endpoint::start and
    // fetch convert the same path again and ignore the result, relying on this check. A relative
    // path such as unix:agent.sock is refused too.
    sockaddr_un sa{};
    if (a.path.empty() || a.path[0] != '/' || !unixSocketAddress(a.path, sa))
      return fail(Error::withDetail(errMetricsNotLocal, "bad Unix socket path " + text));
    return a;
  }
  auto hp = splitHostPort(text);
  if (!hp) return fail(Error::withDetail(errMetricsNotLocal, text + " is not host:port"));
  std::string host = hp->first;
  // Replaced by hand, so no name lookup decides where localhost leads. Other host names fail the
  // IP parse below.
  if (host == "localhost") host = "127.0.0.1";
  auto ip = IPAddr::parse(host);
  if (!ip) return fail(Error::withDetail(errMetricsNotLocal, text + " (the host must be a loopback IP or localhost)"));
  if (!isLoopback(*ip)) return fail(Error::withDetail(errMetricsNotLocal, text + " is not a loopback address"));
  a.hostport = joinHostPort(ip->str(), hp->second);
  return a;
}

HealthSnapshot takeSnapshot(bool configured) {
  HealthSnapshot s;
  // The renderers compute ages against this reading, not against the time of rendering. The
  // sources below are read one after another, so their figures can lie a moment apart.
  s.nowUnix = unixNow();
  s.processStartUnix = processStart;
  s.version = Version;
  s.buildTime = BuildTime;
  s.configured = configured;
  s.tunnel = tunnel::observeTunnel();
  // The same call returns the live sessions and fills in the totals.
  s.relays = bgp::liveRelays(&s.relayTotals);
  MemoryStats m = readMemoryStats();
  s.residentBytes = statusFigure(m, "VmRSS");
  s.threads = statusFigure(m, "Threads");
  return s;
}

std::string renderPrometheus(const HealthSnapshot& s) {
  Exposition e;
  e.family("quorvane_build_info", "gauge", "The agent's version and build time.");
  // The value is a constant 1; the information is in the labels.
  e.sample("quorvane_build_info", {{"version", s.version}, {"built", s.buildTime}}, 1);
  e.one("quorvane_process_start_time_seconds", "gauge", "When the agent process started (Unix time).",
        static_cast<double>(s.processStartUnix));
  e.one("quorvane_process_resident_memory_bytes", "gauge", "Resident set size of the agent process.",
        static_cast<double>(s.residentBytes));
  e.one("quorvane_process_threads", "gauge", "Threads of the agent process.", static_cast<double>(s.threads));
  e.one("quorvane_agent_configured", "gauge", "1 when the agent has an identity, 0 while it waits for provisioning.",
        s.configured ? 1 : 0);

  // A tunnel not yet built and one that is down both give 0, so the series exists from the first
  // scrape on.
  const bool up = s.tunnel && s.tunnel->up;
  e.one("quorvane_tunnel_up", "gauge", "1 while the tunnel to the service is up.", up ? 1 : 0);
  e.one("quorvane_tunnel_up_since_seconds", "gauge",
        "When the tunnel came up (Unix time); 0 before it came up.",
        s.tunnel ? static_cast<double>(s.tunnel->upSinceUnix) : 0);

  // Without a tunnel these metrics are left out rather than sent as zeros, which would read as
  // measurements.
  if (s.tunnel) {
    const auto& t = *s.tunnel;
    // Shared by the per-backend families so that their series can be matched with each other. The
    // relay and local address are part of a series' identity: if a dialer's change, its figures
    // continue under a new series.
    auto labels = [](const tunnel::TunnelHealth::Backend& b) {
      return std::vector<std::pair<const char*, std::string>>{
          {"transport", b.transport.empty() ? std::string("unknown") : b.transport},
          {"local", b.localIP},
          {"relay", b.relay},
          {"dialer", std::to_string(b.info.dialer)}};
    };
    size_t nUp = 0;
    for (const auto& b : t.backends) nUp += b.info.up ? 1 : 0;
    e.one("quorvane_tunnel_backends_up", "gauge", "Backend connections up now.", static_cast<double>(nUp));
    e.family("quorvane_tunnel_backend_up", "gauge",
             "1 while this dialer's backend connection (transport, local address, relay) is up.");
    for (const auto& b : t.backends) e.sample("quorvane_tunnel_backend_up", labels(b), b.info.up ? 1 : 0);
    e.family("quorvane_tunnel_backend_state_since_seconds", "gauge",
             "When this backend connection last came up or went down (Unix time); 0: never up.");
    for (const auto& b : t.backends)
      e.sample("quorvane_tunnel_backend_state_since_seconds", labels(b), static_cast<double>(b.info.sinceUnix));
    e.family("quorvane_tunnel_backend_connects_total", "counter", "Backend connections this dialer made.");
    for (const auto& b : t.backends)
      e.sample("quorvane_tunnel_backend_connects_total", labels(b), static_cast<double>(b.info.connects));
    e.family("quorvane_tunnel_backend_dial_failures_total", "counter", "Failed dials of this dialer.");
    for (const auto& b : t.backends)
      e.sample("quorvane_tunnel_backend_dial_failures_total", labels(b), static_cast<double>(b.info.dialFailures));
    e.family("quorvane_tunnel_backend_last_pong_seconds", "gauge",
             "When the relay last answered this backend connection's ping (Unix time).");
    // Only for connections that are up, since a pong time from an ended connection says nothing
    // about the present.
    for (const auto& b : t.backends)
      if (b.info.up) e.sample("quorvane_tunnel_backend_last_pong_seconds", labels(b), static_cast<double>(b.info.lastPong));
    e.family("quorvane_tunnel_backend_unacked_segments", "gauge",
             "Unacknowledged TCP segments of this backend connection (TCP only).");
    // kUnknownTXQ marks a missing figure and is not a count; exported as a number it would look
    // like a real backlog.
    for (const auto& b : t.backends)
      if (b.info.up && b.info.TXQ != tunnel::FCConn::kUnknownTXQ)
        e.sample("quorvane_tunnel_backend_unacked_segments", labels(b), static_cast<double>(b.info.TXQ));

    // Held in milliseconds, exported in seconds: 42.5 ms becomes 0.0425.
    e.one("quorvane_sctp_srtt_seconds", "gauge", "Smoothed round-trip time of the SCTP association.",
          t.sctp.srttMs / 1000.0);
    e.one("quorvane_sctp_cwnd_bytes", "gauge", "Congestion window of the SCTP association.", t.sctp.cwnd);
    e.one("quorvane_sctp_receive_window_bytes", "gauge", "Receive window this side advertises.",
          t.sctp.receiveWindow);
    e.one("quorvane_sctp_peer_receive_window_bytes", "gauge", "Receive window the service advertised last.",
          t.sctp.peerReceiveWindow);
    e.one("quorvane_sctp_mtu_bytes", "gauge", "Path MTU the association uses.", t.sctp.mtu);
    e.one("quorvane_sctp_buffered_bytes", "gauge", "Bytes queued or in flight, not yet acknowledged.",
          static_cast<double>(t.sctp.bufferedBytes));
    e.family("quorvane_sctp_retransmissions_total", "counter",
             "Retransmission events: retransmission timer expiries (t3) and fast retransmissions.");
    e.sample("quorvane_sctp_retransmissions_total", {{"kind", "t3_timeout"}}, static_cast<double>(t.sctp.t3Timeouts));
    e.sample("quorvane_sctp_retransmissions_total", {{"kind", "fast"}}, static_cast<double>(t.sctp.fastRetransmissions));
    e.family("quorvane_sctp_packets_total", "counter", "SCTP packets sent and received.");
    e.sample("quorvane_sctp_packets_total", {{"direction", "sent"}}, static_cast<double>(t.sctp.packetsSent));
    e.sample("quorvane_sctp_packets_total", {{"direction", "received"}}, static_cast<double>(t.sctp.packetsReceived));
    e.one("quorvane_mux_streams_open", "gauge", "Multiplexer streams open in the tunnel.",
          static_cast<double>(t.muxStreams));
  }

  e.one("quorvane_bgp_relay_workers", "gauge", "Relay worker processes alive (one per relayed BGP session).",
        static_cast<double>(s.relays.size()));
  e.family("quorvane_bgp_relay_workers_started_total", "counter", "Relay workers started, by kind.");
  // workersStarted counts both kinds, so the passive ones are the remainder: 12 started with 5
  // active gives 7. This needs activeStarted to be counted in workersStarted as well.
  e.sample("quorvane_bgp_relay_workers_started_total", {{"kind", "passive"}},
           static_cast<double>(s.relayTotals.workersStarted - s.relayTotals.activeStarted));
  e.sample("quorvane_bgp_relay_workers_started_total", {{"kind", "active"}},
           static_cast<double>(s.relayTotals.activeStarted));
  e.one("quorvane_bgp_relay_workers_ended_total", "counter", "Relay workers that ended.",
        static_cast<double>(s.relayTotals.workersEnded));
  e.family("quorvane_bgp_relay_bytes_total", "counter",
           "BGP bytes relayed by this agent's workers, ended sessions included.");
  e.sample("quorvane_bgp_relay_bytes_total", {{"direction", "from_router"}}, static_cast<double>(s.relayTotals.fromRouter));
  e.sample("quorvane_bgp_relay_bytes_total", {{"direction", "to_router"}}, static_cast<double>(s.relayTotals.toRouter));
  e.family("quorvane_bgp_relay_session_bytes_total", "counter", "BGP bytes of one live relayed session.");
  for (const auto& r : s.relays) {
    // Sessions without counts are skipped, because a 0 would claim that nothing was relayed.
    if (!r.counted) continue;
    // Each session yields two samples that differ only in direction. The state is a label, so a
    // session that changes state goes on under a new series, and its series stop when it leaves
    // the live list; the totals above also cover ended sessions.
    for (auto [dir, n] : {std::pair{"from_router", r.fromRouter}, std::pair{"to_router", r.toRouter}}) {
      e.sample("quorvane_bgp_relay_session_bytes_total",
               {{"pid", std::to_string(r.pid)},
                {"kind", r.active ? "active" : "passive"},
                {"state", bgp::relayStateName(r.state)},
                {"local", r.local},
                {"router", r.router},
                {"direction", dir}},
               static_cast<double>(n));
    }
  }
  return e.take();
}

std::string renderReadable(const HealthSnapshot& s) {
  std::string out;
  out += strprintf("agent: version %s, up %s, resident memory %s, %llu threads\n", s.version.c_str(),
                   ageText(s.nowUnix - s.processStartUnix).c_str(), bytesText(s.residentBytes).c_str(),
                   static_cast<unsigned long long>(s.threads));
  // Ends the report here, since an agent without an identity has no tunnel or sessions to
  // describe. renderPrometheus still writes its basic gauges in that case.
  if (!s.configured) {
    out += "identity: none yet, waiting for provisioning (run quorvane-client-agent from a terminal)\n";
    return out;
  }
  // Unlike a missing identity, a missing tunnel does not end the report: the relay section still
  // follows.
  if (!s.tunnel) {
    out += "tunnel: not up yet (connecting)\n";
  } else {
    const auto& t = *s.tunnel;
    size_t nUp = 0;
    for (const auto& b : t.backends) nUp += b.info.up ? 1 : 0;
    out += strprintf("tunnel: %s since %s (%s), %zu of %zu backend connections up\n", t.up ? "up" : "DOWN",
                     utcText(t.upSinceUnix).c_str(), ageText(s.nowUnix - t.upSinceUnix).c_str(), nUp,
                     t.backends.size());
    for (const auto& b : t.backends) {
      out += strprintf("  %s: %s since %s, %llu connections, %llu failed dials\n", backendName(b).c_str(),
                       b.info.up ? "up" : "down", utcText(b.info.sinceUnix).c_str(),
                       static_cast<unsigned long long>(b.info.connects),
                       static_cast<unsigned long long>(b.info.dialFailures));
    }
    // The first retransmission figure is the sum of the two in brackets: 3 timeouts and 4 fast
    // ones print as 7.
    out += strprintf(
        "sctp: srtt %.1f ms, cwnd %s, receive window %s (service's %s), %llu retransmissions (%llu timeouts, "
        "%llu fast), %llu packets out, %llu in\n",
        t.sctp.srttMs, bytesText(t.sctp.cwnd).c_str(), bytesText(t.sctp.receiveWindow).c_str(),
        bytesText(t.sctp.peerReceiveWindow).c_str(),
        static_cast<unsigned long long>(t.sctp.t3Timeouts + t.sctp.fastRetransmissions),
        static_cast<unsigned long long>(t.sctp.t3Timeouts), static_cast<unsigned long long>(t.sctp.fastRetransmissions),
        static_cast<unsigned long long>(t.sctp.packetsSent), static_cast<unsigned long long>(t.sctp.packetsReceived));
    out += strprintf("multiplexer: %zu streams open\n", t.muxStreams);
  }
  const auto& rt = s.relayTotals;
  out += strprintf("bgp relay: %zu workers (%llu started, %llu ended), %s from routers, %s to routers\n",
                   s.relays.size(), static_cast<unsigned long long>(rt.workersStarted),
                   static_cast<unsigned long long>(rt.workersEnded), bytesText(rt.fromRouter).c_str(),
                   bytesText(rt.toRouter).c_str());
  for (const auto& r : s.relays) {
    // A worker whose counts are not there yet is listed as starting whatever its state, with its
    // age since launch in place of addresses and byte counts.
    if (r.state == bgp::RelayState::Starting || !r.counted) {
      out += strprintf("  %s worker %d: starting (for %s)\n", r.active ? "active" : "passive", static_cast<int>(r.pid),
                       ageText(s.nowUnix - r.startedUnix).c_str());
      continue;
    }
    out += strprintf("  %s %s -> %s: %s since %s, %s from router, %s to router (worker %d)\n",
                     r.active ? "active" : "passive", r.router.c_str(), r.local.c_str(), bgp::relayStateName(r.state),
                     utcText(r.relayingSinceUnix).c_str(), bytesText(r.fromRouter).c_str(),
                     bytesText(r.toRouter).c_str(), static_cast<int>(r.pid));
  }
  return out;
}

// Binding and listening happen on the caller's thread, so an address already in use comes back as
// an error from here instead of being lost on the serving thread. The server calls source for each
// page it renders, off the caller's thread, so source must be callable from there and stay valid
// as long as the Endpoint lives.
Result<std::unique_ptr<Endpoint>> Endpoint::start(const std::string& listen, std::function<HealthSnapshot()> source) {
  auto addr = parseListen(listen);
  if (!addr) return fail(addr.error());
  std::unique_ptr<Endpoint> ep(new Endpoint());
  std::shared_ptr<TCPListener> l;
  if (addr->unix) {
    sockaddr_un sa{};
    unixSocketAddress(addr->path, sa);
    // A socket left by an earlier run is replaced; anything else is not.
    struct stat st{};
    // lstat looks at the path itself, so a symbolic link counts as a non-socket and is refused
    // with EEXIST even if it points to a socket. If nothing is there, bind creates the file.
    if (::lstat(addr->path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return fail(sysError("listen unix " + addr->path, EEXIST));
      ::unlink(addr->path.c_str());
    }
    // Close-on-exec keeps programs the agent starts from inheriting the listening socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("socket", errno));
    // Owner and group only: the operator reads it with sudo or as a member
    // of the agent's group.
    mode_t old = ::umask(0117);
    // bind creates the socket file under the umask in force: 0777 without 0117 leaves 0660. The
    // mask belongs to the whole process, so it is put back right after.
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Saved before other calls can overwrite errno. If bind succeeded and listen failed, errno
    // itself holds the reason.
    int bindErr = errno;
    ::umask(old);
    if (rc != 0 || ::listen(fd, 16) != 0) {
      Error e = sysError("listen unix " + addr->path, rc != 0 ? bindErr : errno);
      ::close(fd);
      return fail(e);
    }
    // The listener class works on any listening descriptor, a Unix one included, and fd is left to
    // it from here on.
    l = std::make_shared<TCPListener>(fd);
    ep->where_ = addr->path;
    // Set only once bind and listen have succeeded, so an Endpoint dropped by a failed start does
    // not remove a file it did not create.
    ep->unlinkPath_ = addr->path;
  } else {
    auto tl = TCPListener::listen(addr->hostport);
    if (!tl) return fail(tl.error());
    l = std::shared_ptr<TCPListener>(std::move(*tl));
    // The port is asked of the listener, not taken from the text: with port 0 this shows the one
    // the system chose. parseListen made the host numeric, so parsing it again succeeds.
    ep->where_ = joinHostPort(IPAddr::parse(splitHostPort(addr->hostport)->first)->str(), l->port());
  }

  net::HTTPServerOptions o;
  // These limits bound how long a slow or silent client can hold one of the few workers.
  o.readTimeout = std::chrono::seconds(10);
  o.writeTimeout = std::chrono::seconds(10);
  o.idleTimeout = std::chrono::seconds(30);
  o.maxHeaderBytes = 16 * 1024;
  o.maxBodyBytes = 1024;
  // A couple of scrapers at most: a small pool, a small limit.
  o.workers = 2;
  o.maxRequests = 8;
  ep->server_ = std::make_unique<net::HTTPServer>(
      [source = std::move(source)](net::Request& req) {
        net::Response r;
        const std::string path = req.path();
        // Checked before the path, so a POST to an unknown path gets 405 and not 404.
        if (req.method != "GET" && req.method != "HEAD") {
          r.status = 405;
          r.headers.set("Allow", "GET, HEAD");
          return r;
        }
        if (path == "/metrics") {
          r.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
          // source runs anew for each request; nothing is cached between scrapes.
          r.body = renderPrometheus(source());
        } else if (path == "/health" || path == "/") {
          r.headers.set("Content-Type", "text/plain; charset=utf-8");
          r.body = renderReadable(source());
        } else {
          r.status = 404;
          r.body = "not found: try /metrics or /health\n";
        }
        return r;
      },
      o);
  // Started last, when the server and its handler are complete. The thread holds a plain pointer
  // to the server, which stays valid because the server lives on the heap and the destructor joins
  // before freeing it.
  ep->task_ = std::thread([server = ep->server_.get(), listener = net::tcpListener(l)] {
    (void)server->serve(listener);
  });
  return ep;
}

// The order matters: close makes serve return, join waits for that, and only then is the server
// freed. Joining first would wait on a loop nobody has stopped; freeing first would leave the
// thread with a dangling pointer. The checks allow for an Endpoint that start gave up half-built.
Endpoint::~Endpoint() {
  if (server_) server_->close();
  if (task_.joinable()) task_.join();
  server_.reset();
  // Empty for TCP, where there is no file to remove.
  if (!unlinkPath_.empty()) ::unlink(unlinkPath_.c_str());
}

// path goes into the request line as it is, so it must start with a slash and contain no spaces or
// line breaks. Anything but a 200 answer is an error.
Result<std::string> fetch(const std::string& listen, const std::string& path, Duration timeout) {
  auto addr = parseListen(listen);
  if (!addr) return fail(addr.error());
  ConnPtr conn;
  if (addr->unix) {
    sockaddr_un sa{};
    unixSocketAddress(addr->path, sa);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("socket", errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Error e = sysError("dial unix " + addr->path, errno);
      ::close(fd);
      return fail(e);
    }
    conn = std::make_shared<SocketConn>(fd, "unix");
  } else {
    auto c = dialTCP(addr->hostport, Context::withTimeout(Context::background(), timeout));
    if (!c) return fail(c.error());
    conn = *c;
  }
  // Counted afresh after connecting: over TCP the dial and the exchange each get the full timeout,
  // so a call with 5 seconds can take about 10.
  const TimePoint deadline = realClock()->now() + timeout;
  conn->setDeadline(deadline);
  // HTTP/1.0 with Connection: close lets the end of the stream mark the end of the body, so the
  // reader needs no chunk or length handling.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (auto w = writeString(*conn, req); !w) return fail(w.error());
  std::string in;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = conn->read(buf);
    if (!n) {
      // End of stream is the normal way out. Any other error, a passed deadline included, discards
      // what has arrived.
      if (n.error().is(ErrEOF)) break;
      return fail(n.error());
    }
    in.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Caps memory at 4 MiB if the other side keeps sending. The test follows the append, so the
    // buffer can pass the cap by at most one 16 KiB read.
    if (in.size() > (4u << 20)) return fail(sysError("read " + path, EFBIG));
  }
  conn->close();
  // Both tests are needed: the blank line shows that the headers arrived whole, the prefix that
  // the other side speaks HTTP/1.x.
  auto headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos || in.rfind("HTTP/1.", 0) != 0)
    return fail(sysError("malformed answer from " + listen, EPROTO));
  // In "HTTP/1.0 200 OK" the number starts after the first space and atoi stops at the next one,
  // giving 200. Text that is not a number gives 0 and is refused.
  auto sp = in.find(' ');
  int status = std::atoi(in.c_str() + sp + 1);
  if (status != 200) return fail(sysError(strprintf("HTTP %d from %s", status, listen.c_str()), EPROTO));
  // Skips the four bytes of the blank line that ends the headers.
  return in.substr(headEnd + 4);
}

// The report and the complaint go to separate streams, so a script can capture the first and judge
// by the return value.
int printStatus(const std::string& listen, FILE* out, FILE* err) {
  auto body = fetch(listen, "/health", std::chrono::seconds(5));
  if (!body) {
    std::fprintf(err,
                 "cannot reach the agent's health endpoint at %s: %s\n"
                 "(the agent serves it only when started with -metrics.listen; give the same address here)\n",
                 listen.c_str(), body.error().message().c_str());
    return 1;
  }
  std::fwrite(body->data(), 1, body->size(), out);
  // Flushed here so that the text is out even if the process then ends without the usual stdio
  // cleanup.
  std::fflush(out);
  return 0;
}

}  // namespace qv::metrics
