#include "bgp/proxy_line.hpp"

#include <charconv>
#include <optional>

#include "core/ip_addr.hpp"
#include "core/strfmt.hpp"

namespace qv::bgp {
namespace {

struct Endpoint {
  IPAddr ip;
  uint16_t port = 0;
};

// "host:port" of a connection; a link-local zone is dropped, the line has
// no room for it.
std::optional<Endpoint> endpointOf(const Addr& a) {
  auto hp = splitHostPort(a.address);
  if (!hp) return std::nullopt;
  std::string_view host = hp->first;
  host = host.substr(0, host.find('%'));
  auto ip = IPAddr::parse(host);
  if (!ip) return std::nullopt;
  const std::string& p = hp->second;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) return std::nullopt;
  return Endpoint{*ip, static_cast<uint16_t>(port)};
}

}  // namespace

std::string proxyProtocolV1Line(const Addr& src, const Addr& dst) {
  auto s = endpointOf(src);
  auto d = endpointOf(dst);
  // Both ends of one TCP connection share a family; a mix has no PROXY form.
  if (!s || !d || s->ip.is4() != d->ip.is4()) return "PROXY UNKNOWN\r\n";
  return strprintf("PROXY %s %s %s %u %u\r\n", s->ip.is4() ? "TCP4" : "TCP6", s->ip.str().c_str(),
                   d->ip.str().c_str(), static_cast<unsigned>(s->port), static_cast<unsigned>(d->port));
}

}  // namespace qv::bgp
