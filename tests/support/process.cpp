/*
 * Runs a program under test as a child with exactly the arguments and files it is given, and
 * collects its exit status. The constructor spawns, wait() polls and stores the status once, and
 * the destructor kills and reaps a child whose status was never collected. A stored status means
 * that there is no process left to wait for or signal.
 */
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::testsupport {

// The kernel lists one entry per thread here; names starting with a dot are the folder's own
// links.
size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

namespace {

// The pointers lead into `texts`, which must outlive them and not change afterwards, so this is
// called once both lists are complete.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& outFile,
                           const std::string& errFile) {
  // Everything the child needs is prepared here: after the spawn only the
  // file actions and exec run in it, never an allocation.
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = env;
  // A sanitizer build's settings reach the child too, so that a report in
  // the program under test ends it as it would end the test itself.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    std::string prefix = std::string(name) + "=";
    bool given = false;
    // A setting the caller passed in `env` wins over the inherited one.
    for (const auto& kv : env) given = given || kv.rfind(prefix, 0) == 0;
    if (value && !given) envStore.push_back(prefix + value);
  }
  auto argv = pointersTo(argvStore);
  auto envp = pointersTo(envStore);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errFile.empty()) {
    // Sharing one open file, and so one write position, keeps the two streams from overwriting
    // each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    status_ = kCannotStart;
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Checked after waitpid, so even a zero limit looks once; a child still running gives nullopt.
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qv::testsupport
