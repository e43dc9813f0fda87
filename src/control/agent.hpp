// The agent's entry point: flags, identity and the choice of run mode.
//
//   interactive provisioning run  no AuthToken, no -background
//   background wait run           no AuthToken, -background: polls the
//                                 identity every second, exits 0 once set
//   configured notice             AuthToken, standard output a terminal, no
//                                 -background: says so and exits 0
//   worker run                    -bgp-worker-token: one relayed BGP session
//   agent run                     otherwise: session, tunnel, services
//
// Exit statuses: 0 for the normal endings, 1 for every fatal message, 2 for
// a command line that does not parse.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/hooks.hpp"
#include "control/local_config.hpp"
#include "core/clock.hpp"
#include "core/exit.hpp"
#include "core/flags.hpp"

namespace qv {

// What the entry point takes from its surroundings; tests replace parts.
struct AgentEnvironment {
  Getenv env = processGetenv();
  std::shared_ptr<Clock> clock = realClock();
  // Whether standard output is a terminal.
  std::function<bool()> stdoutIsTTY;
  // Where -h and command-line errors are printed and how that run ends.
  FlagOutput flagOutput;
};

// Runs the agent with the command line `args` (args[0] is the program name)
// and returns the exit status for the run modes that end normally. Fatal
// endings go through qv::fatalf (status 1). In an agent run the other tasks
// may still be running on return: the caller ends the process at once.
int agentMain(const std::vector<std::string>& args, const AgentHooks& hooks,
              const AgentEnvironment& environment = {});

}  // namespace qv
