// Chunk records: fields, checks, errors, text forms, and the DATA
// bookkeeping operations.
#include <gtest/gtest.h>

#include "codec_test_util.hpp"

namespace qv::sctp {
namespace {

using namespace qv::sctp::codectest;

// Parses a one-chunk datagram and returns the record.
template <class T>
std::shared_ptr<T> parseOne(const Bytes& chunkBytes) {
  // The chunk bytes go through packet::unmarshal with the checksum verified, so a test covers the
  // packet loop as well as the record. A failed parse, or a count other than one, gives null, and
  // so does a record of another class. A wrong count records no failure of its own, which is why
  // callers test the pointer with ASSERT_TRUE before using it.
  packet p;
  Error e = p.unmarshal(true, shared(datagram({chunkBytes})));
  EXPECT_FALSE(e) << e.message();
  if (e || p.chunks.size() != 1) return nullptr;
  auto r = std::dynamic_pointer_cast<T>(p.chunks[0]);
  EXPECT_TRUE(r);
  return r;
}

// Returns the error as the packet hands it on, not as the record alone would give it. A table row
// therefore fixes the kinds and the text that a user of packet sees.
Error parseErr(const Bytes& chunkBytes) {
  packet p;
  return p.unmarshal(true, shared(datagram({chunkBytes})));
}

// A row passes when the error matches the outer kind, matches the wrapped cause where one is
// named, and has exactly the expected text. INIT and INIT ACK share their layout but report
// different kinds for the same fault, so both appear for the short value, the flags and a bad
// parameter.
TEST(CodecChunk, ValueErrorsOfEachRecord) {
  struct Case {
    const char* name;
    Bytes chunk;
    const ErrorKind* kind;
    const ErrorKind* alsoKind;  // the wrapped cause, when there is one
    // An empty string means that the message is not compared, as in the two rows about cause
    // lengths. Those rows are checked by kind alone.
    std::string text;
  };
  // The sizes sit right at the limits. An INIT value needs 16 fixed bytes, so 15 is one short. A
  // SACK value must be exactly 12 bytes plus 4 for each announced gap block or duplicate: one
  // announced block predicts 16 and gets 12, none predicts 12 and gets 16. FORWARD TSN uses 4
  // bytes for the TSN, so a value of 6 leaves 2, too few for a 4-byte stream entry. In the last
  // RE-CONFIG row the first parameter is whole, and the second has 7 body bytes where a sequence
  // number and a result take 8.
  const Case cases[] = {
      {"INIT with a 12-byte value", rawChunk(ctInit, 0, Bytes(12, 1)), &ErrChunkValueNotLongEnough, nullptr,
       "chunk Value isn't long enough for mandatory parameters exp: 16 actual: 12"},
      {"INIT ACK with a 15-byte value", rawChunk(ctInitAck, 0, Bytes(15, 1)), &ErrChunkNotLongEnoughForParams, nullptr,
       "chunk Value isn't long enough for mandatory parameters exp: 16 actual: 15"},
      {"INIT with flags", rawChunk(ctInit, 1, initFixed()), &ErrChunkTypeInitFlagZero, nullptr,
       "ChunkType of type INIT flags must be all 0"},
      {"INIT ACK with flags", rawChunk(ctInitAck, 0x80, initFixed()), &ErrChunkTypeInitAckFlagZero, nullptr,
       "ChunkType of type INIT ACK flags must be all 0"},
      {"INIT with a parameter Length of 2", rawChunk(ctInit, 0, concat({initFixed(), rawParam(0xC000, {}, 2)})),
       &ErrChunkTypeInitUnmarshalFailed, &ErrParamHeaderSelfReportedLengthShorter,
       "failed to unmarshal INIT body: failed to parse param type: param self reported length is shorter than header "
       "length: param self reported length (2) shorter than header length (4)"},
      {"INIT ACK with a parameter longer than the value",
       rawChunk(ctInitAck, 0, concat({initFixed(), rawParam(7, {1, 2, 3, 4}, 12)})), &ErrInitAckUnmarshalFailed,
       &ErrInitChunkParseParamTypeFailed,
       "failed to unmarshal INIT body: failed to parse param type: param self reported length is longer than header "
       "length: param length (8) shorter than its self reported length (12)"},
      {"SACK with a 11-byte value", rawChunk(ctSack, 0, Bytes(11, 0)), &ErrSackSizeNotLargeEnoughInfo, nullptr,
       "SACK Chunk size is not large enough to contain header: 11 remaining, needs 12 bytes"},
      {"SACK announcing one gap block in 12 bytes", rawChunk(ctSack, 0, concat({be32(1), be32(1500), be16(1), be16(0)})),
       &ErrSackSizeNotMatchPredicted, nullptr, "SACK Chunk size does not match predicted amount from header values"},
      {"SACK with 4 bytes too many", rawChunk(ctSack, 0, concat({be32(1), be32(1500), be16(0), be16(0), be32(5)})),
       &ErrSackSizeNotMatchPredicted, nullptr, "SACK Chunk size does not match predicted amount from header values"},
      {"HEARTBEAT without a value", rawChunk(ctHeartbeat, 0, {}), &ErrHeartbeatNotLongEnoughInfo, nullptr,
       "heartbeat is not long enough to contain Heartbeat Info: 4"},
      {"HEARTBEAT with one byte", rawChunk(ctHeartbeat, 0, {0}), &ErrParseParamTypeFailed, &ErrParamPacketTooShort,
       "failed to parse param type: packet to short"},
      {"HEARTBEAT with a State Cookie", rawChunk(ctHeartbeat, 0, rawParam(7, {1, 2, 3, 4})), &ErrHeartbeatParam, nullptr,
       "heartbeat should only have HEARTBEAT param: instead have State Cookie"},
      {"HEARTBEAT with a short Heartbeat Info", rawChunk(ctHeartbeat, 0, {0, 1, 0, 9, 1, 2, 3, 4}),
       &ErrHeartbeatChunkUnmarshal, &ErrParamHeaderSelfReportedLengthLonger,
       "failed unmarshalling param in Heartbeat Chunk: param self reported length is longer than header length: param "
       "length (8) shorter than its self reported length (9)"},
      {"SHUTDOWN with an 8-byte value", rawChunk(ctShutdown, 0, Bytes(8, 0)), &ErrInvalidChunkSize, nullptr,
       "invalid chunk size"},
      {"SHUTDOWN with a 3-byte value", rawChunk(ctShutdown, 0, Bytes(3, 0)), &ErrInvalidChunkSize, nullptr,
       "invalid chunk size"},
      {"FORWARD TSN with a 6-byte value", rawChunk(ctForwardTSN, 0, Bytes(6, 0)), &ErrMarshalStreamFailed,
       &ErrChunkTooShort, "failed to marshal stream: chunk too short"},
      {"FORWARD TSN with a 3-byte value", rawChunk(ctForwardTSN, 0, Bytes(3, 0)), &ErrChunkTooShort, nullptr,
       "chunk too short"},
      {"ERROR with cause code 99", rawChunk(ctError, 0, concat({be16(99), be16(4)})), &ErrBuildErrorChunkFailed,
       &ErrBuildErrorCaseHandle, "failed build Error Chunk: BuildErrorCause does not handle: Unknown CauseCode: 99"},
      {"ERROR with Cause Length 2", rawChunk(ctError, 0, concat({be16(12), be16(2)})), &ErrBuildErrorChunkFailed,
       &ErrErrorCauseLengthShorter, ""},
      {"ABORT with a cause longer than the value", rawChunk(ctAbort, 0, concat({be16(12), be16(9), {1, 2}})),
       &ErrBuildAbortChunkFailed, &ErrErrorCauseLengthLonger, ""},
      {"RE-CONFIG with one byte", rawChunk(ctReconfig, 0, {1}), &ErrChunkParseParamTypeFailed, &ErrParamPacketTooShort,
       "failed to parse param type: packet to short"},
      {"RE-CONFIG with an unhandled parameter", rawChunk(ctReconfig, 0, rawParam(14, {0, 0, 0, 1})),
       &ErrParamTypeUnhandled, nullptr, "unhandled ParamType: Incoming SSN Reset Request Parameter"},
      {"RE-CONFIG with a short second parameter",
       rawChunk(ctReconfig, 0, concat({rawParam(16, concat({be32(1), be32(1)})), rawParam(16, {0, 0, 0, 1, 0, 0, 0})})),
       &ErrReconfigRespParamTooShort, nullptr, "reconfig response parameter too short"},
  };
  for (const auto& c : cases) {
    // The trace names the row in any failure below, since all rows share the same lines.
    SCOPED_TRACE(c.name);
    Error e = parseErr(c.chunk);
    // A chunk that parses without error ends the whole test here, and the remaining rows do not
    // run, because the checks below need an error to look at.
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.is(*c.kind)) << e.message();
    // is() looks through the wrapping, so one error answers to its outer kind and to the cause
    // inside it.
    if (c.alsoKind) { EXPECT_TRUE(e.is(*c.alsoKind)) << e.message(); }
    if (!c.text.empty()) { EXPECT_EQ(e.message(), c.text); }
  }
}

// Here unmarshal() is called on the record itself with the whole chunk, header included, and no
// packet is involved. That lets the test pair a record with a chunk type that does not belong to
// it.
TEST(CodecChunk, TypeMismatchNamesTheActualType) {
  // Each record handed a chunk of another type.
  const Bytes shutdownAck = rawChunk(ctShutdownAck, 0, {});
  // SHUTDOWN ACK serves as the wrong type for most rows, but chunkShutdownAck would accept it.
  // That row needs a different type, and the SHUTDOWN COMPLETE row uses the same one.
  const Bytes cookieAck = rawChunk(ctCookieAck, 0, {});
  struct Case {
    chunkPtr record;
    Bytes chunk;
    std::string text;
  };
  const Case cases[] = {
      {std::make_shared<chunkAbort>(), shutdownAck, "ChunkType is not of type ABORT: actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkCookieAck>(), shutdownAck, "ChunkType is not of type COOKIEACK: actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkCookieEcho>(), shutdownAck, "ChunkType is not of type COOKIEECHO: actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkError>(), shutdownAck, "ChunkType is not of type ctError, actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkHeartbeat>(), shutdownAck, "ChunkType is not of type HEARTBEAT: actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkInit>(), shutdownAck, "ChunkType is not of type INIT: actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkInitAck>(), shutdownAck, "ChunkType is not of type INIT ACK: actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkSelectiveAck>(), shutdownAck, "ChunkType is not of type SACK: actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkShutdown>(), shutdownAck, "ChunkType is not of type SHUTDOWN: actually is SHUTDOWN-ACK"},
      {std::make_shared<chunkShutdownAck>(), cookieAck, "ChunkType is not of type SHUTDOWN-ACK: actually is COOKIE-ACK"},
      {std::make_shared<chunkShutdownComplete>(), cookieAck,
       "ChunkType is not of type SHUTDOWN-COMPLETE: actually is COOKIE-ACK"},
  };
  // This array runs parallel to cases: entry i is the kind expected for row i. The loop below
  // takes its bound from cases, so a row added, removed or moved there needs the same change here,
  // or the index picks the wrong kind or runs past the end.
  const ErrorKind* kinds[] = {&ErrChunkTypeNotAbort,      &ErrChunkTypeNotCookieAck,  &ErrChunkTypeNotCookieEcho,
                              &ErrChunkTypeNotCtError,    &ErrChunkTypeNotHeartbeat,  &ErrChunkTypeNotTypeInit,
                              &ErrChunkTypeNotInitAck,    &ErrChunkTypeNotSack,       &ErrChunkTypeNotShutdown,
                              &ErrChunkTypeNotShutdownAck, &ErrChunkTypeNotShutdownComplete};
  for (size_t i = 0; i < std::size(cases); i++) {
    Error e = cases[i].record->unmarshal(shared(cases[i].chunk));
    EXPECT_TRUE(e.is(*kinds[i])) << e.message();
    EXPECT_EQ(e.message(), cases[i].text);
  }
  // HEARTBEAT ACK is built only.
  EXPECT_TRUE(chunkHeartbeatAck().unmarshal(shared(rawChunk(ctHeartbeatAck, 0, {}))).is(ErrUnimplemented));
}

TEST(CodecChunk, InitParametersLoop) {
  // IPv4 Address (type 5, action stop) has no record: parsed as unrecognised,
  // and check() refuses the INIT.
  auto init = parseOne<chunkInit>(rawChunk(ctInit, 0, concat({initFixed(), rawParam(5, {10, 0, 0, 1})})));
  ASSERT_TRUE(init);
  // Parsing itself succeeds: the parameter is set aside with its type and action, and the refusal
  // comes later from check(). Code that parses an INIT must therefore also call check() to learn
  // that it is to be refused.
  EXPECT_TRUE(init->params.empty());
  ASSERT_EQ(init->unrecognizedParams.size(), 1u);
  EXPECT_EQ(init->unrecognizedParams[0].typ, ipV4Addr);
  EXPECT_EQ(init->unrecognizedParams[0].unrecognizedAction, paramHeaderUnrecognizedActionStop);
  auto [flag, err] = init->check();
  EXPECT_TRUE(err.is(ErrInitUnknownParam));
  EXPECT_EQ(err.message(), "INIT with unknown param");

  // The top two bits of a parameter type say what to do when it is not known: 00 and 01 stop, 10
  // and 11 skip. So 0x4007 is refused, while 0x8007 and 0xC007 pass.
  struct ActionCase {
    uint16_t type;
    bool refused;
  };
  // Type 7 is the State Cookie, which has a record. Setting 0x0100 gives 0x0107, a type without
  // one whose top bits are still 00, so the stop action can be tested for that pattern too.
  for (ActionCase c : {ActionCase{0x4007, true}, {0x8007, false}, {0xC007, false}, {0x0007 | 0x0100, true}}) {
    auto i = parseOne<chunkInit>(rawChunk(ctInit, 0, concat({initFixed(), rawParam(c.type, {1, 2})})));
    ASSERT_TRUE(i);
    EXPECT_EQ(bool(i->check().second), c.refused) << c.type;
  }

  // A failing body (Zero Checksum with 3 bytes) becomes unrecognised too;
  // ECN Capable and Forward-TSN-Supported are read wherever they stand, also
  // last, and a 1-3 byte remainder is ignored.
  auto init2 = parseOne<chunkInit>(rawChunk(
      ctInit, 0,
      concat({initFixed(9, 100000, 10, 20, 77), rawParam(0x8001, {0, 0, 1}), {0}, rawParam(0x8000, {}),
              rawParam(0x8008, {ctReconfig, ctForwardTSN}), {0, 0}, rawParam(0xC000, {})})));
  // Four parameters went in. The ones with bodies of 3 and 2 bytes are followed by 1 and 2 padding
  // bytes, because the next parameter starts at a multiple of 4. Three end up in params, in the
  // order they were sent, and the Zero Checksum one is set aside.
  ASSERT_TRUE(init2);
  EXPECT_EQ(init2->initiateTag, 9u);
  EXPECT_EQ(init2->advertisedReceiverWindowCredit, 100000u);
  EXPECT_EQ(init2->numOutboundStreams, 10);
  EXPECT_EQ(init2->numInboundStreams, 20);
  EXPECT_EQ(init2->initialTSN, 77u);
  ASSERT_EQ(init2->params.size(), 3u);
  EXPECT_EQ(init2->params[0]->typ, ecnCapable);
  auto ext = std::dynamic_pointer_cast<paramSupportedExtensions>(init2->params[1]);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->ChunkTypes, (std::vector<chunkType>{ctReconfig, ctForwardTSN}));
  EXPECT_TRUE(std::dynamic_pointer_cast<paramForwardTSNSupported>(init2->params[2]));
  ASSERT_EQ(init2->unrecognizedParams.size(), 1u);
  EXPECT_EQ(init2->unrecognizedParams[0].typ, zeroChecksumAcceptable);
  // The set-aside type 0x8001 has the top bits 10, which mean skip, so check() accepts this INIT.
  // A parameter that fails to parse is thus judged by its type bits, just like an unknown one.
  EXPECT_FALSE(init2->check().second);

