/*
 * Pins the exact bytes of the BGP OPEN message and the conditions under which building or writing
 * one is refused. Most tests craft a message from an AS number, hold time, identifier and
 * capability lists, serialize it and compare the result as hex. Others assemble the parameters by
 * hand, which bypasses the checks made while crafting and shows that writing repeats them. The
 * last test covers the agent's own reply, whose identifier has to be asked for first.
 */
#include "bgp/bgp_open.hpp"

#include <gtest/gtest.h>

#include "bgp/open_reply.hpp"
#include "core/build_settings.hpp"
#include "core/strfmt.hpp"

namespace qv::bgp {
namespace {

const std::vector<uint8_t> kId = {192, 0, 2, 1};
// Address family, then subsequent family: IPv4 unicast and IPv6 unicast. The add-path entries
// below add a third number, the send/receive mode.
const std::vector<BGPCapability_MP> kMP = {{1, 1}, {2, 1}};
const std::vector<AddPath> kAddPaths = {{1, 1, 1}, {2, 1, 1}};

std::string hexOf(const Bytes& b) { return hexString(b.data(), b.size()); }

// Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value. The caller gets empty bytes instead, so it must check the size before
// indexing.
Bytes mustWrite(const Result<BGPMessageOpen>& m) {
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  if (!m) return {};
  auto b = serialize(*m);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b ? *b : Bytes{};
}

// Sixteen 0xff bytes, the marker that starts a BGP header.
const std::string kMarker = "ffffffffffffffffffffffffffffffff";

TEST(BGPOpen, ReferenceMessagesByteForByte) {
  struct Case {
    const char* name;
    uint32_t asn;
    std::vector<BGPCapability_MP> mp;
    bool refresh;
    std::vector<AddPath> addPaths;
    // Expected bytes, split by field. In the first case 003d is the total of 61 (19 header, 10
    // fixed, 32 parameters), 01 the type, 04 the version, fde8 is AS 65000, 005a the hold time of
    // 90, and 20 the parameters' length. 02 1e opens a capabilities parameter of 30 bytes: 6 for
    // the AS, 6 for each family, 10 for add-path and 2 for route refresh.
    std::string hex;
  } cases[] = {
      {"reference 61 bytes", 65000, kMP, true, kAddPaths,
       kMarker + "003d" "01" "04" "fde8" "005a" "c0000201" "20" "021e" "41040000fde8" "010400010001"
                 "010400020001" "45080001010100020101" "0200"},
      {"4-byte AS uses AS_TRANS", 4200000000u, kMP, true, kAddPaths,
       kMarker + "003d" "01" "04" "5ba0" "005a" "c0000201" "20" "021e" "4104fa56ea00" "010400010001"
                 "010400020001" "45080001010100020101" "0200"},
      {"only the ASN capability", 65000, {}, false, {},
       kMarker + "0025" "01" "04" "fde8" "005a" "c0000201" "08" "0206" "41040000fde8"},
      {"empty add-path list is left out", 65000, {{1, 1}}, true, {},
       kMarker + "002d" "01" "04" "fde8" "005a" "c0000201" "10" "020e" "41040000fde8" "010400010001" "0200"},
      {"AS 65535 still fits two bytes", 65535, {}, false, {},
       kMarker + "0025" "01" "04" "ffff" "005a" "c0000201" "08" "0206" "41040000ffff"},
      {"AS 65536 is the first AS_TRANS", 65536, {}, false, {},
       kMarker + "0025" "01" "04" "5ba0" "005a" "c0000201" "08" "020641040001" "0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = mustWrite(CraftOpenMessage(c.asn, 90, kId, c.mp, c.refresh, c.addPaths));
    EXPECT_EQ(hexOf(b), c.hex);
    // Guards the indexing below, since mustWrite may have returned nothing.
    ASSERT_GE(b.size(), 19u);
    // The header's length field is big-endian and counts the header itself.
    EXPECT_EQ(b.size(), size_t(b[16]) << 8 | b[17]);
  }
}

TEST(BGPOpen, LengthsAgreeWithWhatIsWritten) {
  // The identifier has a surplus fifth byte, which crafting accepts; the written message must drop
  // it without upsetting the lengths.
  auto m = CraftOpenMessage(4200000000u, 180, {10, 0, 0, 1, 99}, kMP, true, kAddPaths);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, 4);
  EXPECT_EQ(m->ASN, kASTrans);
  // 30 bytes of capabilities plus the parameter's own type and length bytes. The content adds the
  // 10 fixed bytes, which makes 42.
  EXPECT_EQ(m->LenParams(), 32u);
  EXPECT_EQ(m->LenContent(), 42u);
  ASSERT_EQ(m->Parameters.size(), 1u);
  EXPECT_EQ(m->Parameters[0].Type, kParamCapabilities);
  EXPECT_EQ(m->Parameters[0].Len(), 32u);
  Bytes b;
  // Write returns an error object that is false on success.
  EXPECT_FALSE(m->Write(b));
  EXPECT_EQ(b.size(), 61u);  // only four identifier bytes are written
  // The identifier starts at 24: 19 header bytes, then version (1), AS (2) and hold time (2).
  EXPECT_EQ(hexString(b.data() + 24, 4), "0a000001");
}

TEST(BGPOpen, WriteBGPHeader) {
  Bytes b = {0xAA};
  // The length argument covers the content alone; the header adds its own 19 bytes, hence 0013.
  // The output is appended, so the byte already in the buffer stays in front.
  WriteBGPHeader(kMsgKeepalive, 0, b);
  EXPECT_EQ(hexOf(b), "aa" + kMarker + "001304");
}

TEST(BGPOpen, DescriptionsForLogs) {
  auto m = CraftOpenMessage(65000, 90, kId, kMP, true, kAddPaths);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Parameters[0].Data->String(),
            "Capability ASN: 65000, "
            "Capability Multiprotocol: ipv4-unicast (1) (1), "
            "Capability Multiprotocol: ipv6-unicast (2) (1), "
            "Capability Add-Path: [ Afi: ipv4-unicast (1) (1) / TxRx: 1, Afi: ipv6-unicast (2) (1) / TxRx: 1, ], "
            "Capability Route-Refresh, ");
  // Unknown codes print empty names; absent capabilities are skipped.
  BGPCapabilities caps;
  caps.Capabilities = {nullptr, std::make_shared<BGPCapability_MP>(25, 70)};
  EXPECT_EQ(caps.String(), "Capability Multiprotocol: - (25) (70), ");
  // The null entry adds no bytes either: 6 is one multiprotocol capability, 2 bytes of code and
  // length plus 4 of value.
  EXPECT_EQ(caps.Len(), 6u);
}

// A missing key gives the empty value of the table's type, "" or 0, and not an error, so the
// caller has to treat that value as unknown.
TEST(BGPOpen, LookupTables) {
  EXPECT_EQ(lookup(errCodeToStr, 2), "OPEN Message Error");
  EXPECT_EQ(lookup(errCodeToStr, 6), "Cease");
  EXPECT_EQ(lookup(errCodeToStr, 7), "");
  EXPECT_EQ(lookup(Afi, "ipv6"), 2);
  EXPECT_EQ(lookup(Afi, "ipx"), 0);
  EXPECT_EQ(lookup(AfiToStr, 1), "ipv4");
  EXPECT_EQ(lookup(Safi, "multicast"), 2);
  EXPECT_EQ(lookup(SafiToStr, 3), "");
}

// Lengths that do not fit their one-byte fields are refused, never written
// truncated: 63 add-path entries fit (252 bytes), 64 would wrap to 0.
TEST(BGPOpen, LengthsThatWouldLieAreRejected) {
  std::vector<AddPath> many(64, AddPath{1, 1, 1});
  std::vector<AddPath> fits(63, AddPath{1, 1, 1});
  std::vector<BGPCapability_MP> manyMP(41, BGPCapability_MP{1, 1});  // 2 + 6 + 246 + 2 > 255

  auto tooMany = CraftOpenMessage(65000, 90, kId, {}, false, many);
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().is(ErrOpenTooLarge));

