/*
 * Routes the process log into a vector for as long as the object lives. Its sink appends each line
 * under mu_ and wakes cv_, on which the waiting calls re-check their condition with every new
 * line. Queries take the same mutex, so logging threads and the test thread can overlap.
 */
#include "log_lines.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace qv::testsupport {

LogLines::LogLines() {
  setLogPrefix(false);
  setLogSink([this](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  });
}

LogLines::~LogLines() {
  // The log calls its sink under a lock of its own, so once this returns no
  // task is still inside ours.
  setLogSink(nullptr);
  setLogPrefix(true);
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void LogLines::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

size_t LogLines::count(std::string_view exact) const {
  std::lock_guard lk(mu_);
  return countLocked(exact);
}

std::vector<std::string> LogLines::startingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  // lines() returns a copy, so moving strings out of it leaves the captured ones intact.
  for (auto& l : lines())
    if (l.starts_with(prefix)) out.push_back(std::move(l));
  return out;
}

int LogLines::find(std::string_view part, int from) const {
  std::lock_guard lk(mu_);
  // A negative `from` counts as 0; one past the end finds nothing.
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < lines_.size(); ++i)
    if (lines_[i].find(part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

bool LogLines::waitFor(std::string_view exact, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return countLocked(exact) >= n; });
}

bool LogLines::waitForLines(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return lines_.size() >= n; });
}

// The caller must already hold mu_, which is not recursive; cv_ runs the wait conditions with it
// held.
size_t LogLines::countLocked(std::string_view exact) const {
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), exact));
}

}  // namespace qv::testsupport
