// Network namespaces for tests.
//
// Link qv_testsupport and #include "support/netns.hpp".
//
// Tests that need real network traffic run it between two network
// namespaces they create themselves, never on the host's interfaces:
//
//   if (auto why = qv::testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
//   auto pair = qv::testsupport::NetnsPair::create("bird");
//   ASSERT_TRUE(pair) << pair.error().message();
//   // namespaces (*pair)->nsA() and nsB(), joined by a veth pair
//   // ("veth0" in each) carrying aIPv4()/bIPv4() and aIPv6()/bIPv6()
//   auto conn = (*pair)->runIn((*pair)->nsA(), [&] { return qv::dialTCP(...); });
//   // conn: std::optional of dialTCP's result
//   auto r = (*pair)->exec((*pair)->nsB(), {"ip", "route"});
//
// Sockets created inside runIn() stay in that namespace for their whole
// life and may be used from any thread afterwards. Destroying the pair
// kills every process still running in its namespaces and deletes them, so
// a failing test leaves nothing behind; namespaces left by a test process
// that crashed are swept by the next create().
//
// Background programs (a router daemon, a probe helper) run inside a
// namespace with startProcess(NetnsPair::inNetns(ns, argv), logFile) and
// stop with stopProcess(pid). Temporary files belong in a TempDir.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and the `ip` program;
// netnsUnavailable() says why when they are missing. Only the namespaces'
// own interfaces are touched; nothing is sent from the host itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qv::testsupport {

// Why namespace tests cannot run here, or nullopt when they can.
std::optional<std::string> netnsUnavailable();

// Whether `program` is found in PATH.
bool haveProgram(const std::string& program);

struct CommandResult {
  int status = -1;     // exit status, or -1 when it could not run / was killed
  std::string output;  // standard output and standard error together
  bool ok() const { return status == 0; }
};

// Runs argv (searched in PATH, no shell) to completion.
CommandResult runCommand(const std::vector<std::string>& argv);

// Starts argv in the background (searched in PATH, no shell) with standard
// input from /dev/null and output to `logFile` (or /dev/null when empty).
// Returns the process id, or -1.
pid_t startProcess(const std::vector<std::string>& argv, const std::string& logFile = "");

// Sends SIGTERM, waits up to `grace`, then SIGKILL; always reaps.
void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Moves the calling thread into the named namespace (ErrSystem on failure).
Error enterNetns(const std::string& ns);

class NetnsPair {
 public:
  // Creates "qvt-<tag>-<pid>-<n>-a" and "...-b", a veth pair between them
  // and the addresses below, all links up. `tag`: a few letters.
  static Result<std::unique_ptr<NetnsPair>> create(const std::string& tag);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& nsA() const { return nsA_; }
  const std::string& nsB() const { return nsB_; }
  static constexpr const char* kIfName = "veth0";  // in both namespaces

  // Addresses on the link: IPv4 in a /24 of 10.0.0.0/8, IPv6 in a /64 of
  // fd00::/8 (ULA), different for every pair of one test process.
  const std::string& aIPv4() const { return a4_; }
  const std::string& bIPv4() const { return b4_; }
  const std::string& aIPv6() const { return a6_; }
  const std::string& bIPv6() const { return b6_; }
  // Unassigned addresses outside the link's subnets, for routes that tests
  // add themselves ("behind" a namespace).
  const std::string& farIPv4() const { return far4_; }
  const std::string& farIPv6() const { return far6_; }

  // Adds a third namespace behind B ("...-c", destroyed with the pair): a
  // veth link from B ("veth1") to C ("veth0"), C holding farIPv4() and
  // farIPv6() (in a /24 and a /64 whose ".1"/"::1" is B's side) with its
  // default routes via B. Forwarding in B and A's routes are the test's.
  Error addNamespaceBehindB();
  const std::string& nsC() const { return nsC_; }
  // B's addresses on the link to C.
  std::string bFarSideIPv4() const;
  std::string bFarSideIPv6() const;

  // `ip netns exec <ns> argv...`
  CommandResult exec(const std::string& ns, const std::vector<std::string>& argv) const;
  // Runs each command in its namespace, in turn, up to the first failure;
  // the text names that command and its output ("" when all succeeded).
  using NsCommand = std::pair<std::string, std::vector<std::string>>;
  std::string execAll(const std::vector<NsCommand>& steps) const;
  // argv prefixed so that it runs inside `ns`, for startProcess().
  static std::vector<std::string> inNetns(const std::string& ns, const std::vector<std::string>& argv);

  // Runs fn on a fresh thread that has entered `ns` and returns its
  // result; nullopt (false for void functions) when the namespace could not
  // be entered and fn did not run.
  template <class F>
  auto runIn(const std::string& ns, F&& fn) const {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      bool ran = false;
      std::thread t([&] {
        if (!enterLogged(ns)) return;
        fn();
        ran = true;
      });
      t.join();
      return ran;
    } else {
      std::optional<R> out;
      std::thread t([&] {
        if (enterLogged(ns)) out.emplace(fn());
      });
      t.join();
      return out;
    }
  }

 private:
  NetnsPair() = default;
  static bool enterLogged(const std::string& ns);
  void destroy();

  std::string nsA_, nsB_, nsC_;
  std::string a4_, b4_, a6_, b6_, far4_, far6_;
};

// A fresh temporary directory, removed with everything in it on destruction.
// path() is empty when it could not be made.
class TempDir {
 public:
  TempDir();
  // Named `prefix` and six random characters, e.g. "/tmp/qvr" for Unix
  // socket paths, which must stay short wherever the temporary folder is.
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qv::testsupport
