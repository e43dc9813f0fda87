// What an operator's health view reads of this process's tunnel: plain
// figures gathered from the layers' own counters and atomics, without
// stopping any of them. Nothing in it is secret (no tokens, no identity).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mux/tunnel_session.hpp"
#include "tunnel/connect_session.hpp"
#include "tunnel/fcconn.hpp"

namespace qv::sctp {
class Association;
}

namespace qv::tunnel {

struct TunnelHealth {
  // The association is established and the multiplexer session still open.
  bool up = false;
  int64_t upSinceUnix = 0;  // when the assembly finished

  struct Backend {
    std::string transport;  // "tcp", "sctp", "websocket"
    std::string localIP;    // "255.255.255.255": the SOCKS5 route
    std::string relay;      // host:port, or the relay URL for websockets
    FCConn::BackendInfo info;
  };
  std::vector<Backend> backends;

  struct Sctp {
    double srttMs = 0;
    uint32_t cwnd = 0;
    uint32_t peerReceiveWindow = 0;
    uint32_t receiveWindow = 0;
    uint32_t mtu = 0;
    uint64_t t3Timeouts = 0;
    uint64_t fastRetransmissions = 0;
    uint64_t packetsSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t dataChunksReceived = 0;
    size_t bufferedBytes = 0;
  } sctp;

  size_t muxStreams = 0;
};

// Remembers the assembled tunnel's layers (weakly: the view never keeps a
// closed tunnel alive). The assembly calls it once it is authenticated.
void noteAssembledTunnel(const std::vector<DialerSpec>& plan, const std::shared_ptr<FCConn>& fcc,
                         const std::shared_ptr<sctp::Association>& assoc, const TunnelSession& session);

// The last assembled tunnel now; nullopt before any was assembled.
std::optional<TunnelHealth> observeTunnel();

// "tcp", "sctp", "websocket".
const char* transportName(DialerSpec::Kind k);

}  // namespace qv::tunnel
