/*
 * Drives the BGP session table from the push that fills it to the lookup that reads it. Requests
 * go straight to the handler, and each is judged by its reply, the table it leaves, the reload it
 * signals and the lines it logs. Table and reload signal are global, so the fixture puts both into
 * a known state around each test. The remaining tests call the decoder and the matching functions
 * directly and touch no shared state.
 */
#include "bgp/session_table.hpp"

#include <gtest/gtest.h>

#include "control/globals.hpp"
#include "net/http_client.hpp"
#include "support/log_lines.hpp"

namespace qv::bgp {
namespace {

using testsupport::LogLines;

// Each test starts from a table with one known entry and no pending reload,
// so that "unchanged" and "replaced" can be told apart.
class SessionTablePush : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    knownRelaySessions.store(std::vector<BgpSessionConfig>{});
    // tryRecv does not wait, so this takes out pending signals until none is left.
    while (reloadBGPListener.tryRecv()) {
    }
  }
  // Static and apart from SetUp because the table-driven test also calls it before each of its
  // cases, not just once per test.
  static void reset() {
    BgpSessionConfig prev;
    prev.UUID = "previous";
    prev.TheirIP = "198.51.100.7";
    knownRelaySessions.store(std::vector<BgpSessionConfig>{prev});
    while (reloadBGPListener.tryRecv()) {
    }
  }
  // A null isGzip leaves the header out, while an empty string sends it without a value. The two
  // are separate cases for the handler, though both must be read as plain JSON.
  static net::Response push(const std::string& body, const char* isGzip = nullptr) {
    net::Request req;
    req.method = "POST";
    req.url = "/update-bgp-relay-sessions";
    if (isGzip) req.headers.set("is-gzip", isGzip);
    req.body = body;
    return updateKnownBGPSessions(req);
  }
  static std::vector<std::string> tableUUIDs() {
    std::vector<std::string> out;
    for (const auto& s : *knownRelaySessions.load()) out.push_back(s.UUID);
    return out;
  }
};

// A gzip member header that reads, followed by a deflate block of the
// reserved type: the content, not the header, is damaged.
std::string gzipWithBadBlock() {
  std::string b = {'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x03'};
  // Deflate reads from the lowest bit: 0x07 is binary 111, so the first bit marks the last block
  // and the next two give type 3.
  b += '\x07';  // BFINAL=1, BTYPE=11
  // Filler, so that decoding fails on the block type and not because the input ran out, which
  // would be a different error.
  b += std::string(16, '\x55');
  return b;
}

// The same member with the optional file name that gzip(1) writes.
std::string withFileName(std::string gz) {
  // Bit 0x08 of the flag byte announces a file name, which ends in a zero byte and directly
  // follows the fixed 10-byte header. This holds only for a member without an extra field, which
  // would have to come before the name.
  gz[3] = static_cast<char>(gz[3] | 0x08);
  gz.insert(10, std::string("sessions.json") + '\0');
  return gz;
}

