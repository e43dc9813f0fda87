/*
 * Checks the log capture from one thread, then with a second thread logging while the test waits.
 */
#include "log_lines.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"

namespace qv::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(LogLines, CapturesLinesWithoutPrefixOrNewline) {
  LogLines log;
  logf("first %d", 1);
  logLine("second\n");
  logf("first %d", 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"first 1", "second", "first 1"}));
  EXPECT_EQ(log.count("first 1"), 2u);
  EXPECT_TRUE(log.has("second"));
  EXPECT_FALSE(log.has("second "));
  EXPECT_EQ(log.startingWith("fir"), (std::vector<std::string>{"first 1", "first 1"}));
  EXPECT_TRUE(log.anyContains("con"));
  EXPECT_EQ(log.find("first"), 0);
  // The lines are "first 1", "second", "first 1", so a search starting at index 1 passes over the
  // first match and stops at 2.
  EXPECT_EQ(log.find("first", 1), 2);
  EXPECT_EQ(log.find("third"), -1);
  log.clear();
  EXPECT_TRUE(log.lines().empty());
}

TEST(LogLines, WaitsForLinesOfOtherTasks) {
  LogLines log;
  std::thread t([] {
    for (int i = 0; i < 3; ++i) logf("tick");
  });
  EXPECT_TRUE(log.waitFor("tick", 3, 10s));
  EXPECT_TRUE(log.waitForLines(3, 10s));
  t.join();
  // Only three ticks were logged, so waiting for a fourth runs out its limit and gives false.
  EXPECT_FALSE(log.waitFor("tick", 4, 1ms));
}

}  // namespace
}  // namespace qv::testsupport