  auto ack = parseOne<chunkInitAck>(
      rawChunk(ctInitAck, 0, concat({initFixed(), rawParam(7, bytesOf("cookie!!")), rawParam(5, {1, 2, 3, 4})})));
  ASSERT_TRUE(ack);
  // at() throws on an empty list, so a lost cookie fails the test instead of reading out of
  // bounds.
  auto cookie = std::dynamic_pointer_cast<paramStateCookie>(ack->params.at(0));
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->cookie.str(), "cookie!!");
  // INIT ACK does not look at unrecognised parameters.
  EXPECT_FALSE(ack->check().second);
}

// Each failing row leaves the fields that are checked later at bad values too, so the kind
// returned shows which check runs first. The order is initiate tag, inbound streams, outbound
// streams, then the window. The row {1, 0, 0, 0} has three bad fields and must report the inbound
// one. The last two rows fix the limit of the window: 1499 is refused and 1500 accepted.
TEST(CodecChunk, InitChecksInOrder) {
  struct Case {
    uint32_t tag, arwnd;
    uint16_t out, in;
    const ErrorKind* initErr;
    const ErrorKind* ackErr;
  };
  const Case cases[] = {
      {0, 0, 0, 0, &ErrChunkTypeInitInitateTagZero, &ErrChunkTypeInitAckInitateTagZero},
      {1, 0, 0, 0, &ErrInitInboundStreamRequestZero, &ErrInitAckInboundStreamRequestZero},
      {1, 0, 0, 1, &ErrInitOutboundStreamRequestZero, &ErrInitAckOutboundStreamRequestZero},
      {1, 1499, 1, 1, &ErrInitAdvertisedReceiver1500, &ErrInitAckAdvertisedReceiver1500},
      {1, 1500, 1, 1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    chunkInit i;
    chunkInitAck a;
    // Both records are filled through their common base, so they hold identical fields and any
    // difference in the result comes from their own check(). The casts give the two pointers one
    // type, which the braced list needs.
    for (chunkInitCommon* common : {static_cast<chunkInitCommon*>(&i), static_cast<chunkInitCommon*>(&a)}) {
      common->initiateTag = c.tag;
      common->advertisedReceiverWindowCredit = c.arwnd;
      common->numOutboundStreams = c.out;
      common->numInboundStreams = c.in;
    }
    auto [fi, ei] = i.check();
    auto [fa, ea] = a.check();
    // A null kind marks the row that must pass. For these two records the flag goes along with the
    // error: false when the check passes, true when it fails.
    if (!c.initErr) {
      EXPECT_FALSE(ei);
      EXPECT_FALSE(ea);
      EXPECT_FALSE(fi);
      continue;
    }
    EXPECT_TRUE(fi);
    EXPECT_TRUE(ei.is(*c.initErr)) << ei.message();
    EXPECT_TRUE(ea.is(*c.ackErr)) << ea.message();
  }
  // An Error made straight from a kind carries the kind's own text, with no detail added.
  EXPECT_EQ(Error(ErrChunkTypeInitAckInitateTagZero).message(), "ChunkType of type INIT ACK InitiateTag must not be 0");
  EXPECT_EQ(Error(ErrInitAckAdvertisedReceiver1500).message(),
            "INIT ACK Advertised Receiver Window Credit (a_rwnd) must be >= 1500");
}

// Both parameters are 9 bytes long, a 4-byte header and 5 bytes of data, so each would need 3
// bytes of padding. The test shows that the first gets them and the last does not.
TEST(CodecChunk, InitBuildPadsBetweenParametersNotAfterTheLast) {
  chunkInit init;
  init.initiateTag = 1;
  auto r = std::make_shared<paramRandom>();
  r->randomData = SharedBytes(Bytes{1, 2, 3, 4, 5});
  auto hb = std::make_shared<paramHeartbeatInfo>();
  hb->heartbeatInformation = SharedBytes(Bytes{9, 9, 9, 9, 9});
  init.params = {r, hb};
  auto b = init.marshal();
  ASSERT_TRUE(b);
  // 4 header + 16 fixed + 9 + 3 padding + 9, Length without the last padding.
  ASSERT_EQ(b->size(), 41u);
  // The chunk's Length field is the 16-bit number at offset 2 and agrees with the bytes written: 4
  // + 16 + 9 + 3 + 9 = 41.
  EXPECT_EQ(getU16(b->data() + 2), 41);
  // The first parameter starts at 20 and ends at 29, so its padding fills 29 to 31 and the next
  // parameter begins at 32.
  EXPECT_EQ(Bytes(b->begin() + 29, b->begin() + 32), (Bytes{0, 0, 0}));
  EXPECT_EQ((*b)[32], 0);  // next parameter's type, 0x0001
  EXPECT_EQ((*b)[33], 1);

  // The unrecognised parameters are never written.
  init.unrecognizedParams.push_back(paramHeader{});
  EXPECT_EQ(init.marshal()->size(), 41u);

  // Inside a packet the last parameter's padding becomes chunk padding.
  packet p;
  p.chunks.push_back(std::make_shared<chunkInit>(init));
  auto d = p.marshal(true);
  ASSERT_TRUE(d);
  // The packet adds its 12-byte header and rounds the chunk from 41 up to 44.
  EXPECT_EQ(d->size(), 12u + 44u);
  packet back;
  ASSERT_FALSE(back.unmarshal(true, shared(*d)));
  auto i2 = std::dynamic_pointer_cast<chunkInit>(back.chunks.at(0));
  ASSERT_EQ(i2->params.size(), 2u);
  // Reading back gives 5 bytes and not 8, since the Length fields leave the chunk padding out of
  // the last parameter.
  EXPECT_EQ(std::dynamic_pointer_cast<paramHeartbeatInfo>(i2->params[1])->heartbeatInformation.toVector(),
            (Bytes{9, 9, 9, 9, 9}));
}

// The second algorithm in the list is not valid, and its error gains one layer at each level: the
// HMAC parameter, the shared INIT code, then the INIT chunk. All three kinds stay visible to is(),
// and the message reads from the outermost to the innermost.
TEST(CodecChunk, InitBuildWrapsParameterErrors) {
  auto hmac = std::make_shared<paramRequestedHMACAlgorithm>();
  hmac->availableAlgorithms = {hmacSHA128, hmacResv2};
  chunkInit init;
  init.params = {hmac};
  auto e = init.marshal().error();
  EXPECT_TRUE(e.is(ErrChunkTypeInitMarshalFailed));
  EXPECT_TRUE(e.is(ErrInitAckMarshalParam));
  EXPECT_TRUE(e.is(ErrInvalidAlgorithmType));
  EXPECT_EQ(e.message(),
            "failed marshaling INIT common data: unable to marshal parameter for INIT/INITACK: invalid algorithm type: "
            "HMAC Reserved (0x02)");
  // The same bad parameter in an INIT ACK ends in a different outermost kind, so callers can tell
  // which chunk failed to build.
  chunkInitAck ack;
  ack.params = {hmac};
  EXPECT_TRUE(ack.marshal().error().is(ErrInitCommonDataMarshalFailed));
}

// After the TSN and the window come the two counts, then the gap blocks, then the duplicates. The
// value is 12 + 2 * 4 + 2 * 4 = 28 bytes, which is what the size check predicts from the counts.
TEST(CodecChunk, SackFieldsAndText) {
  auto s = parseOne<chunkSelectiveAck>(rawChunk(
      ctSack, 0, concat({be32(100), be32(5000), be16(2), be16(2), be16(2), be16(3), be16(5), be16(9), be32(97), be32(98)})));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cumulativeTSNAck, 100u);
  EXPECT_EQ(s->advertisedReceiverWindowCredit, 5000u);
  // Gap blocks stay as they are on the wire, as offsets from the cumulative TSN. With 100
  // acknowledged, {2, 3} stands for TSNs 102 and 103. The text form prints the offsets too, while
  // duplicates are full TSNs.
  EXPECT_EQ(s->gapAckBlocks, (std::vector<gapAckBlock>{{2, 3}, {5, 9}}));
  EXPECT_EQ(s->duplicateTSN, (std::vector<uint32_t>{97, 98}));
  EXPECT_EQ(s->String(), "SACK cumTsnAck=100 arwnd=5000 dupTsn=[97 98]\n gap ack: 2 - 3\n gap ack: 5 - 9");
  chunkSelectiveAck empty;
  EXPECT_EQ(empty.String(), "SACK cumTsnAck=0 arwnd=0 dupTsn=[]");
}