// A push takes effect completely or not at all: success replaces the table and signals a reload,
// while a failure keeps the previous entry and signals nothing. Success does not follow from the
// status alone, since a body whose gzip header cannot be read is also answered with 200 and an
// empty reply.
TEST_F(SessionTablePush, RepliesTableAndReloadByCase) {
  const std::string twoEntries = R"([{"UUID":"a","TheirIP":"192.0.2.1"},{"UUID":"b","TheirIP":"2001:db8::1"}])";
  const std::string gz = net::gzipCompress(twoEntries);
  const std::vector<std::string> unchanged = {"previous"};
  const std::string plainIn = "Incoming BGP Config!";
  const std::string gzIn = "Incoming BGP Config! (with gzip)";
  const std::string got = "Got BGP config!";
  // The gzip failures differ by where reading stops. An empty body gives EOF, the two bytes "[]"
  // are too short for a header and give unexpected EOF, and longer plain JSON gives an invalid
  // header; damage after a good header gives 500. The numbers sit just past their limits:
  // 9223372036854775808 is 2^63, one more than an int64 holds, and 4294967296 is 2^32, one more
  // than 32 bits hold.
  struct Case {
    const char* name;
    std::string body;
    const char* isGzip;  // nullptr: no header
    int status;
    std::string replyStart;  // "" for an empty reply; a 500 reply ends in "\n"
    std::vector<std::string> table;
    bool reload;
    std::vector<std::string> log;  // "*" at the end: a prefix of the line
  } cases[] = {
      {"empty list", "[]", nullptr, 200, "", {}, true, {plainIn, got}},
      {"null", "null", nullptr, 200, "", {}, true, {plainIn, got}},
      {"two entries", twoEntries, nullptr, 200, "", {"a", "b"}, true, {plainIn, got}},
      {"is-gzip present but empty means plain", twoEntries, "", 200, "", {"a", "b"}, true, {plainIn, got}},
      {"gzip", gz, "1", 200, "", {"a", "b"}, true, {gzIn, got}},
      {"gzip naming its file in the header", withFileName(gz), "1", 200, "", {"a", "b"}, true, {gzIn, got}},
      {"gzip with bytes after the member", gz + "junk after the member", "1", 200, "", {"a", "b"}, true,
       {gzIn, got}},
      {"is-gzip over plain JSON", twoEntries, "1", 200, "", unchanged, false,
       {gzIn, "updateKnownBGPSessions: Failed gzip gzip: invalid header"}},
      {"is-gzip over a short plain body", "[]", "true", 200, "", unchanged, false,
       {gzIn, "updateKnownBGPSessions: Failed gzip unexpected EOF"}},
      {"is-gzip over nothing", "", "1", 200, "", unchanged, false, {gzIn, "updateKnownBGPSessions: Failed gzip EOF"}},
      {"gzip content damaged", gzipWithBadBlock(), "1", 500, "gzip: ", unchanged, false,
       {gzIn, "Bad BGP Config submitted! gzip: *"}},
      {"gzip cut short", gz.substr(0, gz.size() / 2), "1", 500, "unexpected EOF", unchanged, false,
       {gzIn, "Bad BGP Config submitted! unexpected EOF"}},
      {"OurASN in quotes", R"([{"UUID":"x","OurASN":"65000"}])", nullptr, 500, "json: cannot unmarshal string",
       unchanged, false, {plainIn, "Bad BGP Config submitted! json: cannot unmarshal string*"}},
      {"OurASN in quotes, gzipped", net::gzipCompress(R"([{"OurASN":"65000"}])"), "1", 500,
       "json: cannot unmarshal string", unchanged, false, {gzIn, "Bad BGP Config submitted! json: cannot unmarshal*"}},
      {"a fraction for an integer", R"([{"TheirASN":1.5}])", nullptr, 500, "json: cannot unmarshal number", unchanged,
       false, {plainIn, "Bad BGP Config submitted! *"}},
      {"int64 out of range", R"([{"ASOwner":9223372036854775808}])", nullptr, 500, "json: cannot unmarshal number",
       unchanged, false, {plainIn, "Bad BGP Config submitted! *"}},
      {"negative forbidden path", R"([{"MetaData":{"ForbiddenPaths":[[1,-2]]}}])", nullptr, 500,
       "json: cannot unmarshal number", unchanged, false, {plainIn, "Bad BGP Config submitted! *"}},
      {"forbidden path beyond 32 bits", R"([{"MetaData":{"ForbiddenPaths":[[4294967296]]}}])", nullptr, 500,
       "json: cannot unmarshal number", unchanged, false, {plainIn, "Bad BGP Config submitted! *"}},
      {"an object instead of a list", R"({"UUID":"a"})", nullptr, 500, "json: cannot unmarshal object", unchanged,
       false, {plainIn, "Bad BGP Config submitted! *"}},
      {"not JSON", "[{", nullptr, 500, "unexpected end of JSON input", unchanged, false,
       {plainIn, "Bad BGP Config submitted! unexpected end of JSON input"}},
      {"empty body", "", nullptr, 500, "EOF", unchanged, false, {plainIn, "Bad BGP Config submitted! EOF"}},
      {"trailing garbage after the first value", R"([{"UUID":"t"}] {"not": valid)", nullptr, 200, "", {"t"}, true,
       {plainIn, got}},
  };
  LogLines log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table and one signal, so without this a successful case would leave its
    // entries and the next failure could not be seen to keep "previous".
    reset();
    log.clear();
    auto resp = push(c.body, c.isGzip);
    EXPECT_EQ(resp.status, c.status);
    if (c.replyStart.empty()) {
      EXPECT_EQ(resp.body, "");
    } else {
      // rfind with start position 0 can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(resp.body.rfind(c.replyStart, 0), 0u) << resp.body;
      ASSERT_FALSE(resp.body.empty());
      EXPECT_EQ(resp.body.back(), '\n');
      EXPECT_EQ(std::count(resp.body.begin(), resp.body.end(), '\n'), 1);
      // The reply is the logged error and a newline.
      EXPECT_EQ(log.lines().back(), "Bad BGP Config submitted! " + resp.body.substr(0, resp.body.size() - 1));
    }
    EXPECT_EQ(tableUUIDs(), c.table);
    // tryRecv also removes the signal, so it can be asked just once per case.
    EXPECT_EQ(reloadBGPListener.tryRecv().has_value(), c.reload);
    auto lines = log.lines();
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(lines.size(), c.log.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = c.log[i];
      // The star is cut off before comparing. "Bad BGP Config submitted! *" thus leaves the rest
      // of the error open, while an entry without a star must match the whole line.
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
  }
}

