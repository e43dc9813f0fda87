// Helpers shared by the control tests: a private folder, a fake
// environment, captured log lines and fatal endings that unwind.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "control/local_config.hpp"
#include "core/log.hpp"

namespace qv::testing {

// The agent's flag list, as -h prints it after "Usage of <program>:".
inline const char* const kAgentFlagList =
    "  -background\n"
    "    \tare we running in the background, or has a user invoked us directly?\n"
    "  -bgp-unpassive-target string\n"
    "    \tDo not use manually\n"
    "  -bgp-unpassive-unpassiveid string\n"
    "    \tDo not use manually\n"
    "  -bgp-worker-token string\n"
    "    \tNot to be set by humans\n"
    "  -connection.allowWeird\n"
    "    \tAttempt to use more exotic methods to contact quorvane\n"
    "  -debug.connections\n"
    "    \tVerbose logging for data connections to quorvane\n"
    "  -debug.fasterstart\n"
    "    \tDo not perform all checks to try and start faster\n"
    "  -disallow.tcp.proxy\n"
    "    \tset to true to disable proxying even if the quorvane site allows it\n"
    "  -metrics.listen string\n"
    "    \tserve the operator's health view (/metrics, /health) on this loopback host:port or unix:/path\n"
    "  -status\n"
    "    \tprint the health view of the agent serving -metrics.listen (default 127.0.0.1:9464) and exit\n"
    "  -verbose.tcp.proxy\n"
    "    \tset to true ensure that all proxy connections from quorvane are logged\n";

// Thrown by the fatal hook so a test can see the fatal message and go on.
struct FatalExit {
  std::string message;
};

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qv-control-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Captures log lines (without their time prefix) and turns fatal endings
// into FatalExit exceptions for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    setLogPrefix(false);
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(l);
    });
    setFatalHook([this] {
      std::string last;
      {
        std::lock_guard lk(mu_);
        last = lines_.empty() ? "" : lines_.back();
      }
      throw FatalExit{last};
    });
  }
  ~LogCapture() {
    setLogSink(nullptr);
    setFatalHook(nullptr);
    setLogPrefix(true);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A settable environment.
class FakeEnv {
 public:
  void set(const std::string& k, const std::string& v) {
    std::lock_guard lk(mu_);
    vars_[k] = v;
  }
  void unset(const std::string& k) {
    std::lock_guard lk(mu_);
    vars_.erase(k);
  }
  bool has(const std::string& k) {
    std::lock_guard lk(mu_);
    return vars_.contains(k);
  }
  // How often `k` was looked up (tells a test that a task reached a step).
  int readsOf(const std::string& k) {
    std::lock_guard lk(mu_);
    return reads_[k];
  }
  Getenv getenv() {
    return [this](const std::string& k) {
      std::lock_guard lk(mu_);
      ++reads_[k];
      auto it = vars_.find(k);
      return it == vars_.end() ? std::string() : it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, int> reads_;
};

}  // namespace qv::testing
