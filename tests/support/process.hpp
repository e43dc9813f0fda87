// A program under test run as a child process.
//
// Link qv_testsupport and #include "support/process.hpp".
//
//   ChildProcess agent(programPath, {"-background"}, {"HOME=" + dir}, dir + "/out", dir + "/err");
//   auto status = agent.wait(30s);  // nullopt while it still runs
//
// The child gets exactly the environment given (nothing is inherited but
// the sanitizers' option variables, ASAN_OPTIONS and the like), standard input from /dev/null, and standard output and error in files
// (both in one file when no error file is named). It runs in the network
// and mount namespaces of the calling thread. A child still running when
// the object goes away is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::testsupport {

// Threads of this process now (entries of /proc/self/task).
size_t threadCount();

class ChildProcess {
 public:
  // Exit status reported when the program could not be started at all
  // (as a shell reports a command it cannot run).
  static constexpr int kCannotStart = 127;

  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& outFile, const std::string& errFile = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or 128 + the signal number when a signal ended it;
  // waits at most `limit` for it and gives nullopt when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The whole content of a file (a program's output, a log); "" when it
// cannot be read.
std::string readFile(const std::string& path);

}  // namespace qv::testsupport