  // The capabilities alone take 254 bytes and would fit; with the parameter's two bytes the outer
  // length becomes 256, which does not.
  auto tooManyMP = CraftOpenMessage(65000, 90, kId, manyMP, true, {});
  ASSERT_FALSE(tooManyMP);
  EXPECT_TRUE(tooManyMP.error().is(ErrOpenTooLarge));

  // 63 entries fit the capability's length byte but not the parameters'
  // (2 + 6 + 254).
  auto overParam = CraftOpenMessage(65000, 90, kId, {}, false, fits);
  ASSERT_FALSE(overParam);
  EXPECT_TRUE(overParam.error().is(ErrOpenTooLarge));

  // Close to the limit: 6 (ASN) + 41 * 6 (MP) = 252 bytes of capabilities.
  Bytes b = mustWrite(CraftOpenMessage(65000, 90, kId, manyMP, false, {}));
  ASSERT_EQ(b.size(), 19u + 10 + 2 + 252);
  // Offset 28 is the last of the fixed bytes, 19 + 9. The value is the 252 bytes of capabilities
  // plus the parameter's type and length.
  EXPECT_EQ(b[28], 254);  // parameters' length
  EXPECT_EQ(b[30], 252);  // capabilities' length

  // Too few identifier bytes are an error, while surplus ones are accepted.
  auto shortId = CraftOpenMessage(65000, 90, {10, 0, 0}, {}, false, {});
  ASSERT_FALSE(shortId);
  EXPECT_TRUE(shortId.error().is(ErrBadIdentifier));
}

