// The process log, captured for a test.
//
// Link qv_testsupport and #include "support/log_lines.hpp".
//
//   LogLines log;  // from here on every line comes here, not to stderr
//   ...
//   EXPECT_EQ(log.count("Listening for bgp sessions to relay..."), 1u);
//   ASSERT_TRUE(log.waitFor("Ending BGP Relay for ...", 1, 10s));
//
// Lines are kept without the time prefix and without their newline. The
// object restores the normal log (standard error, with the time) when it
// goes; tasks that still log after that write to standard error. One
// object at a time: it owns the process log while it lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testsupport {

class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Every line so far, in order.
  std::vector<std::string> lines() const;
  // Forgets what was captured so far (between the cases of a table).
  void clear();

  // Lines equal to `exact`.
  size_t count(std::string_view exact) const;
  bool has(std::string_view exact) const { return count(exact) > 0; }
  // Lines that start with `prefix`.
  std::vector<std::string> startingWith(std::string_view prefix) const;
  // Whether some line contains `part`.
  bool anyContains(std::string_view part) const { return find(part) >= 0; }
  // Index of the first line at or after `from` containing `part`, or -1.
  int find(std::string_view part, int from = 0) const;

  // Waits (in real time, at most `limit`) until `exact` has been logged
  // `n` times in all.
  bool waitFor(std::string_view exact, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  // Waits (in real time, at most `limit`) until `n` lines have been logged.
  bool waitForLines(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

 private:
  size_t countLocked(std::string_view exact) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qv::testsupport
