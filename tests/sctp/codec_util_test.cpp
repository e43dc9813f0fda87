// Serial numbers, padding, CRC-32C (both paths), shared buffers and the
// names that log lines print.
#include <gtest/gtest.h>

#include <random>

#include "codec_test_util.hpp"

namespace qv::sctp {
namespace {

using namespace qv::sctp::codectest;

// Checks the small helpers that the codec is built on, each against fixed expected values.
// Serial-number comparisons and padding run through tables of inputs and results. The CRC-32C
// cases tie the table path to known checksums and then use it as the reference for the hardware
// path. The shared-buffer test follows one allocation from its creation to its release, and the
// last test pins the exact text of printed enum values.
TEST(CodecSerial, ComparisonsAroundWrapAndHalfSpace) {
  struct Case {
    uint32_t a, b;
    bool lt, lte, gt, gte;
  };
  const Case cases[] = {
      {1, 2, true, true, false, false},
      {2, 1, false, false, true, true},
      {5, 5, false, true, false, true},
      {4294967295u, 0, true, true, false, false},
      {0, 4294967295u, false, false, true, true},
      // Exactly half the space apart: GT both ways, LT neither.
      {0, 2147483648u, false, false, true, true},
      {2147483648u, 0, false, false, true, true},
      {0, 2147483647u, true, true, false, false},
      {2147483647u, 0, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(sna32LT(c.a, c.b), c.lt);
    EXPECT_EQ(sna32LTE(c.a, c.b), c.lte);
    EXPECT_EQ(sna32GT(c.a, c.b), c.gt);
    EXPECT_EQ(sna32GTE(c.a, c.b), c.gte);
  }
  // The 16-bit comparisons follow the same rule with half the space at 32768, so 0 and 32768 are
  // each GT the other and 65535 comes just before 0.
  struct Case16 {
    uint16_t a, b;
    bool lt, lte, gt;
  };
  const Case16 cases16[] = {
      {65535, 0, true, true, false},
      {0, 65535, false, false, true},
      {0, 32768, false, false, true},
      {32768, 0, false, false, true},
      {7, 7, false, true, false},
      {1, 3, true, true, false},
  };
  for (const auto& c : cases16) {
    SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(sna16LT(c.a, c.b), c.lt);
    EXPECT_EQ(sna16LTE(c.a, c.b), c.lte);
    EXPECT_EQ(sna16GT(c.a, c.b), c.gt);
  }
}

TEST(CodecPadding, GetPaddingAndPadByte) {
  // Padding is what brings a length up to the next multiple of 4: 1 needs 3, 4 needs none, and 5
  // needs 3 to reach 8.
  const int want[] = {0, 3, 2, 1, 0, 3};
  for (int n = 0; n < 6; n++) EXPECT_EQ(getPadding(n), want[n]) << n;
  EXPECT_EQ(getPadding(size_t{7}), 1);
  Bytes b = {1};
  padByte(b, 3);
  EXPECT_EQ(b, (Bytes{1, 0, 0, 0}));
  // A negative count must leave the buffer alone, so the size stays at the 4 bytes the previous
  // call produced.
  padByte(b, -2);
  EXPECT_EQ(b.size(), 4u);
}

// RFC 3720 appendix B.4 vectors, plus the classic check value.
TEST(CodecCrc32c, KnownVectorsOnBothPaths) {
  Bytes zeros(32, 0), ones(32, 0xff), inc(32), dec(32);
  for (int i = 0; i < 32; i++) {
    inc[i] = uint8_t(i);
    dec[i] = uint8_t(31 - i);
  }
  const Bytes iscsi = {0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0x04, 0,
                       0,    0,    0, 0x14, 0, 0, 0, 0x18, 0x28, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes data;
    uint32_t crc;
  };
  // The empty input gives 0 because the CRC starts from all ones and is inverted at the end, and
  // with no data between them the two cancel.
  const Case cases[] = {
      {"32 zeros", zeros, 0x8A9136AA},   {"32 ones", ones, 0x62A8AB43},
      {"incrementing", inc, 0x46DD794E}, {"decrementing", dec, 0x113FDB5C},
      {"iSCSI read", iscsi, 0xD9963A56}, {"123456789", bytesOf("123456789"), 0xE3069283},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.data, crc32cImpl::table), c.crc) << c.name;
    // Unlike the sweep in the next test, nothing skips this line on a CPU without SSE4.2, so a
    // request for the hardware path has to return the right value there too.
    EXPECT_EQ(crc32c(c.data, crc32cImpl::hardware), c.crc) << c.name;
  }
}

TEST(CodecCrc32c, FastPathMatchesTableForAllLengthsAndAlignments) {
  if (!crc32cHardwareAvailable()) GTEST_SKIP() << "CPU without SSE4.2: only the table path exists here";
  // A fixed seed gives the same bytes on each run, so a reported length and offset can be
  // reproduced.
  std::mt19937 rng(42);
  // The longest span is 8192 bytes at offset 7 and ends at byte 8199, inside these 8216. Longer
  // lengths or larger offsets need a larger buffer.
  Bytes buf(8200 + 16);
  for (auto& b : buf) b = uint8_t(rng());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 800; n++) lengths.push_back(n);
  // Past 800 only chosen lengths run, among them 6144 and 6151, which are 3 * 2048 and seven bytes
  // more.
  for (size_t n : {1227u, 1228u, 1500u, 2047u, 3 * 64u, 3 * 256u, 3 * 2048u, 3 * 2048u + 7, 8192u}) lengths.push_back(n);
  for (size_t n : lengths)
    for (size_t off : {0u, 1u, 3u, 7u}) {
      std::span<const uint8_t> s(buf.data() + off, n);
      // ASSERT ends the test at the first mismatch, because a broken path could otherwise report
      // thousands of failures.
      ASSERT_EQ(crc32c(s, crc32cImpl::hardware), crc32c(s, crc32cImpl::table)) << "len " << n << " off " << off;
    }
}

