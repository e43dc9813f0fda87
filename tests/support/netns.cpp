/*
 * Builds throwaway network namespaces by running the ip program, and supplies the process and
 * temporary folder helpers that this needs. A pair is made by a list of commands run in order, and
 * the first one that fails ends the work with its output as the error. Cleanup kills what runs in
 * a namespace before deleting it, and both a pair's destructor and the sweep for leftovers go
 * through that path. The sweep relies on the test's process id being part of each namespace name,
 * so the name format and its parser must change together.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/strfmt.hpp"

extern char** environ;

namespace qv::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kCommandTimeout = 20s;
constexpr const char* kPrefix = "qvt-";

std::vector<char*> argvOf(std::vector<std::string>& store) {
  std::vector<char*> v;
  for (auto& s : store) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// Polls every 5 ms, since waitpid has no time limit of its own. True also covers a waitpid error,
// such as a pid that is not our child; `status` is then left as the caller set it.
bool waitExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

bool haveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    std::string f = dir + "/" + program;
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(f.c_str(), X_OK) == 0) return true;
  }
  return false;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult res;
  int p[2];
  if (argv.empty() || ::pipe2(p, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec, but the copies made by dup2 are not, so the child keeps just
  // its standard output and error.
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<std::string> store = argv;
  auto av = argvOf(store);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  // Next the parent gives up its own write end; while that stayed open, the read below would never
  // see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    res.output = strprintf("cannot run %s: %s", argv[0].c_str(), strerror(rc));
    return res;
  }
  auto end = std::chrono::steady_clock::now() + kCommandTimeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // A command killed here did not exit by itself, so its status ends up as -1 and the output so
    // far is kept with a note.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      res.output += "\n(timed out)";
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline is checked.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  // End of file only means that the output was closed; the command may still be running, so it
  // gets 5 more seconds before it is killed.
  if (!waitExit(pid, 5s, &status)) {
    ::kill(pid, SIGKILL);
    waitExit(pid, 5s, &status);
  }
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

pid_t startProcess(const std::vector<std::string>& argv, const std::string& logFile) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* out = logFile.empty() ? "/dev/null" : logFile.c_str();
  // Appending lets several processes share one log file without cutting off what is already there.
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A background process must not inherit the test's sockets or pipes: a copy held there would
  // keep them open after the test closes its own.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> store = argv;
  auto av = argvOf(store);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void stopProcess(pid_t pid, std::chrono::milliseconds grace) {
  // kill() with 0 or a negative number would signal whole process groups, so a failed
  // startProcess() result of -1 stops here.
  if (pid <= 0) return;
  int status = 0;
  ::kill(pid, SIGTERM);
  if (waitExit(pid, grace, &status)) return;
  ::kill(pid, SIGKILL);
  waitExit(pid, 5s, &status);
}

Error enterNetns(const std::string& ns) {
  std::string path = "/var/run/netns/" + ns;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path, errno);
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved before close(), which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return sysError("setns " + ns, err);
  return {};
}

bool NetnsPair::enterLogged(const std::string& ns) {
  if (auto e = enterNetns(ns)) {
    std::fprintf(stderr, "cannot enter namespace %s: %s\n", ns.c_str(), e.message().c_str());
    return false;
  }
  return true;
}

namespace {

void killAllIn(const std::string& ns) {
  auto r = runCommand({"ip", "netns", "pids", ns});
  // When ip fails, its message is not a number, so the loop below ends without killing anything.
  std::istringstream ss(r.output);
  long pid;
  while (ss >> pid) {
    if (pid <= 1) continue;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    int status;
    // For a process that is not our child waitpid fails at once, so this does not use up the 2
    // seconds.
    waitExit(static_cast<pid_t>(pid), 2s, &status);  // reaps our own children
  }
}

// The order matters: deleting takes away the name only, and a process still inside would keep the
// namespace itself alive with no name left to find it by.
void deleteNetns(const std::string& ns) {
  killAllIn(ns);
  runCommand({"ip", "netns", "del", ns});
}

// Namespaces "qvt-<tag>-<pid>-<n>-<side>" whose test process is gone.
void sweepLeftovers() {
  auto r = runCommand({"ip", "netns", "list"});
  std::istringstream ss(r.output);
  std::string line;
  while (std::getline(ss, line)) {
    // ip may print an id after the name, as in "name (id: 0)"; the name ends at the first space.
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    // ...-<pid>-<n>-<side>: the pid is the third field from the end.
    std::vector<std::string> parts;
    std::stringstream ns(name);
    std::string part;
    while (std::getline(ns, part, '-')) parts.push_back(part);
    // "qvt-bird-4321-0-a" splits into 5 parts, and the third from the end is 4321. Counting from
    // the end keeps this right for a tag that contains a dash.
    if (parts.size() < 5) continue;
    long pid = std::strtol(parts[parts.size() - 3].c_str(), nullptr, 10);
    if (pid <= 0) continue;
    // Signal 0 only tests whether the process exists. Any answer but ESRCH, including a lack of
    // permission, means that it does, and its namespaces are left alone.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    deleteNetns(name);
  }
}

std::atomic<int> pairCounter{0};

}  // namespace

std::optional<std::string> netnsUnavailable() {
  static std::once_flag once;
  static std::optional<std::string> why;
  // The probe runs once per process, and later calls return the stored answer.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "network namespace tests need root";
      return;
    }
    if (!haveProgram("ip")) {
      why = "network namespace tests need the ip program (iproute2)";
      return;
    }
    // The probe's name has the same five parts as a pair's, so sweepLeftovers() can remove one
    // left by a crash.
    std::string probe = strprintf("%sprobe-%d-0-x", kPrefix, static_cast<int>(::getpid()));
    auto r = runCommand({"ip", "netns", "add", probe});
    if (!r.ok()) {
      why = "cannot create network namespaces here: " + r.output;
      return;
    }
    runCommand({"ip", "netns", "del", probe});
  });
  return why;
}

Result<std::unique_ptr<NetnsPair>> NetnsPair::create(const std::string& tag) {
  sweepLeftovers();
  int n = pairCounter.fetch_add(1);
  std::unique_ptr<NetnsPair> p(new NetnsPair());
  std::string base = strprintf("%s%s-%d-%d", kPrefix, tag.c_str(), static_cast<int>(::getpid()), n);
  p->nsA_ = base + "-a";
  p->nsB_ = base + "-b";
  int x = n % 256;
  p->a4_ = strprintf("10.77.%d.1", x);
  p->b4_ = strprintf("10.77.%d.2", x);
  p->far4_ = strprintf("10.78.%d.9", x);
  // Written in canonical form, as programs print them back.
  p->a6_ = strprintf("fd71:76%02x::1", x);
  p->b6_ = strprintf("fd71:76%02x::2", x);
  p->far6_ = strprintf("fd71:77%02x::9", x);

  const std::string& A = p->nsA_;
  const std::string& B = p->nsB_;
  // Both namespaces must exist before the link, whose peer is created directly in B; that is why
  // both ends can have the same name. "nodad" skips duplicate address detection, so the IPv6
  // addresses can be used as soon as the link is up.
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", A},
      {"ip", "netns", "add", B},
      {"ip", "-n", A, "link", "set", "lo", "up"},
      {"ip", "-n", B, "link", "set", "lo", "up"},
      {"ip", "-n", A, "link", "add", kIfName, "type", "veth", "peer", "name", kIfName, "netns", B},
      {"ip", "-n", A, "addr", "add", p->a4_ + "/24", "dev", kIfName},
      {"ip", "-n", B, "addr", "add", p->b4_ + "/24", "dev", kIfName},
      {"ip", "-n", A, "-6", "addr", "add", p->a6_ + "/64", "dev", kIfName, "nodad"},
      {"ip", "-n", B, "-6", "addr", "add", p->b6_ + "/64", "dev", kIfName, "nodad"},
      {"ip", "-n", A, "link", "set", kIfName, "up"},
      {"ip", "-n", B, "link", "set", kIfName, "up"},
  };
  for (const auto& argv : steps) {
    auto r = runCommand(argv);
    if (!r.ok()) {
      std::string cmd;
      for (const auto& a : argv) cmd += a + " ";
      return fail(Error::withDetail(ErrSystem, cmd + "failed: " + r.output));  // p's destructor cleans up
    }
  }
  return p;
}

NetnsPair::~NetnsPair() { destroy(); }

void NetnsPair::destroy() {
  // A name that was set but never created does no harm, because the results of the ip commands are
  // ignored.
  for (const auto& ns : {nsA_, nsB_, nsC_})
    if (!ns.empty()) deleteNetns(ns);
}

// The far addresses end in ".9"/"::9"; B's side of their link in ".1"/"::1".
std::string NetnsPair::bFarSideIPv4() const { return far4_.substr(0, far4_.rfind('.')) + ".1"; }
// Cutting at the last colon leaves one of the two: "fd71:7700::9" becomes "fd71:7700:", and adding
// ":1" gives "fd71:7700::1".
std::string NetnsPair::bFarSideIPv6() const { return far6_.substr(0, far6_.rfind(':')) + ":1"; }

Error NetnsPair::addNamespaceBehindB() {
  if (!nsC_.empty()) return {};
  // Swaps the final side letter, so "...-b" becomes "...-c" and the sweep recognises this name
  // too.
  std::string C = nsB_.substr(0, nsB_.size() - 1) + "c";
  const std::string& B = nsB_;
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", C},
      {"ip", "-n", C, "link", "set", "lo", "up"},
      {"ip", "-n", B, "link", "add", "veth1", "type", "veth", "peer", "name", kIfName, "netns", C},
      {"ip", "-n", B, "addr", "add", bFarSideIPv4() + "/24", "dev", "veth1"},
      {"ip", "-n", C, "addr", "add", far4_ + "/24", "dev", kIfName},
      {"ip", "-n", B, "-6", "addr", "add", bFarSideIPv6() + "/64", "dev", "veth1", "nodad"},
      {"ip", "-n", C, "-6", "addr", "add", far6_ + "/64", "dev", kIfName, "nodad"},
      {"ip", "-n", B, "link", "set", "veth1", "up"},
      {"ip", "-n", C, "link", "set", kIfName, "up"},
      {"ip", "-n", C, "route", "add", "default", "via", bFarSideIPv4()},
      {"ip", "-n", C, "-6", "route", "add", "default", "via", bFarSideIPv6()},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    auto r = runCommand(steps[i]);
    if (i == 0 && r.ok()) nsC_ = C;  // from here on destroyed with the pair
    if (!r.ok()) {
      std::string cmd;
      for (const auto& a : steps[i]) cmd += a + " ";
      return Error::withDetail(ErrSystem, cmd + "failed: " + r.output);
    }
  }
  return {};
}

CommandResult NetnsPair::exec(const std::string& ns, const std::vector<std::string>& argv) const {
  return runCommand(inNetns(ns, argv));
}

std::string NetnsPair::execAll(const std::vector<NsCommand>& steps) const {
  for (const auto& [ns, argv] : steps) {
    auto r = exec(ns, argv);
    if (r.ok()) continue;
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return cmd + ": " + r.output;
  }
  return "";
}

std::vector<std::string> NetnsPair::inNetns(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> v = {"ip", "netns", "exec", ns};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

TempDir::TempDir() : TempDir((fs::temp_directory_path() / "qv-test-").string()) {}

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp writes the chosen characters over the X's in place, so path_ is taken from the changed
  // buffer, and only on success.
  std::string tmpl = prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace qv::testsupport
