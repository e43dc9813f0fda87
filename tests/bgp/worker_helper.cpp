// Stands in for the agent's executable in worker tests: takes the relay
// token from its environment as the entry point does, writes down how it was
// started, then (with a tunnel address given) runs the real worker side over
// a multiplexer session to the test's fake service.
//
// Environment: QV_TEST_DIR (folder of the hand-off sockets and of the
// report files), QV_TEST_TUNNEL ("host:port" of the test's tunnel),
// QV_TEST_FAST_WATCHDOG (run on a manual clock that jumps the worker's
// wait for its socket).
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bgp/relay_stats.hpp"
#include "bgp/worker.hpp"
#include "core/log.hpp"
#include "core/tcp.hpp"
#include "mux/session.hpp"

int main(int argc, char** argv) {
  const char* dirEnv = std::getenv("QV_TEST_DIR");
  if (!dirEnv) return 3;
  const std::string dir = dirEnv;
  const char* tokEnv = std::getenv(qv::bgp::kRelayTokenEnv);
  std::string token = tokEnv ? tokEnv : "";
  ::unsetenv(qv::bgp::kRelayTokenEnv);

  // As a worker run does first: map the counters page and close its
  // descriptor.
  qv::bgp::attachWorkerRelayCounters();
  const bool counted = qv::bgp::workerRelayCounters() != nullptr;

  std::string fds;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) fds += e.path().filename().string() + " ";
  char cwd[PATH_MAX] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(i ? " " : "") + argv[i];

  if (FILE* f = std::fopen((dir + "/worker-report").c_str(), "w")) {
    std::fprintf(f, "pid %d\ncwd %s\nargs %s\nfds %s\ntoken %s\ncounters %s\n", static_cast<int>(::getpid()), cwd,
                 args.c_str(), fds.c_str(), token.empty() ? "missing" : "given", counted ? "given" : "missing");
    std::fclose(f);
  }

  const char* tunnelAddr = std::getenv("QV_TEST_TUNNEL");
  if (!tunnelAddr || token.empty()) return 0;

  std::FILE* log = std::fopen((dir + "/worker-log").c_str(), "a");
  qv::setLogSink([log](std::string_view l) {
    std::fwrite(l.data(), 1, l.size(), log);
    std::fflush(log);
  });
  auto conn = qv::dialTCP(tunnelAddr, qv::Context::withTimeout(qv::Context::background(), std::chrono::seconds(5)));
  if (!conn) return 4;
  auto tunnel = qv::mux::Session::client(*conn);
  qv::bgp::RelayEnv env;
  env.tmpDir = dir;
  if (std::getenv("QV_TEST_FAST_WATCHDOG")) {
    auto clock = std::make_shared<qv::ManualClock>();
    env.clock = clock;
    std::thread([clock, wake = clock->now() + std::chrono::seconds(60)] {
      if (clock->waitForSleeperUntil(wake, std::chrono::seconds(10))) clock->advance(std::chrono::seconds(60));
    }).detach();
  }
  qv::bgp::handleBeingAAgentRelayWorker(tunnel, token, env);
}
