// The stand-in's link impairments: what each share does to a run of data
// frames, and that a seed replays the same run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/link_impairment.hpp"

namespace qv::standin {
namespace {

using Frames = std::vector<std::string>;

// The frames "0", "1", ... through an impairment, and what came out.
Frames run(LinkImpairment& imp, int n) {
  Frames out;
  std::vector<std::vector<uint8_t>> passed;
  for (int i = 0; i < n; ++i) {
    std::string f = std::to_string(i);
    passed.clear();
    imp.pass(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size()), passed);
    for (auto& p : passed) out.emplace_back(p.begin(), p.end());
  }
  return out;
}

TEST(LinkImpairment, EachShareAtItsExtremes) {
  struct Case {
    const char* name;
    ImpairmentShares shares;
    Frames want;
    ImpairmentCounts counts;
  };
  const Case cases[] = {
      {"none: in order, once each", {}, {"0", "1", "2", "3", "4"}, {5, 0, 0, 0}},
      {"all lost", {.drop = 1}, {}, {5, 5, 0, 0}},
      {"all twice", {.duplicate = 1}, {"0", "0", "1", "1", "2", "2", "3", "3", "4", "4"}, {5, 0, 5, 0}},
      // One frame held at a time: the next goes first and takes it along;
      // the last one waits for a frame that never comes.
      {"all held back", {.reorder = 1}, {"1", "0", "3", "2"}, {5, 0, 0, 2}},
      {"held and doubled", {.duplicate = 1, .reorder = 1}, {"1", "1", "0", "3", "3", "2"}, {5, 0, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkImpairment imp(1);
    imp.setShares(c.shares);
    EXPECT_EQ(run(imp, 5), c.want);
    auto got = imp.counts();
    EXPECT_EQ(got.frames, c.counts.frames);
    EXPECT_EQ(got.dropped, c.counts.dropped);
    EXPECT_EQ(got.duplicated, c.counts.duplicated);
    EXPECT_EQ(got.reordered, c.counts.reordered);
  }
}

TEST(LinkImpairment, SharesComeOutNearTheirValueAndASeedReplays) {
  const ImpairmentShares chaos{.drop = 0.05, .duplicate = 0.01, .reorder = 0.02};
  LinkImpairment a(42), b(42), other(43);
  for (auto* imp : {&a, &b, &other}) imp->setShares(chaos);
  constexpr int n = 100000;
  Frames ra = run(a, n);
  EXPECT_EQ(ra, run(b, n));
  EXPECT_NE(ra, run(other, n));
  auto c = a.counts();
  EXPECT_NEAR(double(c.dropped) / n, 0.05, 0.005);
  EXPECT_NEAR(double(c.duplicated) / n, 0.01, 0.002);
  EXPECT_NEAR(double(c.reordered) / n, 0.02, 0.003);
  // Every frame that was not lost arrived, the duplicates once more; only
  // the one held at the end may be missing.
  const uint64_t expected = n - c.dropped + c.duplicated;
  EXPECT_TRUE(ra.size() == expected || ra.size() + 1 == expected) << ra.size() << " of " << expected;
}

TEST(LinkImpairment, OffIsInactiveUntilTheHeldFrameIsGone) {
  LinkImpairment imp(7);
  EXPECT_FALSE(imp.active());
  imp.setShares({.reorder = 1});
  EXPECT_TRUE(imp.active());
  EXPECT_EQ(run(imp, 1), Frames{});
  imp.setShares({});
  // Switched off, but a frame is still held: the next one brings it.
  EXPECT_TRUE(imp.active());
  Frames next;
  std::vector<std::vector<uint8_t>> out;
  const uint8_t x[] = {'x'};
  imp.pass(x, out);
  for (auto& p : out) next.emplace_back(p.begin(), p.end());
  EXPECT_EQ(next, (Frames{"x", "0"}));
  EXPECT_FALSE(imp.active());
}

TEST(LinkImpairment, AHeldFrameGoesOnAfterAWhileWhenNothingFollows) {
  LinkImpairment imp(3);
  imp.setShares({.reorder = 1});
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::vector<uint8_t>> out;
  const uint8_t a[] = {'a'};
  imp.pass(a, out, t0);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(imp.release(t0 + std::chrono::milliseconds(19), std::chrono::milliseconds(20)));
  auto f = imp.release(t0 + std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, std::vector<uint8_t>{'a'});
  // Nothing went past it: delayed, not reordered.
  EXPECT_EQ(imp.counts().reordered, 0u);
  EXPECT_FALSE(imp.release(t0 + std::chrono::seconds(1), std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace qv::standin
