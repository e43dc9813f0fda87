// The lab build of the agent program, run by an end-to-end test against
// the stand-in of the service.
//
// Link qv_testsupport and #include "support/lab_agent.hpp".
//
//   LabAgentRun run{.program = QV_AGENT_LAB_PATH, .dir = dir.path(), .caFile = lab->caFile(),
//                   .identity = uuid + ":" + token, .outFile = dir.file("agent.out"),
//                   .errFile = dir.file("agent.err")};
//   auto agent = startLabAgent(run);
//
// Everything the agent keeps (home, configuration, marker files, the
// hand-off socket) lives in the test's folder; it trusts the lab's CA and
// finds its helper programs in the system's folders only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace qv::testsupport {

struct LabAgentRun {
  std::string program{};   // the lab agent program
  std::string dir{};       // the test's private folder
  std::string caFile{};    // the lab's CA
  std::string identity{};  // "UUID:token" as QUORVANE_AUTH; "" for none
  std::vector<std::string> args = {"-background"};
  std::vector<std::string> env{};  // more variables
  std::string outFile{}, errFile{};
};

// The program's whole environment.
std::vector<std::string> labAgentEnv(const LabAgentRun& run);

// Starts the program in the calling thread's namespaces.
std::unique_ptr<ChildProcess> startLabAgent(const LabAgentRun& run);

}  // namespace qv::testsupport
