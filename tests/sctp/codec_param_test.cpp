// Parameters and error causes: headers, records, builders, text forms.
#include <gtest/gtest.h>

#include "codec_test_util.hpp"

namespace qv::sctp {
namespace {

using namespace qv::sctp::codectest;

// Runs each bad input through both paramHeader::unmarshal and buildParam, so the builder must pass
// the header's error kind on unchanged. The second half parses a good header followed by bytes
// that belong to something else.
TEST(CodecParam, HeaderErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    const ErrorKind* kind;
    std::string text;
  };
  // rawParam's third argument replaces the computed Length field while the bytes stay as given.
  // The second case holds 8 bytes but claims 3, less than the 4-byte header; the third holds 4 + 8
  // = 12 bytes but claims 20.
  const Case cases[] = {
      {"3 bytes", {0, 1, 0}, &ErrParamHeaderTooShort, "param header too short"},
      {"Length 3", rawParam(1, {1, 2, 3, 4}, 3), &ErrParamHeaderSelfReportedLengthShorter,
       "param self reported length is shorter than header length: param self reported length (3) shorter than header "
       "length (4)"},
      {"Length 20 with 12 bytes", rawParam(1, Bytes(8, 0), 20), &ErrParamHeaderSelfReportedLengthLonger,
       "param self reported length is longer than header length: param length (12) shorter than its self reported "
       "length (20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paramHeader h;
    Error e = h.unmarshal(shared(c.bytes));
    EXPECT_TRUE(e.is(*c.kind));
    EXPECT_EQ(e.message(), c.text);
    auto b = buildParam(heartbeatInfo, shared(c.bytes));
    EXPECT_TRUE(!b && b.error().is(*c.kind));
  }
  paramHeader h;
  // The parameter is 4 + 3 = 7 bytes long and three stray bytes follow it. Parsing must stop at
  // Length, so raw ends up as {1, 2, 3} without the trailing {0, 9, 9}. The top two bits of 0xC006
  // are both set, which selects the skip-and-report action.
  ASSERT_FALSE(h.unmarshal(shared(concat({rawParam(0xC006, {1, 2, 3}), {0, 9, 9}}))));
  EXPECT_EQ(h.typ, adaptLayerInd);
  EXPECT_EQ(h.unrecognizedAction, paramHeaderUnrecognizedActionSkipAndReport);
  EXPECT_EQ(h.len, 7);
  EXPECT_EQ(h.raw.toVector(), (Bytes{1, 2, 3}));
}

TEST(CodecParam, BuildParamAndParseParamType) {
  struct Case {
    uint16_t type;
    std::string text;
  };
  // Two types that have a name but no record, and one without a name, fail with the same kind;
  // only the text differs. An unknown type is printed in decimal: 0x1234 is 4660.
  for (const Case& c : {Case{0x8005, "unhandled ParamType: Padding"}, Case{0x0005, "unhandled ParamType: IPv4 IP"},
                        Case{0x1234, "unhandled ParamType: Unknown ParamType: 4660"}}) {
    // An empty value still makes a valid 4-byte parameter, so the failure comes from the type and
    // not from the header.
    auto r = buildParam(static_cast<paramType>(c.type), shared(rawParam(c.type, {})));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrParamTypeUnhandled));
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The type field takes two bytes, so one byte is an error, while the two bytes 0x80 0x08 are
  // enough without a Length after them.
  auto t = parseParamType(Bytes{1});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(ErrParamPacketTooShort));
  EXPECT_EQ(t.error().message(), "packet to short");
  EXPECT_EQ(parseParamType(Bytes{0x80, 0x08}).value(), supportedExt);
}

