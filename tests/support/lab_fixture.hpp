// A test fixture for the lab agent program against the whole stand-in of
// the service (web API, relays, the service side of the tunnel), both inside
// a network namespace that the test process makes for itself: a veth pair
// with both ends inside, so the agent finds non-loopback addresses and
// nothing leaves the machine.
//
// Header only: the test target links qv_standin_lab and qv_testsupport and
// defines QV_AGENT_LAB_PATH as the lab program's path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "standin/lab.hpp"
#include "support/lab_agent.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

#ifndef QV_AGENT_LAB_PATH
#error "QV_AGENT_LAB_PATH must name the lab program"
#endif

namespace qv::testsupport {

inline const std::string kLabAgentProgram = QV_AGENT_LAB_PATH;

class LabFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnsUnavailable()) GTEST_SKIP() << *why;
    // This thread (and everything it starts) gets its own namespace.
    if (auto e = standin::setupLabNetwork()) GTEST_SKIP() << e.message();
  }
  void TearDown() override {
    agent_.reset();
    if (lab_) lab_->stop();
  }

  void startLab(standin::LabOptions o = {}) {
    o.dir = dir_.file("lab");
    auto l = standin::Lab::start(o);
    ASSERT_TRUE(l) << l.error().message();
    lab_ = std::move(*l);
  }
  // Starts the lab program as `run` says, in this test's folder and
  // trusting the lab's CA.
  void startAgentWith(LabAgentRun run) {
    run.program = kLabAgentProgram;
    run.dir = dir_.path();
    run.caFile = lab_->caFile();
    agent_ = startLabAgent(run);
  }

  TempDir dir_;
  std::unique_ptr<standin::Lab> lab_;
  std::unique_ptr<ChildProcess> agent_;
};

}  // namespace qv::testsupport
