/*
 * Checks command-line parsing, its error texts, the usage listing and the exit behaviour of
 * FlagSet. Each case registers flags that point at plain variables, parses a list of arguments and
 * then reads the variables, the leftover arguments or the reported outcome. A new FlagSet and new
 * variables are used for each case, so no value carries over to the next.
 */
#include "core/flags.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Vars {
  bool background = false, verbose = false, v = false;
  std::string token, target;
  int64_t count = 0;
  Duration wait{};
};

// Binds each flag to a member of x by pointer, so x must stay alive while fs parses. Registering
// also stores the default: count begins as 0 in Vars, yet the cases that never pass -count expect
// 3.
void registerAll(FlagSet& fs, Vars& x) {
  fs.boolVar(&x.background, "background", false, "are we running in the background?");
  fs.boolVar(&x.verbose, "debug.connections", false, "Verbose logging");
  fs.boolVar(&x.v, "v", false, "short one");
  fs.stringVar(&x.token, "bgp-worker-token", "", "Not to be set by humans");
  // The backquoted word becomes the placeholder shown after the flag name, and the quotes vanish
  // from the text: "-target addr" and "where to address it". The line break tests the indentation
  // of a second help line.
  fs.stringVar(&x.target, "target", "a|b", "where to `addr`ess it\nsecond line");
  fs.int64Var(&x.count, "count", 3, "how many");
  fs.durationVar(&x.wait, "wait", std::chrono::milliseconds(1500), "how long");
}