// Nobody receives between the two pushes, so the second meets a signal that is still pending. It
// must neither wait nor add another: one reload is enough, as whoever handles it finds the newest
// table.
TEST_F(SessionTablePush, TwoPushesLeaveOneReloadAndTheSecondTable) {
  LogLines log;
  EXPECT_EQ(push(R"([{"UUID":"first"}])").status, 200);
  EXPECT_EQ(push(R"([{"UUID":"second"}])").status, 200);
  EXPECT_EQ(reloadBGPListener.size(), 1u);
  EXPECT_EQ(reloadBGPListener.tryRecv(), std::optional<bool>(true));
  EXPECT_FALSE(reloadBGPListener.tryRecv().has_value());
  EXPECT_EQ(tableUUIDs(), std::vector<std::string>{"second"});
}

TEST_F(SessionTablePush, ASnapshotTakenBeforeAPushKeepsItsTable) {
  LogLines log;
  // A push stores a new table and leaves the old one unmodified, so a reader holding this snapshot
  // can finish with it while later loads see the new one.
  auto before = knownRelaySessions.load();
  ASSERT_EQ(push("[]").status, 200);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].UUID, "previous");
  EXPECT_TRUE(knownRelaySessions.load()->empty());
}

// The first entry has its known keys in lower case and one unknown key with a nested value that
// must be skipped whole. The second gives null for an object and for a string, which has to leave
// the same defaults as a missing key.
TEST(SessionTableDecode, KeysInAnyCaseUnknownKeysIgnoredAbsentKeysEmpty) {
  auto t = decodeBGPSessionPush(R"([
    {"uuid":"u1","asowner":7,"ourasn":64512,"theirasn":4200000000,"ourip":"192.0.2.2","theirip":"192.0.2.1",
     "metadata":{"mrtexportenabled":true,"commericaluseallowed":true,"forbiddenpaths":[[1,2],[4294967295]],
                 "redirectto":"r","unpassiveagent":"p","routeserver":true},
     "encmd5password":"s3cret","metadatajsonstring":"{}","desc":"d","hotstart":true,"SomethingNew":[1,{"x":2}]},
    {"TheirIP":"2001:db8::1","MetaData":null,"UUID":null}
  ])");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->size(), 2u);
  const BgpSessionConfig& a = (*t)[0];
  EXPECT_EQ(a.UUID, "u1");
  EXPECT_EQ(a.ASOwner, 7);
  EXPECT_EQ(a.OurASN, 64512);
  // Larger than 2147483647, the most a signed 32-bit integer holds, so the field has to be wider
  // to keep a 4-byte AS number.
  EXPECT_EQ(a.TheirASN, 4200000000);
  EXPECT_EQ(a.OurIP, "192.0.2.2");
  EXPECT_EQ(a.TheirIP, "192.0.2.1");
  EXPECT_TRUE(a.MetaData.MRTExportEnabled);
  EXPECT_TRUE(a.MetaData.CommericalUseAllowed);
  EXPECT_FALSE(a.MetaData.NotifyIfDown);
  // 4294967295 is the largest value of 32 bits and must still be accepted.
  EXPECT_EQ(a.MetaData.ForbiddenPaths, (std::vector<std::vector<uint32_t>>{{1, 2}, {4294967295u}}));
  EXPECT_EQ(a.MetaData.RedirectTo, "r");
  EXPECT_EQ(a.MetaData.UnpassiveAgent, "p");
  EXPECT_TRUE(a.MetaData.RouteServer);
  EXPECT_EQ(a.EncMD5Password, "s3cret");
  EXPECT_EQ(a.MetaDataJsonString, "{}");
  EXPECT_EQ(a.Desc, "d");
  EXPECT_TRUE(a.HotStart);
  const BgpSessionConfig& b = (*t)[1];
  EXPECT_EQ(b.TheirIP, "2001:db8::1");
  EXPECT_EQ(b.UUID, "");
  EXPECT_EQ(b.OurASN, 0);
  EXPECT_TRUE(b.MetaData.ForbiddenPaths.empty());
  EXPECT_FALSE(b.HotStart);
}

