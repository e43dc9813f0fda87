// The process log, captured for one test: lines without their newline and
// without the time prefix.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace qv::bgp::testing {

class CapturedLog {
 public:
  CapturedLog() {
    setLogPrefix(false);
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  ~CapturedLog() {
    setLogSink(nullptr);
    setLogPrefix(true);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Forgets what was captured so far (between the cases of a table).
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  bool anyContains(std::string_view part) const {
    auto ls = lines();
    return std::any_of(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::bgp::testing
