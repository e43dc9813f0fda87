// TCP MD5 signatures (RFC 2385) on the BGP listening sockets.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "control/bgp_sessions.hpp"
#include "core/error.hpp"
#include "core/ip_addr.hpp"

namespace qv::bgp {

// The kernel's struct tcp_md5sig, byte for byte (216 bytes).
struct tcpMD5sig {
  uint16_t ssFamily;  // AF_INET or AF_INET6, host byte order
  uint8_t ss[126];    // the rest of the peer's socket address, port 0
  uint8_t flags;      // 1: prefixLen is meaningful
  uint8_t prefixLen;
  uint16_t keylen;    // the password's full length
  uint32_t ifIndex;
  uint8_t key[80];
};
static_assert(sizeof(tcpMD5sig) == 216);

tcpMD5sig buildTCPMD5Sig(const IPAddr& peer, std::string_view password);

// setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, buildTCPMD5Sig(...)).
Error setTCPMD5Option(int fd, const IPAddr& peer, std::string_view password);

// Installs on the listening socket `fd` one key per entry of `table` that
// has a password and a peer of the socket's family; logs failures (never a
// password).
void applyMD5s(int fd, const std::vector<BgpSessionConfig>& table);

}  // namespace qv::bgp