TEST(Flags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    bool background, verbose;
    std::string token;
    int64_t count;
    std::vector<std::string> rest;
  };
  // One or two dashes mean the same, and only the first = splits name from value, so "tok=x" stays
  // whole. Parsing stops at the first argument that is no flag; a lone "-" counts as such and is
  // kept, while "--" is dropped and the rest is left unread.
  const Case cases[] = {
      {{}, false, false, "", 3, {}},
      {{"-background"}, true, false, "", 3, {}},
      {{"--background"}, true, false, "", 3, {}},
      {{"-background=true", "-background=false"}, false, false, "", 3, {}},
      {{"-background=0", "--debug.connections=T"}, false, true, "", 3, {}},
      {{"-bgp-worker-token", "tok"}, false, false, "tok", 3, {}},
      {{"-bgp-worker-token=tok=x"}, false, false, "tok=x", 3, {}},
      {{"--bgp-worker-token", "-background"}, false, false, "-background", 3, {}},  // next arg is the value
      {{"-bgp-worker-token="}, false, false, "", 3, {}},
      {{"-count", "-7"}, false, false, "", -7, {}},
      {{"-background", "false"}, true, false, "", 3, {"false"}},  // a boolean takes no separate value
      {{"pos", "-background"}, false, false, "", 3, {"pos", "-background"}},
      {{"-background", "--", "-count=1"}, true, false, "", 3, {"-count=1"}},
      {{"-", "-background"}, false, false, "", 3, {"-", "-background"}},
  };
  for (const auto& c : cases) {
    FlagSet fs("prog");
    Vars x;
    registerAll(fs, x);
    auto r = fs.parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Parsed) << r.error;
    EXPECT_EQ(x.background, c.background) << ::testing::PrintToString(c.args);
    EXPECT_EQ(x.verbose, c.verbose) << ::testing::PrintToString(c.args);
    EXPECT_EQ(x.token, c.token) << ::testing::PrintToString(c.args);
    EXPECT_EQ(x.count, c.count) << ::testing::PrintToString(c.args);
    EXPECT_EQ(fs.args(), c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // Messages name the flag with a single dash even if two were typed. Help ends parsing at once,
  // so the unknown -nope after -h goes unreported. A number with too many digits is told apart
  // from text that is no number, and a duration other than 0 needs a unit.
  const Case cases[] = {
      {{"-h"}, O::Help, ""},
      {{"-help"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-background", "-h", "-nope"}, O::Help, ""},
      {{"-nope"}, O::Failed, "flag provided but not defined: -nope"},
      {{"--nope=1"}, O::Failed, "flag provided but not defined: -nope"},
      {{"-bgp-worker-token"}, O::Failed, "flag needs an argument: -bgp-worker-token"},
      {{"-background=yes"}, O::Failed, "invalid boolean value \"yes\" for -background: parse error"},
      {{"-background="}, O::Failed, "invalid boolean value \"\" for -background: parse error"},
      {{"-count=x"}, O::Failed, "invalid value \"x\" for flag -count: parse error"},
      {{"-count=99999999999999999999"}, O::Failed,
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-wait=5"}, O::Failed, "invalid value \"5\" for flag -wait: parse error"},
      {{"---background"}, O::Failed, "bad flag syntax: ---background"},
      {{"-=x"}, O::Failed, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet fs("prog");
    Vars x;
    registerAll(fs, x);
    auto r = fs.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, ListInGoLayout) {
  FlagSet fs("/usr/bin/prog");
  Vars x;
  registerAll(fs, x);
  // Flags are listed by name, not in order of registration. Defaults of false and the empty string
  // are left out, a string default is quoted, and 1500ms is shown as 1.5s. The one-letter boolean
  // -v has its help on the same line after a tab.
  EXPECT_EQ(fs.usage(),
            "Usage of /usr/bin/prog:\n"
            "  -background\n"
            "    \tare we running in the background?\n"
            "  -bgp-worker-token string\n"
            "    \tNot to be set by humans\n"
            "  -count int\n"
            "    \thow many (default 3)\n"
            "  -debug.connections\n"
            "    \tVerbose logging\n"
            "  -target addr\n"
            "    \twhere to address it\n"
            "    \tsecond line (default \"a|b\")\n"
            "  -v\tshort one\n"
            "  -wait duration\n"
            "    \thow long (default 1.5s)\n");
}

TEST(Flags, ParseOrExitPrintsAndExits) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-v"}, -1, ""},
      {{"-h"}, 0, "Usage of prog:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    FlagSet fs("prog");
    Vars x;
    registerAll(fs, x);
    std::string printed;
    // Keeps -1 unless the exit callback is called, which tells a successful parse from an exit
    // with status 0 for help.
    int status = -1;
    // The two callbacks stand in for printing and for ending the process. As the second one
    // returns here, parseOrExit() comes back with false and the test can look at both results.
    bool ok = fs.parseOrExit(c.args, {[&](std::string_view s) { printed += s; }, [&](int st) { status = st; }});
    EXPECT_EQ(ok, c.status == -1);
    EXPECT_EQ(status, c.status);
    if (c.status == -1) {
      EXPECT_EQ(printed, "");
      continue;
    }
    EXPECT_EQ(printed.substr(0, printed.find('\n')), c.firstLine);
    EXPECT_NE(printed.find(fs.defaults()), std::string::npos);  // the whole list follows
  }
}

TEST(Flags, Durations) {
  struct Case {
    const char* text;
    int64_t ns;
    const char* printed;
  };
  // Each text is parsed into nanoseconds and printed again in normal form: 2h45m is 9900 s, or
  // 9900000000000 ns, and prints as 2h45m0s. The \xC2\xB5 bytes are the UTF-8 micro sign, although
  // the input is written with a plain u.
  const Case cases[] = {{"0", 0, "0s"},           {"300ms", 300000000, "300ms"}, {"1.5s", 1500000000, "1.5s"},
                        {"2h45m", 9900000000000, "2h45m0s"}, {"-1m", -60000000000, "-1m0s"},
                        {"10us", 10000, "10\xC2\xB5s"}, {"7ns", 7, "7ns"}};
  for (const auto& c : cases) {
    FlagSet fs("prog");
    Duration d{};
    fs.durationVar(&d, "d", Duration::zero(), "");
    auto r = fs.parse({std::string("-d=") + c.text});
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Parsed) << c.text << r.error;
    EXPECT_EQ(d.count(), c.ns) << c.text;
    // The printed form is reached by using the parsed value as the default of a second flag and
    // reading its listing. A zero default is not listed, so the case "0" has no "(default ...)"
    // part.
    FlagSet show("prog");
    Duration e{};
    show.durationVar(&e, "d", d, "x");
    EXPECT_EQ(show.defaults(), c.ns == 0 ? std::string("  -d duration\n    \tx\n")
                                         : std::string("  -d duration\n    \tx (default ") + c.printed + ")\n");
  }
}

}  // namespace
}  // namespace qv
