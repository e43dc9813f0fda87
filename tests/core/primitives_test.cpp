// Rate limiter, snapshots, terminal detection and POSIX regular expressions.
#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/posix_regex.hpp"
#include "core/rate_limiter.hpp"
#include "core/snapshot.hpp"
#include "core/strfmt.hpp"
#include "core/tty.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenSteadyRate) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter lim(0.5, 1, clock);  // one every two seconds
  EXPECT_TRUE(lim.allow());        // starts full
  EXPECT_FALSE(lim.allow());
  // At 0.5 tokens a second, 1999 ms earns 0.9995 of a token, still short of one; the next
  // millisecond completes it.
  clock->advance(1999ms);
  EXPECT_FALSE(lim.allow());
  clock->advance(1ms);
  EXPECT_TRUE(lim.allow());
  // A long pause never saves up more than the burst.
  clock->advance(60s);
  // 60 s at 0.5 would be 30 tokens, but the cap is 1, so the second call fails.
  EXPECT_TRUE(lim.allow());
  EXPECT_FALSE(lim.allow());

  RateLimiter burst(10, 3, clock);
  EXPECT_TRUE(burst.allow());
  EXPECT_TRUE(burst.allow());
  EXPECT_TRUE(burst.allow());
  EXPECT_FALSE(burst.allow());
  // 100 ms at 10 a second earns exactly one token.
  clock->advance(100ms);
  EXPECT_TRUE(burst.allow());
}

TEST(RateLimiter, NewRateCountsFromNow) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter lim(0.5, 1, clock);
  EXPECT_TRUE(lim.allow());
  clock->advance(1s);  // half a token at the old rate
  lim.setRate(10);
  EXPECT_EQ(lim.rate(), 10);
  // The elapsed second must be credited at the old rate: 1 s × 0.5 = 0.5. Credited at the new rate
  // it would fill the bucket and this call would pass. The 50 ms below add 50 ms × 10 = 0.5.
  EXPECT_FALSE(lim.allow());
  clock->advance(50ms);  // the other half at the new one
  EXPECT_TRUE(lim.allow());
  clock->advance(60s);  // still never more than the burst
  EXPECT_TRUE(lim.allow());
  EXPECT_FALSE(lim.allow());
}

TEST(RateLimiter, WaitTakesTheNextToken) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter lim(0.5, 1, clock);
  auto ctx = backgroundOn(clock);
  ASSERT_FALSE(lim.wait(ctx));  // immediate
  // Starts as an error, so the check after the join passes only if wait() really returned success.
  Error got = ErrClosed;
  std::thread t([&] { got = lim.wait(ctx); });
  // The clock may move only once the thread is asleep on it; otherwise the token could be there
  // before wait() looks, and the wake-up would go untested.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(2s);
  t.join();
  EXPECT_FALSE(got) << got.message();
  EXPECT_FALSE(lim.allow());

  // A deadline before the next token fails at once; a cancel cuts the wait.
  auto shortCtx = Context::withTimeout(ctx, 1s);
  // The next token is 2 s away and nobody advances the clock, so a wait that slept until its 1 s
  // deadline would hang here.
  EXPECT_TRUE(lim.wait(shortCtx).is(ErrDeadlineExceeded));
  auto cancelCtx = Context::withCancel(ctx);
  std::thread t2([&] { got = lim.wait(cancelCtx); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  // The clock stands still, so only the cancel can wake the waiter.
  cancelCtx->cancel();
  t2.join();
  EXPECT_TRUE(got.is(ErrCanceled));
}

TEST(Snapshot, ReadersKeepTheirCopy) {
  Snapshot<std::vector<int>> s;
  EXPECT_TRUE(s.load()->empty());
  s.store(std::vector<int>{1, 2});
  auto before = s.load();
  s.store(std::vector<int>{3});
  EXPECT_EQ(*before, (std::vector<int>{1, 2}));
  EXPECT_EQ(*s.load(), (std::vector<int>{3}));
  s.store(std::shared_ptr<const std::vector<int>>());  // null stores an empty value
  ASSERT_NE(s.load(), nullptr);
  EXPECT_TRUE(s.load()->empty());
}

TEST(Snapshot, ConcurrentReplaceAndRead) {
  Snapshot<std::vector<int>> s;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto v = s.load();
      // Each stored vector holds n copies of n, so a mix of two versions would show as an element
      // unequal to the size. A failed ASSERT leaves only this lambda, and the join below still
      // works.
      for (int x : *v) ASSERT_EQ(x, static_cast<int>(v->size()));
    }
  });
  for (int i = 1; i < 2000; ++i) s.store(std::vector<int>(static_cast<size_t>(i % 17), i % 17));
  // Must come before the join, or the reader loops forever.
  stop = true;
  reader.join();
}

TEST(IsTTY, PseudoTerminalYesPipeNo) {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_TRUE(isTTY(slave));
  close(master);
  close(slave);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(isTTY(p[1]));
  close(p[0]);
  close(p[1]);
  EXPECT_FALSE(isTTY(-1));
}

TEST(PosixRegex, MacAddresses) {
  auto re = PosixRegex::mustCompile(
      "^[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}$");
  struct Case {
    std::string text;
    bool match;
  };
  // The explicit length 19 keeps the NUL and the x after the 17 valid characters; a match that
  // stopped at the NUL would wrongly accept it.
  const Case cases[] = {
      {"02:00:00:00:00:07", true},     {"aa:bb:cc:dd:ee:ff", true},   {"AA:BB:CC:DD:EE:FF", false},
      {"02:00:00:00:00", false},       {"02:00:00:00:00:07:08", false}, {" 02:00:00:00:00:07", false},
      {"02-00-00-00-00-07", false},    {"", false},                   {std::string("02:00:00:00:00:07\0x", 19), false},
  };
  for (const auto& c : cases) EXPECT_EQ(re.matchString(c.text), c.match) << c.text;
  PosixRegex moved = std::move(re);
  EXPECT_TRUE(moved.matchString("02:00:00:00:00:07"));

  auto bad = PosixRegex::compile("a{2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrRegexCompile));
  // Leftmost-longest: alternation picks the longest match, visible with anchors.
  auto alt = PosixRegex::mustCompile("^(a|ab)(c|bcd)$");
  // Taking "ab" first leaves "cd", which neither c nor bcd fills up to the anchor; only "a" with
  // "bcd" covers the text.
  EXPECT_TRUE(alt.matchString("abcd"));
}

TEST(Strfmt, QuotedAndHex) {
  struct Case {
    std::string in;
    const char* quoted;
  };
  // Only \n, \r and \t get short escapes; other control bytes and 0x7f become \x and two digits,
  // while bytes from 0x80 pass unchanged, even invalid UTF-8.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\b\f\x1f\x7f", 6), R"("\x00\x01\x08\x0c\x1f\x7f")"},
      {"<a>&'", R"("<a>&'")"},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
  };
  // Qualified because a std::string argument also brings std::quoted into the lookup where
  // <iomanip> is included.
  for (const auto& c : cases) EXPECT_EQ(qv::quoted(c.in), c.quoted) << c.in;
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexString(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hexString(bytes, 0), "");
}

}  // namespace
}  // namespace qv