TEST(SessionMatch, HostTextAgainstTheirIPByteForByte) {
  struct Case {
    const char* theirIP;
    const char* remote;  // the connection's remote address
    bool match;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:40000", true},
      {"192.0.2.1", "192.0.2.10:40000", false},
      {"2001:db8::1", "[2001:db8::1]:179", true},
      {"2001:DB8::1", "[2001:db8::1]:179", false},
      {"2001:0db8::1", "[2001:db8::1]:179", false},
      {"2001:db8:0:0:0:0:0:1", "[2001:db8::1]:179", false},
      {"::ffff:192.0.2.1", "192.0.2.1:40000", false},
      {"fe80::1%veth0", "[fe80::1%veth0]:179", true},
      {"fe80::1", "[fe80::1%veth0]:179", false},
      {"fe80::1%VETH0", "[fe80::1%veth0]:179", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.theirIP) + " vs " + c.remote);
    BgpSessionConfig other, entry;
    other.TheirIP = "198.51.100.1";
    entry.TheirIP = c.theirIP;
    const std::string host = peerHostText(Addr{"tcp", c.remote});
    // The entry under test stands last here and first below, so a scan that looked at just one end
    // of the table would fail one of the two.
    EXPECT_EQ(sessionMatches({other, entry}, host), c.match);
    // The whole table is scanned.
    EXPECT_EQ(sessionMatches({entry, other}, host), c.match);
  }
  EXPECT_FALSE(sessionMatches({}, "192.0.2.1"));
}

// The brackets around an IPv6 address go along with the port, while the interface after the
// percent sign stays, since the match needs it. Text that cannot be split gives an empty host and
// no error.
TEST(SessionMatch, PeerHostTextSplitsOffThePort) {
  struct Case {
    const char* remote;
    const char* host;
  } cases[] = {
      {"192.0.2.1:40000", "192.0.2.1"},
      {"[2001:db8::1]:179", "2001:db8::1"},
      {"[fe80::1%veth0]:179", "fe80::1%veth0"},
      {"not an address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(peerHostText(Addr{"tcp", c.remote}), c.host) << c.remote;
}

}  // namespace
}  // namespace qv::bgp
