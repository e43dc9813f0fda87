/*
 * Converts IP addresses between text, socket address structures and one 16-byte form. IPv4 sits
 * behind a fixed 12-byte prefix, and is4() compares just that prefix, so an IPv4 address and its
 * mapped IPv6 spelling compare equal and print alike. The address bytes stay in network order
 * throughout; of the numbers handled here, the port alone needs converting.
 */
#include "core/ip_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace qv {

namespace {
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IPAddr IPAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::array<uint8_t, 16> x{};
  std::memcpy(x.data(), kV4Prefix.data(), kV4Prefix.size());
  x[12] = a;
  x[13] = b;
  x[14] = c;
  x[15] = d;
  return IPAddr(x);
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);  // inet_pton needs a terminated string
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a4.s_addr);
    return v4(p[0], p[1], p[2], p[3]);
  }
  std::array<uint8_t, 16> a6{};
  if (inet_pton(AF_INET6, s.c_str(), a6.data()) == 1) return IPAddr(a6);
  return std::nullopt;
}

std::optional<IPAddr> IPAddr::fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copied rather than cast, since sa need not be aligned for the larger type. The caller must
    // supply the full structure for the family.
    std::memcpy(&in, sa, sizeof in);
    const auto* p = reinterpret_cast<const uint8_t*>(&in.sin_addr.s_addr);
    return v4(p[0], p[1], p[2], p[3]);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> x{};
    std::memcpy(x.data(), &in6.sin6_addr, 16);
    return IPAddr(x);
  }
  return std::nullopt;
}

bool IPAddr::is4() const { return std::memcmp(b_.data(), kV4Prefix.data(), kV4Prefix.size()) == 0; }

std::string IPAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  }
  return buf;
}

unsigned IPAddr::toSockaddr(uint16_t port, sockaddr_storage& out) const {
  // Clearing everything also leaves the IPv6 flow label and scope id at zero; this class does not
  // carry a scope.
  std::memset(&out, 0, sizeof out);
  if (is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, b_.data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, b_.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace qv
