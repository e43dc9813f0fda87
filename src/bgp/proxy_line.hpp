// The PROXY protocol version 1 header line that announces a relayed
// connection to the service.
#pragma once

#include <string>

#include "core/conn.hpp"

namespace qv::bgp {

// "PROXY TCP4 <src ip> <dst ip> <src port> <dst port>\r\n" (TCP6 for IPv6),
// from two connection addresses "host:port"; "PROXY UNKNOWN\r\n" when
// either is not an IP address and port.
std::string proxyProtocolV1Line(const Addr& src, const Addr& dst);

}  // namespace qv::bgp