// Hand-built messages go through the same checks; a refused write leaves
// the buffer as it was.
TEST(BGPOpen, HandBuiltMessagesThatWouldLieWriteNothing) {
  auto bigAddPath = std::make_shared<BGPCapabilities>();
  bigAddPath->Capabilities.push_back(std::make_shared<BGPCapability_ADDPATH>(std::vector<AddPath>(64)));
  // Forty capabilities of 6 bytes make 240, which fits one parameter. Used twice below, they come
  // to 2 * 242 = 484 and overflow the length of all parameters together.
  auto twoHalves = std::make_shared<BGPCapabilities>();
  for (int i = 0; i < 40; ++i) twoHalves->Capabilities.push_back(std::make_shared<BGPCapability_MP>(1, 1));

  struct Case {
    const char* name;
    std::vector<BGPParameter> params;
    std::vector<uint8_t> id;
    const ErrorKind& want;
  } cases[] = {
      {"add-path length wraps", {{2, bigAddPath}}, kId, ErrOpenTooLarge},
      {"parameter too long", {{2, twoHalves}, {2, twoHalves}}, kId, ErrOpenTooLarge},
      {"identifier too short", {}, {1, 2}, ErrBadIdentifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BGPMessageOpen m;
    m.ASN = 65000;
    m.Identifier = c.id;
    m.Parameters = c.params;
    // Existing content, so that a partial write or a cleared buffer would show.
    Bytes b = {1, 2, 3};
    Error e = m.Write(b);
    EXPECT_TRUE(e.is(c.want)) << e.message();
    EXPECT_EQ(b, (Bytes{1, 2, 3}));
  }

  BGPCapability_ADDPATH ap{std::vector<AddPath>(64)};
  Bytes b;
  EXPECT_TRUE(ap.Write(b).is(ErrOpenTooLarge));
  EXPECT_TRUE(b.empty());

  // A parameter without data is still written, as its type and a zero length. The buffer is empty
  // here because the refused write above added nothing.
  BGPParameter absent{7, nullptr};
  EXPECT_EQ(absent.Len(), 2u);
  EXPECT_FALSE(absent.Write(b));
  EXPECT_EQ(b, (Bytes{7, 0}));
}

TEST(BGPOpen, AgentOpenReply) {
  // The identifier is not a constant of this test, so it is read first and spliced into the
  // expected bytes.
  auto id = agentBGPIdentifier();
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(id->size(), 4u);
  std::string idHex = hexString(id->data(), 4);

  Bytes b = mustWrite(makeOpenReply(65000));
  EXPECT_EQ(hexOf(b), kMarker + "003d" "01" "04" "fde8" "005a" + idHex +
                          "20" "021e" "41040000fde8" "010400010001" "010400020001" "45080001010100020101" "0200");
  Bytes b4 = mustWrite(makeOpenReply(4200000000u));
  ASSERT_EQ(b4.size(), 61u);
  // Offset 20 follows the header and the version byte. The two-byte field holds AS_TRANS, as the
  // real number does not fit there.
  EXPECT_EQ(hexString(b4.data() + 20, 2), "5ba0");
}

}  // namespace
}  // namespace qv::bgp
