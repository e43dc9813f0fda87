/*
 * Checks the tunnel's frame format from both ends: how payloads are classified, how appendFrame
 * lays them out, and how FrameReader recovers them from a byte stream. The reader tests share one
 * cycle: write into space(), commit() the count written, then call next() until it yields nothing.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "tunnel/frame.hpp"

namespace qv::tunnel {
namespace {

using testing::bytesOf;
using testing::textOf;

TEST(Frame, ClassifiesPayloads) {
  // Control words match only as the whole payload and in exact case, so a prefix, a longer word or
  // a trailing line feed makes it Data.
  struct Case {
    std::string payload;
    FrameKind kind;
  } cases[] = {
      {"", FrameKind::Empty},         {"PING", FrameKind::Ping},   {"PONG", FrameKind::Pong},
      {"PINGPONG", FrameKind::Data},  {"ping", FrameKind::Data},   {"PIN", FrameKind::Data},
      {"PONG\n", FrameKind::Data},    {std::string(12, 'x'), FrameKind::Data},
  };
  for (auto& c : cases) EXPECT_EQ(classifyFrame(bytesOf(c.payload)), c.kind) << c.payload;
}

TEST(Frame, EncodesLengthBigEndianThenPayload) {
  std::vector<uint8_t> out;
  appendFrame(out, bytesOf("PING"));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 4, 'P', 'I', 'N', 'G'}));
  // appendFrame adds to what is there, so the first frame must go.
  out.clear();
  std::string big(0x1234, 'z');
  appendFrame(out, bytesOf(big));
  ASSERT_EQ(out.size(), 2u + 0x1234);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
}

// Feeds `wire` in pieces of `step` bytes and collects the payloads.
std::vector<std::string> decode(const std::vector<uint8_t>& wire, size_t step) {
  FrameReader fr;
  std::vector<std::string> got;
  size_t off = 0;
  for (;;) {
    while (auto p = fr.next()) got.push_back(textOf(*p));
    // Tested only after draining, so frames completed by the last commit are still collected.
    if (off == wire.size()) break;
    auto sp = fr.space();
    // space() may offer less than a step, so large steps shrink to fit.
    size_t n = std::min({step, sp.size(), wire.size() - off});
    std::copy_n(wire.begin() + static_cast<ptrdiff_t>(off), n, sp.begin());
    fr.commit(n);
    off += n;
  }
  return got;
}

TEST(Frame, ReaderReassemblesAcrossAnySplit) {
  std::vector<std::string> payloads = {"PING", "", std::string(1228, 'a'), std::string(65535, 'b'), "PONG",
                                       std::string(65535, 'c'), "tail-of-stream"};
  std::vector<uint8_t> wire;
  for (auto& p : payloads) appendFrame(wire, bytesOf(p));
  // Step 1 splits even the two-byte length; 70000 spans more than one 65537-byte frame.
  for (size_t step : {size_t{1}, size_t{3}, size_t{1229}, size_t{70000}, wire.size()}) {
    EXPECT_EQ(decode(wire, step), payloads) << "step " << step;
  }
}

TEST(Frame, TruncatedFrameStaysBufferedAndBounded) {
  // A length that promises more than ever arrives yields nothing; the buffer
  // never grows beyond two of the largest frames.
  std::vector<uint8_t> wire = {0xff, 0xff};
  wire.resize(2 + 1000, 'x');
  FrameReader fr;
  auto sp = fr.space();
  std::copy(wire.begin(), wire.end(), sp.begin());
  fr.commit(wire.size());
  EXPECT_FALSE(fr.next());
  EXPECT_EQ(fr.buffered(), wire.size());
  EXPECT_LE(fr.space().size() + fr.buffered(), 2 * (kFrameHeader + kMaxFramePayload));
}

}  // namespace
}  // namespace qv::tunnel
