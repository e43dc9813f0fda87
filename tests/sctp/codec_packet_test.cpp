// Packets and the chunk header: parse and build, checksum rules, padding,
// the chunk-type table.
#include <gtest/gtest.h>

#include "codec_test_util.hpp"

namespace qv::sctp {
namespace {

using namespace qv::sctp::codectest;

// The packet is dropped, so this serves tests that look at the error alone. Verification is on
// unless a test turns it off.
Error parse(const Bytes& d, bool doChecksum = true) {
  packet p;
  return p.unmarshal(doChecksum, shared(d));
}

// Without chunks a datagram is just the 12-byte common header. Cut to 11 bytes it is refused,
// while the full 12 are a valid packet with no chunks.
TEST(CodecPacket, HeaderSizeAndEmptyPacket) {
  Bytes d11 = datagram({});
  d11.resize(11);
  Error e = parse(d11);
  EXPECT_TRUE(e.is(ErrPacketRawTooSmall));
  EXPECT_EQ(e.message(), "raw is smaller than the minimum length for a SCTP packet: raw only 11 bytes, 12 is the minimum length");

  packet p;
  ASSERT_FALSE(p.unmarshal(true, shared(datagram({}))));
  EXPECT_EQ(p.sourcePort, 5000);
  EXPECT_EQ(p.destinationPort, 5001);
  EXPECT_EQ(p.verificationTag, 0x01020304u);
  EXPECT_TRUE(p.chunks.empty());
}

// With doChecksum false, a checksum field of zero is accepted, except when the packet starts with
// INIT or COOKIE ECHO. With doChecksum true, zero is compared like any other value.
TEST(CodecPacket, ZeroChecksumRules) {
  const Bytes dataChunk = rawChunk(ctPayloadData, 3, concat({be32(1), be16(0), be16(0), be32(51), bytesOf("hi")}));
  const Bytes initChunk = rawChunk(ctInit, 0, initFixed());
  const Bytes cookieEcho = rawChunk(ctCookieEcho, 0, bytesOf("cookie"));
  struct Case {
    const char* name;
    Bytes chunk;
    bool doChecksum;
    bool ok;
  };
  const Case cases[] = {
      {"DATA first, unverified", dataChunk, false, true},
      {"DATA first, verified", dataChunk, true, false},
      {"INIT first is always verified", initChunk, false, false},
      {"COOKIE ECHO first is always verified", cookieEcho, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument leaves the checksum field at zero, which is why the expected message
    // says "theirs: 0".
    Bytes d = datagram({c.chunk}, false);
    Error e = parse(d, c.doChecksum);
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (!c.ok) {
      EXPECT_TRUE(e.is(ErrChecksumMismatch));
      EXPECT_EQ(e.message(), strprintf("checksum mismatch theirs: 0 ours: %u", generatePacketChecksum(d)));
    }
  }
  // A wrong non-zero checksum is always caught, whatever doChecksum says.
  Bytes d = datagram({dataChunk});
  // Offset 9 lies inside the checksum field, bytes 8 to 11, so the flipped bit spoils the stored
  // sum and leaves the content as it was.
  d[9] ^= 0x40;
  EXPECT_TRUE(parse(d, false).is(ErrChecksumMismatch));
}

TEST(CodecPacket, ChunkLoopAndHeaderErrors) {
  struct Case {
    const char* name;
    Bytes datagram;
    const ErrorKind* kind;
    std::string text;
  };
  // In rawChunk the fourth argument overrides Length, with -1 keeping the real one, and a fifth
  // argument of 0 leaves out the padding. The first row ends at 12 + 9 = 21, but the next chunk
  // would start at 24. The padding offset 11 counts from the chunk's start, where padding fills 9
  // to 11. Length 3 minus the 4-byte header wraps in 16 bits to 65535, hence "req 65535", and
  // Length 20 asks for 16 bytes where 4 remain. DATA needs 12 bytes after the chunk header, so
  // Length 15 is one short.
  const Case cases[] = {
      {"SHUTDOWN ACK Length 9 without padding (21 bytes)", datagram({rawChunk(ctShutdownAck, 0, Bytes(5, 0), -1, 0)}),
       &ErrParseSCTPChunkNotEnoughData,
       "unable to parse SCTP chunk, not enough data for complete header: offset 24 remaining 21"},
      {"non-zero final padding byte", datagram({rawChunk(ctShutdownAck, 0, Bytes(5, 0), -1, 0), {0, 0, 1}}),
       &ErrChunkHeaderPaddingNonZero, "chunk padding is non-zero at offset: 11 "},
      {"HEARTBEAT ACK is not parsed", datagram({rawChunk(ctHeartbeatAck, 0, rawParam(1, {1, 2, 3, 4}))}),
       &ErrUnmarshalUnknownChunkType, "failed to unmarshal, contains unknown chunk type: HEARTBEAT-ACK"},
      {"type 12", datagram({rawChunk(12, 0, {})}), &ErrUnmarshalUnknownChunkType,
       "failed to unmarshal, contains unknown chunk type: Unknown ChunkType: 12"},
      {"type 0xC0 is not skipped by its upper bits", datagram({rawChunk(0xC1, 0, {})}), &ErrUnmarshalUnknownChunkType,
       "failed to unmarshal, contains unknown chunk type: Unknown ChunkType: 193"},
      {"Length 3", datagram({rawChunk(ctCookieAck, 0, {}, 3)}), &ErrChunkHeaderNotEnoughSpace,
       "not enough data left in SCTP packet to satisfy requested length: remain 0 req 65535 "},
      {"Length beyond the datagram", datagram({rawChunk(ctCookieAck, 0, {1, 2, 3, 4}, 20)}),
       &ErrChunkHeaderNotEnoughSpace, "not enough data left in SCTP packet to satisfy requested length: remain 4 req 16 "},
      {"trailing 3 bytes after a chunk", datagram({rawChunk(ctCookieAck, 0, {}), {0, 0, 0}}),
       &ErrParseSCTPChunkNotEnoughData,
       "unable to parse SCTP chunk, not enough data for complete header: offset 16 remaining 19"},
      {"DATA Length 15", datagram({rawChunk(ctPayloadData, 0, Bytes(11, 0))}), &ErrChunkPayloadSmall,
       "packet is smaller than the header size"},
      {"DATA Length 15 followed by another chunk",
       datagram({rawChunk(ctPayloadData, 0, Bytes(11, 0)), rawChunk(ctCookieAck, 0, {})}), &ErrChunkPayloadSmall,
       "packet is smaller than the header size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = parse(c.datagram);
    EXPECT_TRUE(e.is(*c.kind)) << e.message();
    // The texts are compared exactly, including the space at the end of some of them.
    EXPECT_EQ(e.message(), c.text);
  }
}

TEST(CodecPacket, PaddingIsTestedOnlyOnTheLastChunk) {
  // The same non-zero padding byte, but another chunk follows.
  Bytes d = datagram({rawChunk(ctShutdownAck, 0, Bytes(5, 0), -1, 0), {0, 0, 1}, rawChunk(ctCookieAck, 0, {})});
  packet p;
  // These first 24 bytes are refused in the table above when nothing follows them. The next chunk
  // is still found at the padded offset, 12 + 12 = 24.
  ASSERT_FALSE(p.unmarshal(true, shared(d)));
  ASSERT_EQ(p.chunks.size(), 2u);
  EXPECT_EQ(p.chunks[0]->typ, ctShutdownAck);
  EXPECT_EQ(p.chunks[0]->raw.size(), 5u);
  EXPECT_EQ(p.chunks[1]->typ, ctCookieAck);
}

TEST(CodecPacket, ChunkHeaderDirectly) {
  chunkHeader h;
  Error e = h.unmarshal(shared({0, 0, 0}));
  EXPECT_TRUE(e.is(ErrChunkHeaderTooSmall));
  EXPECT_EQ(e.message(), "raw is too small for a SCTP chunk: raw only 3 bytes, 4 is the minimum length");
  // Length 6 covers the header and two bytes of value. The two bytes behind them do not get into
  // raw.
  ASSERT_FALSE(h.unmarshal(shared({9, 0x55, 0, 6, 0xaa, 0xbb, 0, 0})));
  EXPECT_EQ(h.typ, ctError);
  EXPECT_EQ(h.flags, 0x55);
  EXPECT_EQ(h.raw.toVector(), (Bytes{0xaa, 0xbb}));
}

TEST(CodecPacket, DataWithEmptyUserDataAndZeroCopyUserData) {
  packet p;
  // Length 16 is the smallest DATA chunk accepted, with nothing after the 12 bytes of fields.
  // Flags 0x0f set all four bits the record knows.
  ASSERT_FALSE(p.unmarshal(true, shared(datagram({rawChunk(ctPayloadData, 0x0f, concat({be32(9), be16(2), be16(3), be32(53)}))}))));
  auto d = std::dynamic_pointer_cast<chunkPayloadData>(p.chunks.at(0));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->userData.empty());
  EXPECT_TRUE(d->unordered && d->beginningFragment && d->endingFragment && d->immediateSack);
  EXPECT_EQ(d->tsn, 9u);
  EXPECT_EQ(d->streamIdentifier, 2);
  EXPECT_EQ(d->streamSequenceNumber, 3);
  EXPECT_EQ(d->payloadType, PayloadTypeWebRTCBinary);

  // User data refers into the datagram buffer and keeps it alive.
  auto buf = SharedBytes::copyOf(
      datagram({rawChunk(ctPayloadData, 0x30 | 0x03, concat({be32(1), be16(0), be16(0), be32(51), bytesOf("hello")}))}));
  // Declared outside the block so that the chunk outlives the packet it was parsed from.
  std::shared_ptr<chunkPayloadData> kept;
  {
    packet q;
    ASSERT_FALSE(q.unmarshal(false, buf));
    kept = std::dynamic_pointer_cast<chunkPayloadData>(q.chunks.at(0));
  }
  // The data starts at offset 28: 12 for the packet header, 4 for the chunk header, 12 for the
  // DATA fields. Equal addresses prove that nothing was copied.
  EXPECT_EQ(kept->userData.data(), buf.data() + 12 + 4 + 12);
  // A weak pointer watches the buffer without owning it. With the packet gone and buf emptied, the
  // chunk must be what keeps it alive, and dropping the chunk frees it.
  std::weak_ptr<const uint8_t[]> weak = buf.buffer();
  buf = SharedBytes();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(kept->userData.str(), "hello");
  // Flag bits other than the four are ignored and written as 0.
  EXPECT_EQ(kept->marshal()->at(1), 0x03);
  kept.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(CodecPacket, MarshalPadsEveryChunkAndStoresTheChecksum) {
  packet p;
  p.sourcePort = 1;
  p.destinationPort = 2;
  p.verificationTag = 3;
  auto d = std::make_shared<chunkPayloadData>();
  d->tsn = 10;
  d->userData = SharedBytes::copyOf(std::string_view("abcde"));
  p.chunks.push_back(d);
  p.chunks.push_back(std::make_shared<chunkCookieAck>());
  auto withSum = p.marshal(true);
  ASSERT_TRUE(withSum);
  // 12 + (4 + 12 + 5 + 3 padding) + 4
  ASSERT_EQ(withSum->size(), 40u);
  EXPECT_EQ((*withSum)[14], 0);  // Length high byte
  // Length is 4 + 12 + 5 = 21 and leaves out the padding, which follows at 12 + 21 = 33.
  EXPECT_EQ((*withSum)[15], 21);
  EXPECT_EQ(Bytes(withSum->begin() + 33, withSum->begin() + 36), (Bytes{0, 0, 0}));
  // Running the sum over the finished packet gives the stored value again, so the function must
  // not let the checksum field's content count. The field is written lowest byte first, unlike the
  // Length above.
  const uint32_t sum = generatePacketChecksum(*withSum);
  EXPECT_EQ((*withSum)[8], uint8_t(sum));
  EXPECT_EQ((*withSum)[11], uint8_t(sum >> 24));
  auto without = p.marshal(false);
  ASSERT_TRUE(without);
  EXPECT_EQ(Bytes(without->begin() + 8, without->begin() + 12), (Bytes{0, 0, 0, 0}));

  packet back;
  ASSERT_FALSE(back.unmarshal(true, shared(*withSum)));
  EXPECT_EQ(back.chunks.size(), 2u);
  // The zero checksum passes because verification is off and the first chunk is DATA.
  EXPECT_FALSE(back.unmarshal(false, shared(*without)));
}

TEST(CodecPacket, MarshalReportsChunkBuildErrorsAndOversizedValues) {
  packet p;
  auto hb = std::make_shared<chunkHeartbeatAck>();
  p.chunks.push_back(hb);
  // The new record has no parameter, so its own build error comes back through the packet.
  EXPECT_TRUE(p.marshal(true).error().is(ErrHeartbeatAckParams));

  packet big;
  auto d = std::make_shared<chunkPayloadData>();
  // Length is a 16-bit field, so 70000 bytes cannot be expressed and the build has to fail.
  d->userData = SharedBytes(Bytes(70000, 1));
  big.chunks.push_back(d);
  EXPECT_TRUE(big.marshal(true).error().is(ErrChunkValueTooLong));
}

// The whole list is searched, so a COOKIE ECHO in third place is enough. INIT demands a checksum
// too, but INIT ACK does not.
TEST(CodecPacket, MandatoryChecksum) {
  std::vector<chunkPtr> l = {std::make_shared<chunkPayloadData>(), std::make_shared<chunkSelectiveAck>()};
  EXPECT_FALSE(chunkMandatoryChecksum(l));
  l.push_back(std::make_shared<chunkCookieEcho>());
  EXPECT_TRUE(chunkMandatoryChecksum(l));
  EXPECT_TRUE(chunkMandatoryChecksum({std::make_shared<chunkInit>()}));
  EXPECT_FALSE(chunkMandatoryChecksum({std::make_shared<chunkInitAck>()}));
}

}  // namespace
}  // namespace qv::sctp
