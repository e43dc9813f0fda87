// The protocol numbers: serial comparison on the ones that wrap, equality
// only on identifiers.
#include <gtest/gtest.h>

#include <type_traits>

#include "sctp/common/types.hpp"
#include "sctp/common/util.hpp"

using namespace qv::sctp;

TEST(SerialNumber, TsnComparesBySerialArithmetic) {
  struct Case {
    uint32_t a, b;
    bool lt, gt;
  } cases[] = {
      {1, 2, true, false},
      {2, 1, false, true},
      {0xffffffff, 0, true, false},  // wraps
      {0, 0xffffffff, false, true},
      {5, 5, false, false},
      {0, 0x80000000, false, true},  // exactly half: ">" both ways, "<" neither
      {0x80000000, 0, false, true},
      {0, 0x7fffffff, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tsn(c.a) < Tsn(c.b), c.lt) << c.a << " < " << c.b;
    EXPECT_EQ(Tsn(c.a) > Tsn(c.b), c.gt) << c.a << " > " << c.b;
    // The same answers as the helpers the codec uses.
    EXPECT_EQ(Tsn(c.a) < Tsn(c.b), sna32LT(c.a, c.b));
    EXPECT_EQ(Tsn(c.a) > Tsn(c.b), sna32GT(c.a, c.b));
    EXPECT_EQ(Tsn(c.a) <= Tsn(c.b), sna32LTE(c.a, c.b));
    EXPECT_EQ(Tsn(c.a) >= Tsn(c.b), sna32GTE(c.a, c.b));
  }
}

TEST(SerialNumber, SsnWrapsAtSixteenBits) {
  EXPECT_TRUE(Ssn(0xffff) < Ssn(0));
  EXPECT_EQ(Ssn(0xffff).next(), Ssn(0));
  EXPECT_TRUE(Ssn(0x8000) > Ssn(0));
  EXPECT_TRUE(Ssn(0) > Ssn(0x8000));
  EXPECT_EQ(Ssn(1) < Ssn(2), sna16LT(1, 2));
}

TEST(SerialNumber, StepsAndDistancesWrap) {
  Tsn t(0xfffffffe);
  EXPECT_EQ((t + 3).value(), 1u);
  EXPECT_EQ((Tsn(1) - 2).value(), 0xffffffffu);
  EXPECT_EQ(Tsn(2).distanceFrom(Tsn(0xffffffff)), 3u);
  Tsn u = t;
  EXPECT_EQ((u++).value(), 0xfffffffeu);
  EXPECT_EQ((++u).value(), 0u);
}

TEST(StrongId, DistinctTypesCompareForEqualityOnly) {
  static_assert(!std::is_convertible_v<uint32_t, Tsn>);
  static_assert(!std::is_convertible_v<Tsn, uint32_t>);
  static_assert(!std::is_same_v<Ppid, VerificationTag>);
  static_assert(!std::is_convertible_v<StreamId, Ssn>);
  EXPECT_EQ(StreamId(3), StreamId(3));
  EXPECT_NE(VerificationTag(1), VerificationTag(2));
  EXPECT_EQ(std::hash<StreamId>{}(StreamId(7)), std::hash<uint16_t>{}(7));
}
