#include <gtest/gtest.h>

#include <vector>

#include "tunnel/ws_conn.hpp"

namespace qv::tunnel {
namespace {

TEST(WebsocketMask, MatchesTheBytewiseRuleAtEveryOffsetAndLength) {
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  for (uint64_t offset : {0u, 1u, 2u, 3u, 5u, 1229u}) {
    for (size_t len : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 1200u}) {
      std::vector<uint8_t> data(len), want(len);
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
      for (size_t i = 0; i < len; ++i) want[i] = data[i] ^ key[(offset + i) % 4];
      websocketMask(data, key, offset);
      EXPECT_EQ(data, want) << "offset " << offset << " length " << len;
      // The same operation unmasks.
      websocketMask(data, key, offset);
      for (size_t i = 0; i < len; ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i * 31 + 7));
    }
  }
  // "Hello" masked with the key of RFC 6455 section 5.7.
  const uint8_t rfcKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::vector<uint8_t> hello{'H', 'e', 'l', 'l', 'o'};
  websocketMask(hello, rfcKey, 0);
  EXPECT_EQ(hello, (std::vector<uint8_t>{0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

}  // namespace
}  // namespace qv::tunnel
