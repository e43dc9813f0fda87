// The heartbeat handler echoes the sender's information, byte for byte.
#include <gtest/gtest.h>

#include "sctp/packet/param/heartbeat_info.hpp"
#include "sctp/packet/param/state_cookie.hpp"
#include "sctp/socket/heartbeat_handler.hpp"

namespace qv::sctp {
namespace {

// Feeds the handler one heartbeat with information and two without, and expects an acknowledgement
// carrying equal bytes for the first and a null result for the others.
TEST(HeartbeatHandler, EchoesTheInformationOrIgnoresAHeartbeatWithout) {
  HeartbeatHandler h;
  chunkHeartbeat hb;
  auto info = std::make_shared<paramHeartbeatInfo>();
  info->heartbeatInformation = SharedBytes(Bytes{1, 2, 3, 4, 5});
  hb.params.push_back(info);
  auto ack = h.handleHeartbeat(hb);
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->params.size(), 1u);
  // The parameters are held by base pointer, so the cast also proves that the reply carries the
  // right parameter type.
  auto echoed = std::dynamic_pointer_cast<paramHeartbeatInfo>(ack->params[0]);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->heartbeatInformation, info->heartbeatInformation);

  EXPECT_FALSE(h.handleHeartbeat(chunkHeartbeat()));
  chunkHeartbeat other;
  // A parameter of another type counts as no information.
  other.params.push_back(std::make_shared<paramStateCookie>());
  EXPECT_FALSE(h.handleHeartbeat(other));
}

}  // namespace
}  // namespace qv::sctp
