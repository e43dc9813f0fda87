// Captures the process log for a test: every line, without time prefix.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace qv::bgp::testing {

class LogLines {
 public:
  LogLines() {
    setLogPrefix(false);
    setLogSink([this](std::string_view line) {
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogLines() {
    setLogSink(nullptr);
    setLogPrefix(true);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  size_t count(std::string_view exact) const {
    std::lock_guard lk(mu_);
    return countLocked(exact);
  }
  size_t countStartingWith(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }
  // Waits (in real time, bounded) until `exact` has been logged `n` times.
  bool waitFor(std::string_view exact, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(exact) >= n; });
  }
  // Waits until `n` lines have been logged in all.
  bool waitForLines(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return lines_.size() >= n; });
  }

 private:
  size_t countLocked(std::string_view exact) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l == exact;
    return n;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qv::bgp::testing