// Building a HEARTBEAT ACK takes exactly one parameter, and it must be a Heartbeat Info. Two, none
// and one of another class are each refused before a good one is built.
TEST(CodecChunk, HeartbeatAckBuildRules) {
  auto info = std::make_shared<paramHeartbeatInfo>();
  info->heartbeatInformation = SharedBytes(Bytes{1, 2, 3, 4, 5});
  chunkHeartbeatAck ack;
  ack.params = {info, info};
  Error e = ack.marshal().error();
  EXPECT_TRUE(e.is(ErrHeartbeatAckParams));
  EXPECT_EQ(e.message(), "heartbeat Ack must have one param");
  ack.params = {};
  EXPECT_TRUE(ack.marshal().error().is(ErrHeartbeatAckParams));
  ack.params = {std::make_shared<paramStateCookie>()};
  EXPECT_TRUE(ack.marshal().error().is(ErrHeartbeatAckNotHeartbeatInfo));
  ack.params = {info};
  auto b = ack.marshal();
  ASSERT_TRUE(b);
  // The parameter's bytes, unpadded: Length 4 + 9.
  EXPECT_EQ(*b, concat({{ctHeartbeatAck, 0, 0, 13}, {0, 1, 0, 9, 1, 2, 3, 4, 5}}));

  // HEARTBEAT keeps only its first parameter; the echo is built from it.
  auto hb = parseOne<chunkHeartbeat>(rawChunk(ctHeartbeat, 0, concat({rawParam(1, {7, 7, 7}), {0}, rawParam(5, {1, 2, 3, 4})})));
  ASSERT_TRUE(hb);
  // The address parameter after the first one is neither stored nor reported as an error. The info
  // holds 3 bytes, so the padding byte behind it is not taken for data.
  ASSERT_EQ(hb->params.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<paramHeartbeatInfo>(hb->params[0])->heartbeatInformation.toVector(),
            (Bytes{7, 7, 7}));
  EXPECT_EQ(hb->String(), "HEARTBEAT");
}

