// The agent's own OPEN, sent to routers that the agent dials itself.
#pragma once

#include "bgp/bgp_open.hpp"

namespace qv::bgp {

inline constexpr uint16_t kOpenReplyHoldTime = 90;

// The OPEN for local AS `ourAS`: hold time 90, the fixed BGP Identifier of
// the build settings, IPv4 and IPv6 unicast, route refresh, and add-path
// receive for both families. 61 bytes once written. Fails only when the
// identifier setting is not a dotted quad.
Result<BGPMessageOpen> makeOpenReply(uint32_t ourAS);

// The identifier setting as four bytes (ErrBadIdentifier when malformed).
Result<std::vector<uint8_t>> agentBGPIdentifier();

}  // namespace qv::bgp