TEST(CodecParam, RecordBodies) {
  struct Case {
    const char* name;
    uint16_t type;
    Bytes value;
    const ErrorKind* err;  // nullptr: parses
  };
  // Each record has a minimum body size and its own view of extra bytes. A reset request needs 12
  // bytes, a reconfig response 8 and zero checksum 4; longer values parse. The HMAC list is
  // stricter: an odd byte count fails, and so does a single unsupported identifier, even next to a
  // supported one.
  const Case cases[] = {
      {"reset request, 15-byte value", 13, concat({be32(1), be32(2), be32(3), {0, 9, 7}}), nullptr},
      {"reset request, 11-byte value", 13, Bytes(11, 0), &ErrSSNResetRequestParamTooShort},
      {"reconfig response, 16-byte value", 16, concat({be32(4), be32(2), be32(99), be32(98)}), nullptr},
      {"reconfig response, 7-byte value", 16, Bytes(7, 0), &ErrReconfigRespParamTooShort},
      {"zero checksum, 3-byte value", 0x8001, Bytes(3, 0), &ErrZeroChecksumParamTooShort},
      {"zero checksum, 6-byte value", 0x8001, concat({be32(1), {0, 0}}), nullptr},
      {"HMAC 1 and 3", 0x8004, concat({be16(1), be16(3)}), nullptr},
      {"HMAC 1 and 2", 0x8004, concat({be16(1), be16(2)}), &ErrInvalidAlgorithmType},
      {"HMAC 7", 0x8004, be16(7), &ErrInvalidAlgorithmType},
      {"HMAC 3-byte value", 0x8004, {0, 1, 0}, &ErrInvalidAlgorithmListLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buildParam(static_cast<paramType>(c.type), shared(rawParam(c.type, c.value)));
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.err)) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  EXPECT_EQ(Error(ErrSSNResetRequestParamTooShort).message(), "outgoing SSN reset request parameter too short");
  EXPECT_EQ(Error(ErrReconfigRespParamTooShort).message(), "reconfig response parameter too short");
  EXPECT_EQ(Error(ErrZeroChecksumParamTooShort).message(), "zero checksum parameter too short");
  // The message names the identifier that was refused, not the first in the list: 1 is accepted
  // here and 2 is reported. Identifier 7 has no name and is shown as a number.
  EXPECT_EQ(buildParam(reqHMACAlgo, shared(rawParam(0x8004, concat({be16(1), be16(2)})))).error().message(),
            "invalid algorithm type: HMAC Reserved (0x02)");
  EXPECT_EQ(buildParam(reqHMACAlgo, shared(rawParam(0x8004, be16(7)))).error().message(),
            "invalid algorithm type: Unknown HMAC Algorithm type: 7");

  // After the three 32-bit fields, 15 - 12 = 3 bytes remain: {0, 9} forms stream 9 and the lone 7
  // is dropped without an error.
  auto req = std::dynamic_pointer_cast<paramOutgoingResetRequest>(
      *buildParam(outSSNResetReq, shared(rawParam(13, concat({be32(1), be32(2), be32(3), {0, 9, 7}})))));
  EXPECT_EQ(req->reconfigRequestSequenceNumber, 1u);
  EXPECT_EQ(req->reconfigResponseSequenceNumber, 2u);
  EXPECT_EQ(req->senderLastTSN, 3u);
  EXPECT_EQ(req->streamIdentifiers, (std::vector<uint16_t>{9}));

  // The value carries two further 32-bit words, 99 and 98, which the record ignores; marshalling
  // it again gives the 4-byte header plus 8 bytes.
  auto resp = std::dynamic_pointer_cast<paramReconfigResponse>(
      *buildParam(reconfigResp, shared(rawParam(16, concat({be32(4), be32(2), be32(99), be32(98)})))));
  EXPECT_EQ(resp->reconfigResponseSequenceNumber, 4u);
  EXPECT_EQ(resp->result, reconfigResultDenied);
  EXPECT_EQ(resp->marshal()->size(), 12u);  // only the first 8 bytes are kept

  auto hmac = std::dynamic_pointer_cast<paramRequestedHMACAlgorithm>(
      *buildParam(reqHMACAlgo, shared(rawParam(0x8004, concat({be16(1), be16(3)})))));
  EXPECT_EQ(hmac->availableAlgorithms, (std::vector<hmacAlgorithm>{hmacSHA128, hmacSHA256}));
}