// The causes stand back to back without padding: their Lengths 9, 6, 4 and 8 add up to 27 bytes.
// The reader steps by the exact Length, so the second cause begins at offset 9 and not at 12.
// Length counts the cause's own 4-byte header, which leaves 5 bytes for "abcde".
TEST(CodecChunk, AbortAndErrorCauses) {
  auto a = parseOne<chunkAbort>(rawChunk(ctAbort, 1,
                                         concat({be16(12), be16(9), bytesOf("abcde"), be16(13), be16(6), bytesOf("xy"),
                                                 be16(7), be16(4), be16(6), be16(8), {3, 0, 0, 4}})));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->errorCauses.size(), 4u);
  EXPECT_EQ(a->String(),
            "ABORT\n - User Initiated Abort: abcde\n - Protocol Violation: xy\n - Invalid Mandatory Parameter\n - "
            "Unrecognized Chunk Type");
  EXPECT_EQ(std::dynamic_pointer_cast<errorCauseUnrecognizedChunkType>(a->errorCauses[3])->unrecognizedChunk.toVector(),
            (Bytes{3, 0, 0, 4}));
  // Built with flags 0 and no padding between causes.
  auto b = a->marshal();
  ASSERT_TRUE(b);
  // The chunk was parsed with flags 1, so this shows that a parsed ABORT does not carry its flags
  // over when it is built again.
  EXPECT_EQ((*b)[1], 0);
  EXPECT_EQ(b->size(), 4u + 9 + 6 + 4 + 8);

  chunkError err;
  auto pv = std::make_shared<errorCauseProtocolViolation>();
  pv->additionalInformation = SharedBytes::copyOf(std::string_view("bad"));
  err.errorCauses = {pv};
  EXPECT_EQ(err.String(), "ERROR\n - Protocol Violation: bad");
  auto eb = err.marshal();
  ASSERT_TRUE(eb);
  // The chunk Length 11 is the 4-byte chunk header plus a cause of 7, which is the cause header
  // and 3 bytes of text.
  EXPECT_EQ(*eb, concat({{ctError, 0, 0, 11}, be16(13), be16(7), bytesOf("bad")}));
  EXPECT_EQ(pv->length(), 7);
}

