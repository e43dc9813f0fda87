// Tunnel assembly: connectSession turns a started session into the tunnel
// session, the client side of the stream multiplexer through which the agent
// and the service exchange everything after start-up.
//
// Bottom up: one dialer per usable (local address, relay, transport), an
// optional probe of them, the FCConn over all of them, a userspace SCTP
// association as client over the FCConn, stream 0 (PPI 51, reliable,
// ordered) read through a BufferBackedIOReadWriteCloser, a multiplexer client
// session over it, and the "AUTH:" exchange on its first stream. Progress
// markers go to standard output; the whole assembly has 60 seconds or the
// process ends with status 1.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/local_config.hpp"
#include "core/clock.hpp"
#include "mux/tunnel_session.hpp"
#include "tunnel/dialer.hpp"

namespace qv {
struct sessionConfig;
}

namespace qv::tunnel {

// "unable to establish any backend connections"
extern const ErrorKind errNoBackendConnections;

// From the start of connectSession to the accepted authentication.
inline constexpr Duration kConnectTimeLimit = std::chrono::seconds(60);
// With -background: trace-level logging of the SCTP layer.
inline constexpr std::string_view kAggressiveSCTPLoggingMarker = "/tmp/quorvane-aggressive-sctp-logging";
// The SCTP association's receive buffer.
inline constexpr uint32_t kTunnelSCTPReceiveBuffer = 1'000'000;
// Stream 0 of the association carries the multiplexer.
inline constexpr uint16_t kTunnelSCTPStream = 0;
inline constexpr uint32_t kTunnelSCTPPPI = 51;
// The most read of the authentication reply.
inline constexpr size_t kAuthReplyMax = 1000;

// One dialer the assembly will make, before it is made (component tests
// compare these).
struct DialerSpec {
  enum class Kind { TCP, SCTP, Websocket };
  Kind kind;
  std::string localIP;  // "255.255.255.255": the SOCKS5 route
  std::string target;   // "host:port" (TCP, SCTP) or the full relay URL (websocket)
  bool operator==(const DialerSpec&) const = default;
};
std::string describe(const DialerSpec& d);

// The addresses of the local network interfaces in the order the system
// lists them, as IP texts; nullopt when the list cannot be obtained.
using InterfaceAddrs = std::optional<std::vector<std::string>>;
InterfaceAddrs listInterfaceAddrs();

// The dialer list for the session's relays (in RelayList order): Weird
// relays only with allowWeird; unparseable URIs and hosts are logged and
// skipped; "tcp" gets the SOCKS5 route first when socks5Allowed; then every
// local address that is neither loopback nor link-local: "wss" whatever the
// families, "tcp" and "sctp" only when the family matches the relay IP's (a
// relay given by name counts as not IPv4). Without an interface list the
// local address is 0.0.0.0, once per relay.
std::vector<DialerSpec> planDialers(const sessionConfig& session, bool allowWeird, bool socks5Allowed,
                                    const InterfaceAddrs& localAddrs);

// The real relay dialers for a plan.
std::vector<DialerPtr> makeDialers(const std::vector<DialerSpec>& plan, const std::string& endpointUUID);

// The assembly's surroundings; the defaults are the real agent's. Only
// component tests change them.
struct ConnectEnv {
  // The time limit runs on this clock.
  std::shared_ptr<Clock> clock = realClock();
  Duration timeLimit = kConnectTimeLimit;
  // Ends the process when the time limit passes (default: exitProcess). If
  // it returns (tests), the assembly is abandoned: its FCConn is closed so
  // the step that is running fails.
  std::function<void(int status)> exit;
  // Default: listInterfaceAddrs.
  std::function<InterfaceAddrs()> interfaceAddrs;
  // Default: makeDialers.
  std::function<std::vector<DialerPtr>(const std::vector<DialerSpec>&, const std::string& endpointUUID)> dialers;
  // Where progress markers go (default: standard output, flushed).
  std::function<void(std::string_view)> progress;
};

// The tunnel session for the identity (in a worker run: UUID "relay" and the
// worker token) and the started session. Errors: the FCConn, SCTP and
// multiplexer failures as they come, errNoBackendConnections, and
// errAuthRejected when the service does not answer exactly "OK".
Result<TunnelSession> connectSession(const LocalConfig& cfg, const sessionConfig& session,
                                     const ConnectEnv& env = {});

// Waits (at most `limit`) until what was written into the last assembled
// tunnel has been acknowledged by the service.
inline constexpr Duration kTunnelDrainLimit = std::chrono::seconds(1);
void drainTunnel(Duration limit);

}  // namespace qv::tunnel