TEST(CodecParam, BuildWritesTypeLengthValueWithoutPadding) {
  auto hb = std::make_shared<paramHeartbeatInfo>();
  hb->heartbeatInformation = SharedBytes(Bytes{1, 2, 3, 4, 5});
  // Length counts the header and the value, 4 + 5 = 9, and the output stops there instead of being
  // filled up to 12 bytes.
  EXPECT_EQ(*hb->marshal(), (Bytes{0, 1, 0, 9, 1, 2, 3, 4, 5}));
  // Marshalling does not store the length in a parameter record, so it stays 0 until the record is
  // parsed. Error causes differ: their marshal() sets it.
  EXPECT_EQ(hb->length(), 0);  // built locally

  paramZeroChecksumAcceptable z;
  z.edmid = dtlsErrorDetectionMethod;
  EXPECT_EQ(*z.marshal(), (Bytes{0x80, 0x01, 0, 8, 0, 0, 0, 1}));
  EXPECT_EQ(*paramForwardTSNSupported().marshal(), (Bytes{0xC0, 0, 0, 4}));
  EXPECT_EQ(*paramECNCapable().marshal(), (Bytes{0x80, 0, 0, 4}));
  paramSupportedExtensions ext;
  ext.ChunkTypes = {ctReconfig, ctForwardTSN};
  EXPECT_EQ(*ext.marshal(), (Bytes{0x80, 0x08, 0, 6, 130, 192}));
  paramChunkList cl;
  cl.chunkTypes = {ctAbort};
  EXPECT_EQ(*cl.marshal(), (Bytes{0x80, 0x03, 0, 5, 6}));
  // reconfigResponseSequenceNumber is left unset on purpose of the expected bytes below: it must
  // be written as 0. Length is 4 + 12 + 2 = 18, and stream 0x0102 goes out high byte first.
  paramOutgoingResetRequest r;
  r.reconfigRequestSequenceNumber = 1;
  r.senderLastTSN = 3;
  r.streamIdentifiers = {0x0102};
  EXPECT_EQ(*r.marshal(), concat({{0, 13, 0, 18}, be32(1), be32(0), be32(3), {1, 2}}));

  // Length is a 16-bit field, so 70000 + 4 cannot be stored; cut to 16 bits it would read 4468.
  // marshal() has to fail instead of writing a wrong length.
  paramHeartbeatInfo huge;
  huge.heartbeatInformation = SharedBytes(Bytes(70000, 0));
  EXPECT_TRUE(huge.marshal().error().is(ErrParamValueTooLong));
}

TEST(CodecParam, RandomStateCookie) {
  auto a = newRandomStateCookie();
  auto b = newRandomStateCookie();
  ASSERT_TRUE(a && b);
  auto bytes = (*a)->marshal();
  ASSERT_TRUE(bytes);
  // 4 header bytes plus a 32-byte cookie. The first two bytes hold type 7, the next two the total
  // length of 36.
  ASSERT_EQ(bytes->size(), 36u);
  EXPECT_EQ(getU16(bytes->data()), 7);
  EXPECT_EQ(getU16(bytes->data() + 2), 36);
  EXPECT_EQ((*a)->cookie.size(), 32u);
  // Two independent random 32-byte values have practically no chance of being equal, so a match
  // means the cookie is not random.
  EXPECT_FALSE((*a)->cookie == (*b)->cookie);
}

TEST(CodecParam, TextIsAHexDump) {
  // The literal is split after \x05 because a hex escape takes as many hex digits as follow, and
  // the letters A to F would be read as part of it. The value is 12 + 5 + 10 = 27 bytes, which
  // gives the length 31 in the text and a second row of 11 bytes.
  auto p = *buildParam(random, shared(rawParam(0x8002, bytesOf("Hello world.\x01\x02\x03\x04\x05" "ABCDEFGHIJ"))));
  EXPECT_EQ(p->String(),
            "Random (31): 00000000  48 65 6c 6c 6f 20 77 6f  72 6c 64 2e 01 02 03 04  |Hello world.....|\n"
            "00000010  05 41 42 43 44 45 46 47  48 49 4a                 |.ABCDEFGHIJ|\n");
  // The number in brackets is the length, 4 + 3, and only happens to equal this parameter's type.
  // A state cookie adds its bytes as plain text after the dump.
  auto c = *buildParam(stateCookie, shared(rawParam(7, bytesOf("abc"))));
  EXPECT_EQ(c->String(),
            "State Cookie (7): 00000000  61 62 63                                          |abc|\n: abc");
  // A record that was not parsed has length 0 and no raw bytes, so nothing follows the colon.
  EXPECT_EQ(paramECNCapable().String(), "ECN Capable (0): ");
}

