// The real lab program, run as a separate process: help, bad flags, the
// configured notice on a terminal and the background wait run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

#include "control/test_support.hpp"

#ifndef QV_AGENT_LAB_PATH
#error "QV_AGENT_LAB_PATH must name the lab program"
#endif

extern char** environ;

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Outcome {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string err;  // standard error
};

class Agent {
 public:
  // Starts the lab program with `args`, HOME=home and extra environment
  // settings; standard output goes to `stdoutFd` (a pipe when -1).
  Agent(const std::vector<std::string>& args, const std::string& home,
        const std::vector<std::string>& extraEnv = {}, int stdoutFd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("QUORVANE_", 0) == 0 ||
          kv.rfind("DEBUG_QUORVANE=", 0) == 0 || kv.rfind("STAGING_QUORVANE=", 0) == 0)
        continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + home);
    // Keep the lab program's hand-off socket and marker files in the test's folder.
    env.push_back("QUORVANE_LAB_HANDOFF_SOCKET=" + home + "/handoff.sock");
    env.push_back("QUORVANE_LAB_PATH_ROOT=" + home);
    for (const auto& kv : extraEnv) env.push_back(kv);
    std::vector<std::string> argv{QV_AGENT_LAB_PATH};
    argv.insert(argv.end(), args.begin(), args.end());

    int errPipe[2], outPipe[2] = {-1, -1};
    if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (stdoutFd < 0 && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(stdoutFd >= 0 ? stdoutFd : outPipe[1], 1);
      dup2(errPipe[1], 2);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(errPipe[1]);
    errFd_ = errPipe[0];
    if (outPipe[1] >= 0) close(outPipe[1]);
    outFd_ = outPipe[0];
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) close(errFd_);
    if (outFd_ >= 0) close(outFd_);
  }

  // Reads standard error until the program ends (or `limit` passes, then
  // kills it) and returns its exit status.
  Outcome wait(std::chrono::milliseconds limit = 20s) {
    Outcome r;
    auto end = std::chrono::steady_clock::now() + limit;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < end) {
      pollfd p{errFd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = read(errFd_, buf, sizeof buf);
        if (n <= 0) open = false;
        else err_.append(buf, static_cast<size_t>(n));
      }
    }
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    r.err = err_;
    return r;
  }
  bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1, outFd_ = -1;
  std::string err_;
};

// Log lines without their date and time.
std::vector<std::string> lines(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(std::regex_replace(text.substr(i, nl - i), prefix, ""));
    i = nl + 1;
  }
  return out;
}

TEST(LabProgram, HelpListsEveryFlagAndExitsZero) {
  TempDir home;
  for (const char* h : {"-h", "-help", "--help"}) {
    Agent a({h}, home.path());
    Outcome r = a.wait();
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.err, std::string("Usage of ") + QV_AGENT_LAB_PATH + ":\n" + testing::kAgentFlagList) << h;
  }
  EXPECT_FALSE(testing::exists(home.path() + "/.config"));
}

TEST(LabProgram, BadCommandLineExitsTwo) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-background=maybe"}, "invalid boolean value \"maybe\" for -background: parse error"},
      {{"-bgp-worker-token"}, "flag needs an argument: -bgp-worker-token"},
  };
  for (const auto& c : cases) {
    Agent a(c.args, home.path());
    Outcome r = a.wait();
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.err, c.error + "\nUsage of " + QV_AGENT_LAB_PATH + ":\n" + testing::kAgentFlagList);
  }
}

TEST(LabProgram, ConfiguredNoticeOnATerminalTouchesNoFile) {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminals here";
  TempDir home;
  Agent a({}, home.path(), {"QUORVANE_AUTH=1b4e28ba-2fa1-11d2-883f-0016d3cca427:token"}, slave);
  close(slave);
  Outcome r = a.wait();
  close(master);
  EXPECT_EQ(r.status, 0);
  auto l = lines(r.err);
  ASSERT_EQ(l.size(), 2u) << r.err;
  EXPECT_EQ(l[0].rfind("quorvane agent - Version: ", 0), 0u);
  EXPECT_EQ(l[1],
            "Agent is configured. If you wish to run the agent in your terminal then add -background to the args.");
  EXPECT_FALSE(testing::exists(home.path() + "/.config"));
}

TEST(LabProgram, AgentRunThatCannotStartEndsWithStatusOne) {
  // Configured, standard output not a terminal: an agent run. Without the
  // service (or without the later stages in this build) it must fail with
  // status 1 and one of the set-up messages, never pretend to run.
  TempDir home;
  Agent a({}, home.path(), {"QUORVANE_AUTH=u:t"});
  Outcome r = a.wait(60s);
  EXPECT_EQ(r.status, 1) << r.err;
  auto l = lines(r.err);
  ASSERT_GE(l.size(), 2u) << r.err;
  const std::string& last = l.back().empty() && l.size() > 1 ? l[l.size() - 2] : l.back();
  EXPECT_TRUE(last.rfind("Unable to initialise agent: ", 0) == 0 ||
              last.rfind("Unable to establish connection agent: ", 0) == 0)
      << last;
  EXPECT_FALSE(testing::exists(home.path() + "/.config"));
}

TEST(LabProgram, BackgroundWaitsForAnIdentity) {
  TempDir home;
  const std::string dir = home.path() + "/.config/quorvane";
  const std::string file = dir + "/quorvaneagent.conf";
  Agent a({"-background"}, home.path());

  for (int i = 0; i < 1000 && !testing::exists(file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(testing::exists(file));
  std::this_thread::sleep_for(100ms);  // let the first write finish (it is renamed into place anyway)
  EXPECT_EQ(testing::modeOf(file), 0600u);
  EXPECT_EQ(testing::modeOf(dir), 0700u);
  const std::string content = testing::readFile(file);
  EXPECT_TRUE(std::regex_match(
      content, std::regex(R"re(\{"AuthToken":"","UUID":"","LastSave":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})"\})re")))
      << content;
  EXPECT_TRUE(a.running());

  // A valid identity appears (written whole, as a saving agent would).
  testing::writeFile(dir + "/.tmp", R"({"AuthToken":"tok","UUID":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})");
  ASSERT_EQ(rename((dir + "/.tmp").c_str(), file.c_str()), 0);
  auto start = std::chrono::steady_clock::now();
  Outcome r = a.wait();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  auto l = lines(r.err);
  ASSERT_EQ(l.size(), 3u) << r.err;
  EXPECT_EQ(l[0].rfind("quorvane agent - Version: ", 0), 0u);  // the first line has the date prefix...
  EXPECT_NE(l[0], r.err.substr(0, r.err.find('\n')));
  EXPECT_EQ(l[1], "Awaiting setup, Please run 'quorvane-client-agent' to start provisoning!");  // ...later ones not
  EXPECT_EQ(l[2], "We seem to have a token now, rebooting to begin connecting.");
  EXPECT_NE(r.err.find("\nAwaiting setup"), std::string::npos);
  // Informational only (timing is not asserted): about a second.
  std::printf("identity picked up after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace qv
