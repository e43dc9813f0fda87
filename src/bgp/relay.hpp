// The relay of one router connection to the service: a websocket on a new
// stream of the tunnel session, announced by a PROXY line.
#pragma once

#include <string>

#include "mux/tunnel_session.hpp"
#include "core/channel.hpp"
#include "core/conn.hpp"

namespace qv::bgp {

inline constexpr const char* kBGPRelayURL = "http://blah/bgp-session-relay";
inline constexpr Duration kRelayHandshakeTimeout = std::chrono::seconds(60);
inline constexpr Duration kRelayReadTimeout = std::chrono::seconds(100);
inline constexpr Duration kRelayWriteTimeout = std::chrono::seconds(90);
inline constexpr size_t kRelayCopyBuffer = 32768;

// Carries `router` to the service until either direction fails, then
// closes both; `handedOver` (the parent's first read) goes right after the
// PROXY line. A router that matches no session and brought no bytes is
// refused. `wsClosed`, when given, fires once the websocket's close (which
// runs on a task of its own) has finished, or at once when there was no
// websocket to close: a worker waits for it before it ends, so that what the
// router said last, and the close, are not lost with the process.
void handleBGPConnection(ConnPtr router, const TunnelSession& tunnel, const Bytes& handedOver,
                         std::shared_ptr<Event> wsClosed = nullptr);

// The two copy tasks between `router` and the websocket `ws`, each logging
// its failure as "<name>: remote(read)->infra failed: ..." and so on; returns
// once the first of them has failed (the other ends when the caller closes
// the two connections). The websocket's deadlines run on `wsClock` (its
// stream's clock), the router socket's on the real clock.
void relayCopyBothWays(const ConnPtr& router, const ConnPtr& ws, const char* name,
                       const std::shared_ptr<Clock>& wsClock = realClock());

}  // namespace qv::bgp
