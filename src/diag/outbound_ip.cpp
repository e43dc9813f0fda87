/*
 * Finds the local address for a target by connecting a UDP socket to a resolver and reading back
 * the socket's own name. The target itself is not connected to; it only selects which resolver is
 * used. getOutboundIP supplies the resolvers from the build settings, and getOutboundIPVia does
 * the work.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/build_settings.hpp"
#include "core/conn.hpp"
#include "diag/mtr_packet.hpp"

namespace qv::diag {

std::optional<IPAddr> getOutboundIPVia(const IPAddr& target, std::string_view resolverV4,
                                       std::string_view resolverV6) {
  auto hp = splitHostPort(target.is4() ? resolverV4 : resolverV6);
  if (!hp) return std::nullopt;
  auto ip = IPAddr::parse(hp->first);
  // A resolver of the other family is refused, so its source address cannot be returned for this
  // target.
  if (!ip || ip->is4() != target.is4()) return std::nullopt;
  int port = 0;
  for (char c : hp->second) {
    // Testing port before each step keeps it at 655359 or less, so a long run of digits cannot
    // overflow the int.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (hp->second.empty() || port > 65535) return std::nullopt;

  sockaddr_storage ss{};
  unsigned len = ip->toSockaddr(static_cast<uint16_t>(port), ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IPAddr> out;
  // Connecting a UDP socket only picks a route and a source address;
  // nothing is sent.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0)
      out = IPAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&local));
  }
  ::close(fd);
  return out;
}

std::optional<IPAddr> getOutboundIP(const IPAddr& target) {
  const auto& s = buildSettings();
  return getOutboundIPVia(target, s.resolverV4, s.resolverV6);
}

}  // namespace qv::diag
