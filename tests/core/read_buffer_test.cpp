#include "core/read_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/pipe.hpp"

namespace qv {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(ReadBuffer, PeeksTakesAndReadsExactlyAcrossWrites) {
  auto [a, b] = makePipe();
  ReadBuffer rb(8);
  std::thread writer([&] {
    (void)writeAll(*a, bytes("head"));
    (void)writeAll(*a, bytes("er+body-that-is-longer-than-the-buffer"));
    (void)a->close();
  });
  // What a parser looks at before taking it.
  while (rb.size() < 4) ASSERT_FALSE(rb.fill(*b));
  EXPECT_EQ(text(rb.data()).substr(0, 4), "head");
  rb.consume(4);
  // An exact read longer than the buffer itself.
  std::string got(36, '\0');
  ASSERT_FALSE(rb.readExact(*b, reinterpret_cast<uint8_t*>(got.data()), got.size()));
  EXPECT_EQ(got, "er+body-that-is-longer-than-the-buff");
  // The stream ends part way through the next exact read.
  uint8_t rest[8];
  Error e = rb.readExact(*b, rest, sizeof rest);
  EXPECT_TRUE(e.is(ErrUnexpectedEOF)) << e.message();
  writer.join();
}

TEST(ReadBuffer, FullBufferRefusesToReadAndAppendMovesTheRestForward) {
  auto [a, b] = makePipe();
  ReadBuffer rb(6);
  EXPECT_TRUE(rb.append(bytes("abcdef")));
  EXPECT_TRUE(rb.full());
  Error e = rb.fill(*b);
  EXPECT_TRUE(e.is(ErrShortBuffer)) << e.message();
  EXPECT_FALSE(rb.append(bytes("g")));
  uint8_t two[2];
  EXPECT_EQ(rb.take(two), 2u);
  EXPECT_EQ(text(two), "ab");
  // Room at the front is reused: the rest moves forward.
  EXPECT_TRUE(rb.append(bytes("gh")));
  EXPECT_EQ(text(rb.data()), "cdefgh");
  EXPECT_EQ(rb.take(std::span<uint8_t>()), 0u);
}

}  // namespace
}  // namespace qv
