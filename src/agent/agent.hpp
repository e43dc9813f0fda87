// The agent's entry point: flags, identity and the choice of run mode. It
// sits above every subsystem and calls each of them directly.
//
//   interactive provisioning run  no AuthToken, no -background
//   background wait run           no AuthToken, -background: polls the
//                                 identity every second, exits 0 once set
//   configured notice             AuthToken, standard output a terminal, no
//                                 -background: says so and exits 0
//   worker run                    a worker token (-bgp-worker-token, or
//                                 QUORVANE_RELAY_TOKEN): one relayed BGP
//                                 session
//   agent run                     otherwise: session, tunnel, services
//
// Exit statuses: 0 for the normal endings, 1 for every fatal message, 2 for
// a command line that does not parse.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bgp/worker.hpp"
#include "control/local_config.hpp"
#include "core/clock.hpp"
#include "core/flags.hpp"

namespace qv {

// Another way to hand a worker its relay token (bgp::kRelayTokenEnv):
// unlike the command line, the environment is not visible to other users of
// the host. Read once at start, then removed so that programs the worker
// starts do not inherit it.
using bgp::kRelayTokenEnv;

// What the entry point takes from its surroundings. Everything else (the
// identity file's place, the hand-off socket, the site) follows from the
// environment and the process-wide settings, which tests set as data.
struct AgentEnvironment {
  Getenv env = processGetenv();
  // Removes a variable from the process environment; empty: unsetenv(3).
  std::function<void(const std::string& name)> unsetEnv;
  // The background wait run's polls and the identity's LastSave.
  std::shared_ptr<Clock> clock = realClock();
  // Whether standard output is a terminal; empty: isTTY on standard output.
  std::function<bool()> stdoutIsTTY;
  // Where -h and command-line errors are printed and how that run ends.
  FlagOutput flagOutput;
};

// Runs the agent with the command line `args` (args[0] is the program name)
// and returns the exit status for the run modes that end normally. Fatal
// endings go through qv::fatalf (status 1). In an agent run the other tasks
// may still be running on return: the caller ends the process at once.
int agentMain(const std::vector<std::string>& args, const AgentEnvironment& environment = {});

}  // namespace qv