TEST(CodecChunk, ForwardTsnAndReconfig) {
  auto f = parseOne<chunkForwardTSN>(rawChunk(ctForwardTSN, 0, concat({be32(42), be16(1), be16(7), be16(2), be16(9)})));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->newCumulativeTSN, 42u);
  // After the 4-byte TSN each stream takes 4 bytes, an identifier and a sequence number, so the
  // 12-byte value holds two.
  EXPECT_EQ(f->streams, (std::vector<chunkForwardTSNStream>{{1, 7}, {2, 9}}));
  EXPECT_EQ(f->String(), "New Cumulative TSN: 42\n - si=1, ssn=7\n - si=2, ssn=9\n");
  // Here the flag is true although there is no error, unlike in INIT, where true comes with a
  // failure. Callers cannot read the flag alone as pass or fail for every chunk type.
  EXPECT_TRUE(f->check().first);
  EXPECT_FALSE(f->check().second);

  // Two parameters, the first of odd length, padded between them; bytes
  // after the second are ignored.
  auto r = parseOne<chunkReconfig>(rawChunk(
      ctReconfig, 0,
      concat({rawParam(13, concat({be32(1), be32(2), be32(3), {0, 5, 0}})), {0}, rawParam(16, concat({be32(8), be32(1)})),
              {0xff, 0xff, 0xff, 0xff}})));
  ASSERT_TRUE(r);
  auto req = std::dynamic_pointer_cast<paramOutgoingResetRequest>(r->paramA);
  ASSERT_TRUE(req);
  // The request's body has 15 bytes: three 32-bit numbers, the stream identifier 0x0005, and one
  // byte left over. Half an identifier adds no entry.
  EXPECT_EQ(req->streamIdentifiers, (std::vector<uint16_t>{5}));
  auto resp = std::dynamic_pointer_cast<paramReconfigResponse>(r->paramB);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->result, reconfigResultSuccessPerformed);
  EXPECT_TRUE(r->check().first);

  chunkReconfig built;
  auto a = std::make_shared<paramOutgoingResetRequest>();
  a->reconfigRequestSequenceNumber = 1;
  a->streamIdentifiers = {4};
  built.paramA = a;
  auto bb = built.marshal();
  ASSERT_TRUE(bb);
  // One identifier makes the parameter 4 + 12 + 2 = 18 bytes. As the last parameter it stays
  // unpadded.
  EXPECT_EQ(bb->size(), 4u + 18);
  built.paramB = resp;
  bb = built.marshal();
  ASSERT_TRUE(bb);
  // With a second parameter behind it, the first is padded from 18 to 20. The response then adds
  // 12.
  EXPECT_EQ(bb->size(), 4u + 18 + 2 + 12);
  // rfind with position 0 can match only at the start, so this tests a prefix. The number in
  // brackets is 0 for the parameter filled in by hand, even after marshal(), and 12 for the
  // response, which came from parsing and had a Length of 4 + 8.
  EXPECT_EQ(built.String().rfind("Param A:\n Outgoing SSN Reset Request Parameter (0): ", 0), 0u) << built.String();
  EXPECT_NE(built.String().find("Param B:\n Re-configuration Response Parameter (12): "), std::string::npos);

  auto bad = std::make_shared<paramRequestedHMACAlgorithm>();
  bad->availableAlgorithms = {hmacResv1};
  // A is still valid here, so the error has to come from B. Once both are bad, below, the error
  // names A, which shows that A is built first.
  built.paramB = bad;
  Error e = built.marshal().error();
  EXPECT_TRUE(e.is(ErrChunkMarshalParamBReconfigFailed));
  EXPECT_TRUE(e.is(ErrInvalidAlgorithmType));
  built.paramA = bad;
  EXPECT_TRUE(built.marshal().error().is(ErrChunkMarshalParamAReconfigFailed));
}