TEST(CodecCrc32c, PacketChecksumTreatsChecksumFieldAsZero) {
  Bytes d = datagram({rawChunk(ctCookieAck, 0, {})}, false);
  // The plain CRC can serve as the expected value only while the checksum field in the datagram is
  // still zero, so it has to be taken before the bytes below change.
  const uint32_t plain = crc32c(d, crc32cImpl::table);
  // The SCTP common header holds its checksum in bytes 8 to 11, after two 2-byte ports and a
  // 4-byte tag. Dirtying two of them must not change the result.
  d[8] = 0xde;
  d[9] = 0xad;
  EXPECT_EQ(generatePacketChecksum(d, crc32cImpl::table), plain);
  EXPECT_EQ(generatePacketChecksum(d, crc32cImpl::hardware), plain);
}

TEST(CodecSharedBytes, ViewsKeepTheBufferAliveAndClampSlices) {
  SharedBytes view;
  // The weak pointer watches the allocation without owning it, so it shows when the last
  // SharedBytes lets go.
  std::weak_ptr<const uint8_t[]> weak;
  {
    SharedBytes whole(Bytes{1, 2, 3, 4, 5, 6});
    weak = whole.buffer();
    // The arguments are offset and length. Once the block ends, this view is the only owner left.
    view = whole.slice(2, 3);
  }
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(view.toVector(), (Bytes{3, 4, 5}));
  EXPECT_EQ(view.slice(1).toVector(), (Bytes{4, 5}));
  EXPECT_TRUE(view.slice(10).empty());
  // Clamping stops at the end of the view, not of the buffer: one byte of the view is left after
  // offset 2, although the buffer still holds the 6 behind it.
  EXPECT_EQ(view.slice(2, 100).size(), 1u);
  // The slices made above were temporaries and are gone already, so dropping this view frees the
  // buffer.
  view = SharedBytes();
  EXPECT_TRUE(weak.expired());
}

TEST(CodecNames, EnumeratedValuesPrintTheirNames) {
  EXPECT_EQ(String(ctPayloadData), "DATA");
  EXPECT_EQ(String(ctInitAck), "INIT-ACK");
  EXPECT_EQ(String(ctHeartbeatAck), "HEARTBEAT-ACK");
  EXPECT_EQ(String(ctShutdownComplete), "SHUTDOWN-COMPLETE");
  EXPECT_EQ(String(ctReconfig), "RECONFIG");
  EXPECT_EQ(String(ctForwardTSN), "FORWARD-TSN");
  EXPECT_EQ(String(static_cast<chunkType>(12)), "Unknown ChunkType: 12");

  EXPECT_EQ(String(PayloadTypeWebRTCString), "WebRTC String");
  EXPECT_EQ(String(PayloadTypeWebRTCBinaryEmpty), "WebRTC Binary (Empty)");
  // The unknown identifier has no name of its own and prints through the fallback with its value,
  // 0.
  EXPECT_EQ(String(PayloadTypeUnknown), "Unknown Payload Protocol Identifier: 0");
  EXPECT_EQ(String(static_cast<PayloadProtocolIdentifier>(52)), "Unknown Payload Protocol Identifier: 52");

  EXPECT_EQ(String(heartbeatInfo), "Heartbeat Info");
  EXPECT_EQ(String(outSSNResetReq), "Outgoing SSN Reset Request Parameter");
  EXPECT_EQ(String(forwardTSNSupp), "Forward TSN supported");
  EXPECT_EQ(String(adaptLayerInd), "Adaptation Layer Indication");
  // The fallback prints decimal, so 0x8007 appears as 32775.
  EXPECT_EQ(String(static_cast<paramType>(0x8007)), "Unknown ParamType: 32775");

  EXPECT_EQ(String(reconfigResultSuccessNOP), "0: Success - Nothing to do");
  EXPECT_EQ(String(reconfigResultErrorRequestAlreadyInProgress), "4: Error - Request already in progress");
  EXPECT_EQ(String(reconfigResultInProgress), "6: In progress");
  EXPECT_EQ(String(static_cast<reconfigResult>(9)), "Unknown reconfigResult: 9");

  EXPECT_EQ(String(unresolvableAddress), "Unresolvable IP");
  EXPECT_EQ(String(restartOfAnAssociationWithNewAddresses), "Restart Of An Association With New Addresses");
  EXPECT_EQ(String(static_cast<errorCauseCode>(99)), "Unknown CauseCode: 99");

  EXPECT_EQ(String(hmacResv1), "HMAC Reserved (0x00)");
  EXPECT_EQ(String(hmacResv2), "HMAC Reserved (0x02)");
  EXPECT_EQ(String(static_cast<hmacAlgorithm>(7)), "Unknown HMAC Algorithm type: 7");
}

}  // namespace
}  // namespace qv::sctp
