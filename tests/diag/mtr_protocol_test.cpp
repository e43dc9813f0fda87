/*
 * Checks the text protocol for probes from both directions: request lines built from
 * icmpRequestTemplate, and reply lines cut by splitFields and read by parseReply. Two tables hold
 * the expected results, so a new format rule means a new row. The last tests cover fieldsRepr,
 * which quotes fields for logs, and LineSplitter, which turns arbitrary chunks into lines before
 * any parsing.
 */
#include "diag/mtr_protocol.hpp"

#include <gtest/gtest.h>

namespace qv::diag {
namespace {

// A literal that does not parse is recorded as a failure, and a default address is returned so the
// test can go on without touching an empty result.
IPAddr ip(const char* s) {
  auto a = IPAddr::parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IPAddr{});
}

TEST(MtrProtocol, RequestLine) {
  struct Case {
    uint32_t id;
    const char* target;
    const char* local;  // nullptr: absent
    uint8_t ttl;
    const char* line;
  } cases[] = {
      {1234, "192.0.2.9", "192.0.2.2", 3,
       "1234 send-probe ip-4 192.0.2.9 local-ip-4 192.0.2.2 protocol icmp size 64 ttl 3 timeout 3\n"},
      {4294967295u, "2001:db8::9", "2001:db8:0:0:0:0:0:2", 64,
       "4294967295 send-probe ip-6 2001:db8::9 local-ip-6 2001:db8::2 protocol icmp size 64 ttl 64 timeout 3\n"},
      {0, "::ffff:198.51.100.1", "198.51.100.2", 255,
       "0 send-probe ip-4 198.51.100.1 local-ip-4 198.51.100.2 protocol icmp size 64 ttl 255 timeout 3\n"},
      {7, "198.51.100.1", nullptr, 1,
       "7 send-probe ip-4 198.51.100.1 local-ip-4 0.0.0.0 protocol icmp size 64 ttl 1 timeout 3\n"},
      {8, "FD00:0:0::1", nullptr, 1,
       "8 send-probe ip-6 fd00::1 local-ip-6 :: protocol icmp size 64 ttl 1 timeout 3\n"},
  };
  for (const auto& c : cases) {
    Request r = icmpRequestTemplate();
    r.Seqence = c.id;
    r.TargetIP = ip(c.target);
    if (c.local) r.LocalIP = ip(c.local);
    r.TTL = c.ttl;
    EXPECT_EQ(formatRequestLine(r), c.line);
  }
}

TEST(MtrProtocol, Template) {
  Request r = icmpRequestTemplate();
  EXPECT_EQ(r.Protocol, "icmp");
  EXPECT_EQ(r.Size, 64);
  EXPECT_EQ(r.Timeout, 3);
  EXPECT_EQ(r.BitPattern, 0);
  EXPECT_EQ(r.TOS, 0);
  EXPECT_EQ(r.Port, 0);
}

TEST(MtrProtocol, ParseReply) {
  using namespace std::chrono;
  // Ids are read as signed 64-bit numbers and cut to 32 bits, so 4294967297 becomes 1 and -1
  // becomes 4294967295, while 9223372036854775808 is refused. Times arrive in microseconds but are
  // kept in nanoseconds: 9223372036854775 still fits after the factor of 1000, a larger value that
  // would overflow leaves 0.
  struct Case {
    const char* line;
    std::optional<Reply> want;
  } cases[] = {
      {"1234 reply ip-4 192.0.2.9 round-trip-time 5120",
       Reply{1234, "reply", IPAddr::parse("192.0.2.9"), microseconds(5120)}},
      {"5 ttl-expired ip-6 fd00::1 round-trip-time 17", Reply{5, "ttl-expired", IPAddr::parse("fd00::1"), 17us}},
      {"  42\tno-reply  ", Reply{42, "no-reply", std::nullopt, 0ns}},
      {"42", std::nullopt},
      {"", std::nullopt},
      {"abc reply", std::nullopt},
      {"12x reply", std::nullopt},
      {"-1 reply", Reply{4294967295u, "reply", std::nullopt, 0ns}},
      {"4294967297 reply", Reply{1, "reply", std::nullopt, 0ns}},
      {"+3 reply", Reply{3, "reply", std::nullopt, 0ns}},
      {"9223372036854775808 reply", std::nullopt},
      {"99999999999999999999999 reply", std::nullopt},
      // odd pairs: the trailing key without a value is dropped
      {"3 reply round-trip-time 10 ip-4", Reply{3, "reply", std::nullopt, 10us}},
      // bad values leave the field as it was; unknown keys are skipped
      {"3 reply ip-4 nope round-trip-time 1.5 seq 77 ip-6 fd00::2",
       Reply{3, "reply", IPAddr::parse("fd00::2"), 0ns}},
      {"3 reply round-trip-time 9223372036854775807", Reply{3, "reply", std::nullopt, 0ns}},
      {"3 reply round-trip-time 9223372036854775", Reply{3, "reply", std::nullopt, 9223372036854775000ns}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseReply(splitFields(c.line));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(MtrProtocol, FieldsReprForLogs) {
  EXPECT_EQ(fieldsRepr(splitFields("bad \"line\"  x")), R"([]string{"bad", "\"line\"", "x"})");
  EXPECT_EQ(fieldsRepr({}), "[]string{}");
}

TEST(MtrProtocol, LineSplitterDropsOverlongLinesOnly) {
  // The limit of 10 leaves out the newline: ten digits pass, eleven are dropped. The x and y runs
  // form one 50-byte line across two feeds, so they count as a single drop.
  LineSplitter s(10);
  std::vector<std::string> got;
  auto on = [&](std::string_view l) { got.emplace_back(l); };
  s.feed("one\ntw", on);
  s.feed("o\n" + std::string(25, 'x'), on);
  s.feed(std::string(25, 'y') + "\nthree\n\n0123456789\n01234567890\nlast", on);
  // "last" has no newline, so it is handed out by finish and not by feed.
  s.finish(on);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "", "0123456789", "last"}));
  EXPECT_EQ(s.droppedLines(), 2u);
}

}  // namespace
}  // namespace qv::diag
