/*
 * Checks the JSON encoder, decoder and parser together with the RFC 3339 time conversion they use.
 * Relay and Session describe themselves through a jsonFields() table of key names and member
 * pointers, which drives both writing and reading. Decoding returns an Error that is false on
 * success, hence the many ASSERT_FALSE calls around decode(). Cases that format times in the local
 * zone set TZ for the whole process and call tzset() afterwards.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qv {
namespace {

using namespace std::chrono;

struct Relay {
  std::string URI;
  bool Weird = false;
  static const json::Fields<Relay>& jsonFields() {
    // The table is built once, on the first call, and shared from then on. Its order is the order
    // in which the keys are written.
    static const json::Fields<Relay> f{{"URI", &Relay::URI}, {"Weird", &Relay::Weird}};
    return f;
  }
};

// Holds one member of each shape the codec must handle: nested objects, lists of lists, a map, an
// optional, a time, and integers of several widths for the range checks.
struct Session {
  std::string EndpointUUID;
  WallTime Expires{};
  std::vector<Relay> RelayList;
  std::vector<std::string> CACerts;
  std::map<std::string, std::string> Features;
  int64_t ASN = 0;
  uint32_t Small = 0;
  int8_t Tiny = 0;
  double Ratio = 0;
  std::vector<std::vector<uint32_t>> Paths;
  std::optional<int64_t> Maybe;
  static const json::Fields<Session>& jsonFields() {
    static const json::Fields<Session> f{
        {"EndpointUUID", &Session::EndpointUUID}, {"Expires", &Session::Expires},
        {"RelayList", &Session::RelayList},       {"CACerts", &Session::CACerts},
        {"Features", &Session::Features},         {"ASN", &Session::ASN},
        {"Small", &Session::Small},               {"Tiny", &Session::Tiny},
        {"Ratio", &Session::Ratio},               {"Paths", &Session::Paths},
        {"Maybe", &Session::Maybe},
    };
    return f;
  }
};

// Casts to the clock's own tick, since the resolution of WallTime is up to the platform's library.
WallTime fromNanos(int64_t ns) { return WallTime(duration_cast<WallTime::duration>(nanoseconds(ns))); }

TEST(Json, WritesFieldsInDeclarationOrderCompact) {
  Session s;
  s.EndpointUUID = "e";
  s.Expires = fromNanos(1781106372500000000);  // 2026-06-10T15:46:12.5Z
  s.RelayList = {{"tcp://a", false}, {"wss://b", true}};
  s.CACerts = {"x"};
  // Given out of order on purpose: the map sorts its keys, so BGPRelay is written before IXPRelay.
  s.Features = {{"IXPRelay", ""}, {"BGPRelay", "1"}};
  s.ASN = -5;
  s.Small = 4294967295u;
  s.Ratio = 0.25;
  s.Paths = {{1, 2}, {}};
  // Expires depends on the local zone; pin it.
  setenv("TZ", "UTC", 1);
  // The C library is made to take up the new TZ before the time is formatted.
  tzset();
  EXPECT_EQ(json::encode(s),
            R"({"EndpointUUID":"e","Expires":"2026-06-10T15:46:12.5Z","RelayList":[{"URI":"tcp://a","Weird":false},)"
            R"({"URI":"wss://b","Weird":true}],"CACerts":["x"],"Features":{"BGPRelay":"1","IXPRelay":""},"ASN":-5,)"
            R"("Small":4294967295,"Tiny":0,"Ratio":0.25,"Paths":[[1,2],[]],"Maybe":null})");
}

TEST(Json, RoundTrip) {
  Session s;
  // Mixes characters that are escaped on writing (quote, backslash, angle brackets, ampersand,
  // newline, a control byte) with a non-ASCII letter; decoding must undo each of them.
  s.EndpointUUID = "quote\" back\\ <tag> & \n \x01 é";
  s.Expires = fromNanos(1781106372123456789);
  s.RelayList = {{"sctp://r", true}};
  s.Features = {{"BGPNonPassiveSessions", "[{\"OurAS\":1}]"}};
  // The smallest int64_t has no positive counterpart, so a reader that parsed the digits first and
  // negated afterwards would overflow.
  s.ASN = INT64_MIN;
  s.Ratio = 1e300;
  s.Maybe = 7;
  Session back;
  ASSERT_FALSE(json::decode(json::encode(s), back));
  EXPECT_EQ(back.EndpointUUID, s.EndpointUUID);
  EXPECT_EQ(back.Expires, s.Expires);
  ASSERT_EQ(back.RelayList.size(), 1u);
  EXPECT_EQ(back.RelayList[0].URI, "sctp://r");
  EXPECT_TRUE(back.RelayList[0].Weird);
  EXPECT_EQ(back.Features, s.Features);
  EXPECT_EQ(back.ASN, INT64_MIN);
  EXPECT_EQ(back.Ratio, 1e300);
  EXPECT_EQ(back.Maybe, 7);
}

TEST(Json, ReadingRules) {
  Session s;
  // Keys in another case, unknown keys, missing keys, nulls.
  ASSERT_FALSE(json::decode(R"( {"endpointuuid":"a","RELAYLIST":[{"uri":"u","wEiRd":true}],"unknown":{"x":[1,2]},)"
                            R"("Features":null,"Expires":null,"asn":12} )",
                            s));
  // Keys match without regard to case, unknown members are skipped, and a null or missing member
  // leaves the field empty.
  EXPECT_EQ(s.EndpointUUID, "a");
  ASSERT_EQ(s.RelayList.size(), 1u);
  EXPECT_EQ(s.RelayList[0].URI, "u");
  EXPECT_TRUE(s.RelayList[0].Weird);
  EXPECT_TRUE(s.Features.empty());
  EXPECT_EQ(s.Expires, WallTime{});
  EXPECT_EQ(s.ASN, 12);
  EXPECT_TRUE(s.CACerts.empty());

  // An exact key wins over a case-folded one; of two folded keys the later wins.
  Relay r;
  ASSERT_FALSE(json::decode(R"({"URI":"exact","uri":"folded"})", r));
  EXPECT_EQ(r.URI, "folded");  // document order: the later member is decoded last
  ASSERT_FALSE(json::decode(R"({"uri":"one","Uri":"two"})", r));
  EXPECT_EQ(r.URI, "two");

  // null at the top level gives an empty value.
  Relay z{"keep", true};
  // z starts with contents, so the empty URI shows that null resets the target instead of leaving
  // it alone.
  ASSERT_FALSE(json::decode("null", z));
  EXPECT_EQ(z.URI, "");
  std::vector<Relay> list{{"a", false}};
  ASSERT_FALSE(json::decode("null", list));
  EXPECT_TRUE(list.empty());
}

TEST(Json, WrongTypesAndRangesFailTheWholeDecode) {
  struct Case {
    const char* text;
  };
  // All of these are well-formed JSON that does not fit the target type. Integers accept no
  // fraction or exponent, even where the value is whole as in 1e2, and an unsigned field refuses
  // any minus sign, even -0. The range cases sit one step outside: 128 and -129 for int8_t,
  // 4294967296 for uint32_t.
  const Case cases[] = {
      {R"({"ASN":"12"})"},           // number in quotes
      {R"({"ASN":1.5})"},            // fraction into an integer
      {R"({"ASN":1e2})"},            // exponent into an integer
      {R"({"ASN":9223372036854775808})"},
      {R"({"Small":-1})"},
      {R"({"Small":-0})"},
      {R"({"Small":4294967296})"},
      {R"({"Tiny":128})"},
      {R"({"Tiny":-129})"},
      {R"({"Paths":[[1,-2]]})"},
      {R"({"Paths":[1]})"},
      {R"({"Ratio":1e999})"},
      {R"({"Ratio":"1"})"},
      {R"({"EndpointUUID":5})"},
      {R"({"EndpointUUID":{}})"},
      {R"({"RelayList":{}})"},
      {R"({"RelayList":[{"Weird":"true"}]})"},
      {R"({"Features":{"a":1}})"},
      {R"({"Features":[]})"},
      {R"({"Expires":"yesterday"})"},
      {R"({"Expires":5})"},
      {R"({"Expires":"3000-01-01T00:00:00Z"})"},  // beyond what a WallTime holds
      {R"([])"},
      {R"("s")"},
  };
  for (const auto& c : cases) {
    Session s;
    // A marker that must survive: a failed decode leaves the target as it was.
    s.EndpointUUID = "untouched";
    Error e = json::decode(c.text, s);
    EXPECT_TRUE(e.is(json::ErrType)) << c.text << " -> " << e.message();
    EXPECT_EQ(s.EndpointUUID, "untouched") << c.text;
  }
  Session s;
  // The message names the JSON kind that was found and the type that was wanted; for numbers it
  // quotes the number too.
  EXPECT_EQ(json::decode(R"({"ASN":"12"})", s).message(),
            "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(json::decode(R"({"Small":-1})", s).message(),
            "json: cannot unmarshal number -1 into Go value of type uint32");
  // Boundaries that fit.
  ASSERT_FALSE(json::decode(R"({"ASN":-9223372036854775808,"Small":4294967295,"Tiny":-128,"Ratio":-0.0})", s));
  EXPECT_EQ(s.ASN, INT64_MIN);
  EXPECT_EQ(s.Small, 4294967295u);
  EXPECT_EQ(s.Tiny, -128);
}

TEST(Json, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Input that merely stops too early gets one common message; otherwise the first character that
  // does not fit is named along with the place where it stood. In "[01]" the number ends after the
  // 0, because leading zeros are not allowed, so the 1 is reported as following an array element.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":"b)", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_TRUE(v.error().is(json::ErrSyntax)) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
  }
  // Brackets are balanced, so the nesting depth is the only reason left to refuse this text. The
  // limit guards against input that nests without end.
  std::string deep(json::kMaxDepth + 5, '[');
  deep += std::string(json::kMaxDepth + 5, ']');
  EXPECT_FALSE(json::parse(deep));
  std::string ok(50, '[');
  ok += std::string(50, ']');
  EXPECT_TRUE(json::parse(ok));
}

TEST(Json, FirstValueOnly) {
  Relay r;
  // In this mode reading stops after the first complete value and what follows is not examined, be
  // it garbage or another value. The default mode refuses the same kind of trailing text as a
  // syntax error.
  const json::DecodeOptions first{.firstValueOnly = true};
  ASSERT_FALSE(json::decode(R"({"URI":"a"} trailing {garbage)", r, first));
  EXPECT_EQ(r.URI, "a");
  ASSERT_FALSE(json::decode(R"({"URI":"b"}{"URI":"c"})", r, first));
  EXPECT_EQ(r.URI, "b");
  EXPECT_TRUE(json::decode(R"({"URI":"a"} x)", r).is(json::ErrSyntax));
  Error eof = json::decode("  ", r, first);
  // Blank input in this mode means there is no further value and gives ErrEOF, while a value cut
  // off in the middle is still a syntax error.
  EXPECT_TRUE(eof.is(ErrEOF));
  EXPECT_TRUE(json::decode(R"({"URI":)", r, first).is(json::ErrSyntax));
}

TEST(Json, Strings) {
  struct Case {
    const char* json;
    std::string decoded;
  };
  // A surrogate pair joins into one code point: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200
  // = 0x1F600, four bytes in UTF-8. A lone surrogate or an invalid byte does not fail the decode
  // but becomes U+FFFD, whose bytes are EF BF BD; the two bytes of the overlong form give two of
  // them.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},          // lone high surrogate
      {R"("\ude00x")", "\xEF\xBF\xBDx"},        // lone low surrogate
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},      // invalid UTF-8 byte
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_FALSE(json::decode(c.json, s)) << c.json;
    EXPECT_EQ(s, c.decoded) << c.json;
  }
  struct Out {
    std::string in;
    const char* json;
  };
  const Out outs[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td\be\ff'", R"("a\nb\rc\td\be\ff'")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"é", "\"é\""},
  };
  for (const auto& o : outs) EXPECT_EQ(json::encode(o.in), o.json);
}

TEST(Json, Doubles) {
  struct Case {
    double v;
    const char* text;
  };
  // Covers both switches between plain and exponent form: 1e20 is written out in full but 1e21 is
  // not, and 0.000001 stays plain where 1e-7 does not.
  const Case cases[] = {{0, "0"}, {1.5, "1.5"}, {-2, "-2"}, {1e20, "100000000000000000000"},
                        {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"}};
  for (const auto& c : cases) EXPECT_EQ(json::encode(c.v), c.text);
}

TEST(Json, ValuePassThrough) {
  json::Value v;
  ASSERT_FALSE(json::decode(R"( {"b":[1,2.50,"x",null,true],"a":{}} )", v));
  // A generic Value keeps the members in document order, b before a, and the number's own
  // spelling, so 2.50 does not shrink to 2.5.
  EXPECT_EQ(json::encode(v), R"({"b":[1,2.50,"x",null,true],"a":{}})");
  // find() ignores case, so "B" finds the member "b".
  ASSERT_NE(v.find("B"), nullptr);
  EXPECT_EQ(v.find("c"), nullptr);
}

TEST(Json, MapsOfBooleansSortedOnWrite) {
  std::map<std::string, bool> m;
  ASSERT_FALSE(json::decode(R"({"192.0.2.9":true,"192.0.2.10":false})", m));
  // Keys sort as text and not as addresses: at the first difference '1' comes before '9', which
  // puts .10 ahead of .9.
  EXPECT_EQ(json::encode(m), R"({"192.0.2.10":false,"192.0.2.9":true})");
  EXPECT_TRUE(json::decode(R"({"a":"true"})", m).is(json::ErrType));
}

TEST(Rfc3339, Format) {
  struct Case {
    int64_t ns;
    int offset;
    const char* text;
  };
  // The offset is in seconds east of UTC: -9000 is -02:30 and turns 15:46:12 into 13:16:12.
  // Trailing zeros of the fraction are dropped, and with them the point if nothing is left. A
  // count of 0 stands for the empty time and is written as year 1, not 1970. One nanosecond before
  // the epoch must round down to 23:59:59 with a fraction of .999999999.
  const Case cases[] = {
      {1781106372500000000, 7200, "2026-06-10T17:46:12.5+02:00"},
      {1781106372000000000, 0, "2026-06-10T15:46:12Z"},
      {1781106372000000001, 0, "2026-06-10T15:46:12.000000001Z"},
      {1781106372123456780, -9000, "2026-06-10T13:16:12.12345678-02:30"},
      {0, 0, "0001-01-01T00:00:00Z"},  // the empty time
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
      {951782400000000000, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::formatRFC3339(fromNanos(c.ns), c.offset), c.text);
}

TEST(Rfc3339, FormatUsesTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied into a string because the setenv() calls below may invalidate the pointer that getenv()
  // returned.
  std::string saved = old ? old : "";
  // A POSIX rule that needs no zone files: two hours ahead of UTC, three from the last Sunday of
  // March to the last Sunday of October. The June time therefore prints with +03:00 and the
  // January one with +02:00.
  setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
  tzset();
  EXPECT_EQ(json::formatRFC3339(fromNanos(1781106372500000000)), "2026-06-10T18:46:12.5+03:00");
  EXPECT_EQ(json::formatRFC3339(fromNanos(1767225600000000000)), "2026-01-01T02:00:00+02:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(json::formatRFC3339(fromNanos(1781106372500000000)), "2026-06-10T15:46:12.5Z");
  // TZ belongs to the whole process, so it is put back, or removed if it was not set before.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Rfc3339, Parse) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // Lower-case t and z are accepted, and digits past the ninth are cut off, not rounded. The year
  // 1 text reads back as a count of 0, mirroring the way the empty time is written.
  const Case good[] = {
      {"2026-06-10T17:46:12.5+02:00", 1781106372500000000},
      {"2026-06-10t15:46:12z", 1781106372000000000},
      {"2026-06-10T15:46:12.123456789Z", 1781106372123456789},
      {"2026-06-10T15:46:12.1234567891234Z", 1781106372123456789},  // beyond nine digits ignored
      {"2026-06-10T13:16:12.12345678-02:30", 1781106372123456780},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"0001-01-01T00:00:00Z", 0},
      {"2000-02-29T00:00:00Z", 951782400000000000},
  };
  for (const auto& c : good) {
    auto t = json::parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    // Compared in nanoseconds, whatever the tick of WallTime is.
    EXPECT_EQ(duration_cast<nanoseconds>(t->time_since_epoch()).count(), c.ns) << c.text;
  }
  // Each entry breaks one rule of the layout or of the calendar. Hour 24, second 60, a point with
  // no digits after it, an offset without its colon and anything after the zone are all refused.
  const char* bad[] = {
      "",
      "2026-06-10",
      "2026-06-10T15:46:12",         // no zone
      "2026-06-10 15:46:12Z",        // blank separator
      "2026-13-10T15:46:12Z",
      "2026-02-29T15:46:12Z",        // not a leap year
      "2026-06-10T24:00:00Z",
      "2026-06-10T15:60:00Z",
      "2026-06-10T15:46:60Z",
      "2026-06-10T15:46:12.Z",
      "2026-06-10T15:46:12+0200",
      "2026-06-10T15:46:12+24:00",
      "2026-06-10T15:46:12Zjunk",
      "26-06-10T15:46:12Z",
  };
  for (const char* b : bad) EXPECT_FALSE(json::parseRFC3339(b)) << b;
}

}  // namespace
}  // namespace qv