// Whole strings are compared, tabs and line breaks included, so a change to any separator shows up
// here. The forward TSN parameter was made by hand and so prints 0 in brackets.
TEST(CodecChunk, TextForms) {
  chunkPayloadData d;
  d.tsn = 5;
  EXPECT_EQ(d.String(), "DATA\n5");
  chunkInit init;
  init.initiateTag = 1;
  init.advertisedReceiverWindowCredit = 2;
  init.numOutboundStreams = 3;
  init.numInboundStreams = 4;
  init.initialTSN = 5;
  auto fwd = std::make_shared<paramForwardTSNSupported>();
  init.params = {fwd};
  EXPECT_EQ(init.String(),
            "INIT\ninitiateTag: 1\n\tadvertisedReceiverWindowCredit: 2\n\tnumOutboundStreams: 3\n\tnumInboundStreams: "
            "4\n\tinitialTSN: 5Param 0:\n Forward TSN supported (0): ");
  EXPECT_EQ(chunkCookieEcho().String(), "COOKIE-ECHO");
  EXPECT_EQ(chunkShutdown().String(), "SHUTDOWN");
  EXPECT_EQ(chunkShutdownComplete().String(), "SHUTDOWN-COMPLETE");
  EXPECT_EQ(chunkHeartbeatAck().String(), "HEARTBEAT-ACK");
}