TEST(CodecErrorCause, BuildErrorCause) {
  // Cause Length 9 covers the header and "abcde"; the three zero bytes after it are padding and
  // must not show up in the reason.
  auto abort = buildErrorCause(shared(concat({be16(12), be16(9), bytesOf("abcde"), {0, 0, 0}})));
  ASSERT_TRUE(abort);
  auto uia = std::dynamic_pointer_cast<errorCauseUserInitiatedAbort>(*abort);
  ASSERT_TRUE(uia);
  EXPECT_EQ(uia->upperLayerAbortReason.str(), "abcde");
  EXPECT_EQ(uia->String(), "User Initiated Abort: abcde");
  EXPECT_EQ(uia->length(), 9);
  EXPECT_EQ(uia->errorCauseCode(), userInitiatedAbort);

  struct Case {
    const char* name;
    Bytes bytes;
    const ErrorKind* kind;
    // A second kind that the same error must match, or nullptr. The protocol violation case needs
    // it: its error wraps the header error, and both kinds have to be found.
    const ErrorKind* also;
    std::string text;
  };
  const Case cases[] = {
      {"code 3", concat({be16(3), be16(4)}), &ErrBuildErrorCaseHandle, nullptr,
       "BuildErrorCause does not handle: Stale Cookie Error"},
      {"Cause Length 2", concat({be16(12), be16(2)}), &ErrErrorCauseLengthShorter, nullptr, ""},
      {"Cause Length beyond the bytes", concat({be16(6), be16(12), {1, 2}}), &ErrErrorCauseLengthLonger, nullptr, ""},
      {"one byte", {0}, &ErrErrorCauseTooShort, nullptr, ""},
      {"protocol violation too short", concat({be16(13), be16(3)}), &ErrProtocolViolationUnmarshal,
       &ErrErrorCauseLengthShorter, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = buildErrorCause(shared(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.kind)) << r.error().message();
    if (c.also) { EXPECT_TRUE(r.error().is(*c.also)); }
    // An empty text means the message is not compared for that case.
    if (!c.text.empty()) { EXPECT_EQ(r.error().message(), c.text); }
  }
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message begins with this prefix.
  EXPECT_EQ(buildErrorCause(shared(concat({be16(13), be16(3)}))).error().message().rfind(
                "unable to unmarshal Protocol Violation error: ", 0),
            0u);
}

TEST(CodecErrorCause, BuildSetsLengthAndWritesNoPadding) {
  errorCauseUserInitiatedAbort a;
  a.upperLayerAbortReason = SharedBytes::copyOf(std::string_view("bye"));
  // Length is 4 + 3 = 7 and no eighth byte is added. marshal() also stores the 7 in the record,
  // which the next check relies on.
  EXPECT_EQ(*a.marshal(), concat({be16(12), be16(7), bytesOf("bye")}));
  EXPECT_EQ(a.length(), 7);
  errorCauseInvalidMandatoryParameter imp;
  EXPECT_EQ(*imp.marshal(), concat({be16(7), be16(4)}));
  EXPECT_EQ(imp.String(), "Invalid Mandatory Parameter");
  errorCauseUnrecognizedChunkType u;
  // The carried bytes are a whole chunk header of their own, type 12 with Length 4, so the cause
  // is 4 + 4 = 8 bytes long. The text form leaves them out.
  u.unrecognizedChunk = SharedBytes(Bytes{12, 0, 0, 4});
  EXPECT_EQ(*u.marshal(), concat({be16(6), be16(8), {12, 0, 0, 4}}));
  EXPECT_EQ(u.String(), "Unrecognized Chunk Type");
}

}  // namespace
}  // namespace qv::sctp
