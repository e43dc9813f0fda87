#include "tunnel/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "control/globals.hpp"
#include "core/log.hpp"
#include "fakes.hpp"
#include "net/test_util.hpp"
#include "service/settings.hpp"
#include "tunnel/settings.hpp"

namespace qv::tunnel {
namespace {

using namespace testing;
using std::chrono::seconds;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serviceSettings().pathRoot = dir.path();
    std::filesystem::create_directories(dir.path() + "/etc");
    clock = std::make_shared<ManualClock>();
    setLogSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      logs += l;
    });
  }
  void TearDown() override {
    setLogSink(nullptr);
    serviceSettings().pathRoot.clear();
    debugConnectionFlag = false;
  }
  void setSlowMarker(bool on) {
    std::string p = dir.path() + std::string(kSlowDialMarker);
    if (on)
      std::ofstream(p).put('\n');
    else
      std::filesystem::remove(p);
  }
  // Runs the probe on its own task while the test moves the clock.
  std::vector<DialerPtr> probeAdvancing(const std::vector<DialerPtr>& ds, Duration by, size_t sleepers) {
    std::vector<DialerPtr> out;
    std::thread t([&] { out = findAllWorkingDialersFast(ds, clock); });
    EXPECT_TRUE(clock->waitForSleepers(sleepers));
    clock->advance(by);
    t.join();
    return out;
  }

  net::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock;
  std::mutex mu;
  std::string logs;
};

TEST_F(ProbeTest, EmptyListGivesEmptyListAtOnce) {
  EXPECT_TRUE(findAllWorkingDialersFast({}, clock).empty());
}

TEST_F(ProbeTest, SlowMarkerLetsAnEightSecondRelayCount) {
  struct Case {
    bool marker;
    size_t working;
  } cases[] = {{true, 1}, {false, 0}};
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.marker ? "with the slow-network marker" : "without it");
    setSlowMarker(cs.marker);
    EXPECT_EQ(allowedSlowDial(), cs.marker);
    auto slow = std::make_shared<PipeDialer>("slow");
    slow->setDelay(seconds(8));
    auto got = probeAdvancing({slow}, seconds(8), 1);
    EXPECT_EQ(got.size(), cs.working);
    if (cs.working) {
      // The probe connection was closed right after it opened.
      auto relayEnd = slow->accepted.tryRecv();
      ASSERT_TRUE(relayEnd);
      uint8_t b[1];
      auto r = (*relayEnd)->read(b);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrEOF));
    }
  }
}

TEST_F(ProbeTest, FailuresAreDiscardedWithALogLine) {
  debugConnectionFlag = true;
  auto good = std::make_shared<PipeDialer>("good");
  good->setDelay(seconds(1));
  auto bad = std::make_shared<PipeDialer>("down");
  bad->setFailing(true);
  auto got = probeAdvancing({bad, good}, seconds(1), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], good);
  std::lock_guard lk(mu);
  EXPECT_NE(logs.find("Discarding pipe to down because dial pipe down: Connection refused\n"), std::string::npos)
      << logs;
}

}  // namespace
}  // namespace qv::tunnel
