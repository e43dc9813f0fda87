// An IP address value (IPv4 or IPv6), kept as 16 bytes with IPv4 addresses
// in their IPv4-mapped form, so that "has an IPv4 form" is one test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace qv {

class IPAddr {
 public:
  IPAddr() = default;  // the IPv6 unspecified address "::"
  explicit IPAddr(const std::array<uint8_t, 16>& b) : b_(b) {}
  static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Dotted quad or IPv6 text (no zone, no brackets); nullopt otherwise.
  static std::optional<IPAddr> parse(std::string_view text);
  // From a socket address of family AF_INET or AF_INET6.
  static std::optional<IPAddr> fromSockaddr(const sockaddr* sa);

  // True for IPv4 addresses, including IPv4-mapped IPv6 ones.
  bool is4() const;
  // Canonical text: dotted quad for IPv4 forms, RFC 5952 for the rest.
  std::string str() const;
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  // Fills a sockaddr_in / sockaddr_in6 (by is4()); returns its length.
  unsigned toSockaddr(uint16_t port, sockaddr_storage& out) const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

}  // namespace qv
