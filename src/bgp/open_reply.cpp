/*
 * Produces the agent's own OPEN: makeOpenReply turns the configured identifier into bytes, passing
 * on any error, and leaves assembly and length checks to CraftOpenMessage.
 */
#include "bgp/open_reply.hpp"

#include <arpa/inet.h>

#include <string>

#include "core/build_settings.hpp"

namespace qv::bgp {

Result<std::vector<uint8_t>> agentBGPIdentifier() {
  std::string text(buildSettings().bgpIdentifier);
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return fail(Error::withDetail(ErrBadIdentifier, text));
  const auto* p = reinterpret_cast<const uint8_t*>(&a.s_addr);  // already network order
  return std::vector<uint8_t>(p, p + 4);
}

Result<BGPMessageOpen> makeOpenReply(uint32_t ourAS) {
  auto id = agentBGPIdentifier();
  if (!id) return fail(id.error());
  const uint16_t v4 = lookup(Afi, "ipv4"), v6 = lookup(Afi, "ipv6");
  const uint8_t unicast = lookup(Safi, "unicast");
  constexpr uint8_t receive = 1;
  // Written out: header 19, fixed fields 10, parameter header 2, AS 6, multiprotocol 12, add-path
  // 10, route refresh 2, together 61.
  return CraftOpenMessage(ourAS, kOpenReplyHoldTime, std::move(*id), {{v4, unicast}, {v6, unicast}},
                          /*routeRefresh=*/true, {{v4, unicast, receive}, {v6, unicast, receive}});
}

}  // namespace qv::bgp
