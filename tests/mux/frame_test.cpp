/*
 * Pins the wire format of mux frames against bytes written out by hand. A shared table is run
 * through encodeFrame and decodeHeader separately, so a mistake made the same way in both is still
 * caught. Further tests cover the length field at its limit and the payload of window updates.
 */
#include <gtest/gtest.h>

#include "mux/frame.hpp"

namespace qv::mux {
namespace {

struct GoldenFrame {
  const char* name;
  Command cmd;
  uint32_t streamId;
  Bytes data;
  // Typed out and not computed, since peers depend on these exact bytes.
  Bytes wire;
};

// Every frame kind as it travels: version, command, length (LE), id (LE), data.
const std::vector<GoldenFrame>& goldenFrames() {
  static const std::vector<GoldenFrame> frames = {
      {"open stream 3", Command::open, 3, {}, {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"close stream 3", Command::close, 3, {}, {0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"data 'hi' on 5", Command::data, 5, {'h', 'i'}, {0x01, 0x02, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 'h', 'i'}},
      {"no-op on 0", Command::noop, 0, {}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"window update on 2", Command::windowUpdate, 2,
       {0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
       {0x01, 0x04, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"open stream 0x01020304", Command::open, 0x01020304, {}, {0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}},
  };
  return frames;
}

TEST(Frame, GoldenBytesOfEveryKind) {
  for (const auto& g : goldenFrames()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(encodeFrame(g.cmd, g.streamId, g.data), g.wire);
    FrameHeader h = decodeHeader(g.wire.data());
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.command, static_cast<uint8_t>(g.cmd));
    EXPECT_EQ(h.length, g.data.size());
    EXPECT_EQ(h.streamId, g.streamId);
  }
}

TEST(Frame, LargestDataFrameLengthField) {
  Bytes data(kMaxFrameData, 0xab);
  Bytes f = encodeFrame(Command::data, 7, data);
  ASSERT_EQ(f.size(), 8 + 32767u);
  // 32767 is 0x7fff, sent low byte first as ff 7f.
  EXPECT_EQ(f[2], 0xff);
  EXPECT_EQ(f[3], 0x7f);
}

TEST(Frame, WindowUpdateIsConsumedThenWindow) {
  auto w = decodeWindowUpdate(encodeWindowUpdate({0x11223344, 0x55667788}));
  ASSERT_TRUE(w);
  // The two values differ in every byte, so swapped fields or a wrong byte order would show.
  EXPECT_EQ(w->consumed, 0x11223344u);
  EXPECT_EQ(w->window, 0x55667788u);
  EXPECT_EQ(encodeWindowUpdate({1, 2}), (Bytes{1, 0, 0, 0, 2, 0, 0, 0}));
  // The payload must be exactly 8 bytes; one too few or too many is refused.
  EXPECT_FALSE(decodeWindowUpdate(Bytes(7)));
  EXPECT_FALSE(decodeWindowUpdate(Bytes(9)));
}

}  // namespace
}  // namespace qv::mux
