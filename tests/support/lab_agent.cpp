/*
 * Builds the environment for an agent under test and starts it as a child process, with its home,
 * config and hand-off socket inside the run's own folder.
 */
#include "lab_agent.hpp"

namespace qv::testsupport {

std::vector<std::string> labAgentEnv(const LabAgentRun& run) {
  std::vector<std::string> env{
      "HOME=" + run.dir,
      "XDG_CONFIG_HOME=" + run.dir + "/config",
      "SSL_CERT_FILE=" + run.caFile,
      "QUORVANE_LAB_HANDOFF_SOCKET=" + run.dir + "/handoff.sock",
      "QUORVANE_LAB_PATH_ROOT=" + run.dir,
      "PATH=/usr/bin:/bin",
  };
  // An empty identity leaves the variable out instead of setting it to nothing.
  if (!run.identity.empty()) env.push_back("QUORVANE_AUTH=" + run.identity);
  env.insert(env.end(), run.env.begin(), run.env.end());
  return env;
}

std::unique_ptr<ChildProcess> startLabAgent(const LabAgentRun& run) {
  return std::make_unique<ChildProcess>(run.program, run.args, labAgentEnv(run), run.outFile, run.errFile);
}

}  // namespace qv::testsupport