// The value is kept and written back as it came: Length 7 is the header plus 3 bytes. Padding is
// absent because the record does not add it, the packet does. Flags survive here, unlike in ABORT.
TEST(CodecChunk, HeaderOnlyChunksKeepFlagsAndValue) {
  auto sc = parseOne<chunkShutdownComplete>(rawChunk(ctShutdownComplete, 1, {1, 2, 3}));
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->flags, 1);
  EXPECT_EQ(sc->raw.toVector(), (Bytes{1, 2, 3}));
  EXPECT_EQ(*sc->marshal(), (Bytes{ctShutdownComplete, 1, 0, 7, 1, 2, 3}));
  EXPECT_EQ(*chunkCookieAck().marshal(), (Bytes{ctCookieAck, 0, 0, 4}));
  EXPECT_EQ(*chunkShutdownAck().marshal(), (Bytes{ctShutdownAck, 0, 0, 4}));
}

// The three chunks are the fragments of one message. The later two point to the first, and a call
// on any of them reads or changes the state kept there. A message counts as abandoned once it has
// been marked so and its ending fragment has been reported in flight, so the mark alone has no
// visible effect.
TEST(CodecChunk, PartialReliabilityStateLivesOnTheHead) {
  auto first = std::make_shared<chunkPayloadData>();
  first->beginningFragment = true;
  auto middle = std::make_shared<chunkPayloadData>();
  middle->head = first;
  auto last = std::make_shared<chunkPayloadData>();
  last->endingFragment = true;
  last->head = first;

  middle->setAbandoned(true);
  EXPECT_FALSE(first->abandoned());  // not yet all in flight
  first->setAllInflight();           // not the ending fragment: nothing
  middle->setAllInflight();
  EXPECT_FALSE(last->abandoned());
  last->setAllInflight();
  EXPECT_TRUE(first->abandoned());
  EXPECT_TRUE(middle->abandoned());
  EXPECT_TRUE(last->abandoned());
  // Clearing the mark through the last fragment is seen on the first, as they share one state.
  last->setAbandoned(false);
  EXPECT_FALSE(first->abandoned());

  // An unfragmented message has no head pointer and keeps the state itself. It is its own ending
  // fragment, so setAllInflight() takes effect directly, and the same two steps are needed.
  chunkPayloadData single;
  single.beginningFragment = single.endingFragment = true;
  single.setAbandoned(true);
  EXPECT_FALSE(single.abandoned());
  single.setAllInflight();
  EXPECT_TRUE(single.abandoned());
}

}  // namespace
}  // namespace qv::sctp
