// Small helpers shared by the service tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace qv::testing {

// Runs a shell command, returns its standard output and exit status.
inline std::pair<std::string, int> runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // -1 stands for a command that could not be started and, below, for one ended by a signal.
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// A private temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() overwrites the six X's in place, so it needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-service-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all() reports failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
    // The temporary stream is closed at the end of the statement, so the content is readable on
    // return.
    std::ofstream(file(name), std::ios::binary) << content;
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // A file that cannot be opened gives an empty string.
  return ss.str();
}

// Collects the process log while alive.
class LogCapture {
 public:
  LogCapture() {
    // Without the prefix, tests can compare whole lines exactly.
    qv::setLogPrefix(false);
    qv::setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // Sink and prefix are process-wide, so captures must not overlap: the first to end would
    // silence the other.
    qv::setLogSink(nullptr);
    qv::setLogPrefix(true);
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (auto& l : lines_) all += l;
    return all;
  }
  // Lines are joined first, so a match may span several.
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qv::testing
