// The real lab agent program against the whole stand-in (web API, relays,
// service side of the tunnel), both inside a network namespace this test
// process makes for itself (a veth pair with both ends inside, so the agent
// finds non-loopback addresses and nothing leaves the machine). The agent's
// marker files and hand-off socket live in the test's private folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/json.hpp"
#include "standin/lab.hpp"
#include "support/lab_fixture.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::readFile;

class LabEndToEnd : public testsupport::LabFixture {
 protected:
  void startAgent(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args{"-background"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    ++runs_;  // each run its own output files
    startAgentWith({.identity = "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b:lab-token-1",
                    .args = args,
                    .outFile = out(),
                    .errFile = err()});
  }
  std::string out() const { return dir_.file("agent" + std::to_string(runs_) + ".out"); }
  std::string err() const { return dir_.file("agent" + std::to_string(runs_) + ".err"); }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return readFile(out()).find(text) != std::string::npos; }, limit);
  }
  void expectUp() {
    ASSERT_TRUE(waitFor("[DONE]")) << readFile(out()) << "\n" << readFile(err());
    ASSERT_TRUE(eventually([&] { return lab_->tunnel().connected(); }, 5s));
  }

  int runs_ = 0;
};

TEST_F(LabEndToEnd, TunnelUpAuthenticatedAndAnswering) {
  startLab();
  startAgent();
  expectUp();
  std::string markers = readFile(out());
  EXPECT_EQ(markers.find("\nConnecting to infra [BUILD] [FCC-SCTP] ("), 0u) << markers;
  EXPECT_NE(markers.find(") [MULTIPLEX] [AUTH] [DONE] \n"), std::string::npos) << markers;
  // Two local addresses (both veth ends) to a TCP and a websocket relay: four
  // dialers. The probe may count fewer (it never waits for its collector).
  auto at = markers.find("[FCC-SCTP] (");
  ASSERT_NE(at, std::string::npos) << markers;
  char working = markers[at + 12];
  EXPECT_TRUE(working >= '1' && working <= '4') << markers;
  EXPECT_EQ(markers.substr(at + 13, 2), ") ") << markers;

  auto recs = lab_->tunnel().records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].kind, "auth");
  EXPECT_TRUE(recs[0].ok);
  EXPECT_EQ(recs[0].body, "3f2a0c1e-7b8d-4e5f-9a0b-1c2d3e4f5a6b");

  struct Case {
    std::string target;
    int status;
    std::string bodyPrefix;
  };
  const Case cases[] = {
      {"/", 200, "quorvane agent - Version: "},
      {"/no/such/path", 200, "quorvane agent - Version: "},
      {"/status", 200, "{"},
  };
  for (const auto& c : cases) {
    auto r = lab_->tunnel().request("GET", c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body.rfind(c.bodyPrefix, 0), 0u) << c.target << ": " << r->body;
  }
  auto st = lab_->tunnel().request("GET", "/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->body.back(), '\n');
  auto parsed = json::parse(st->body);
  EXPECT_TRUE(parsed && parsed->kind == json::Value::Kind::Object) << st->body;
  EXPECT_FALSE(agent_->wait(0ms).has_value());
}

TEST_F(LabEndToEnd, RefusedAuthenticationEndsTheAgent) {
  struct Case {
    const char* name;
    const char* mode;
  };
  for (const Case c : {Case{"refused", "refuse"}, Case{"reply OK and a line feed", "ok-newline"}}) {
    if (!lab_) startLab();
    EXPECT_EQ(lab_->command(std::string("auth ") + c.mode, ""), std::string("auth ") + c.mode + "\n");
    startAgent();
    auto status = agent_->wait(40s);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 1) << c.name;
    EXPECT_NE(readFile(out()).find("[AUTH] [NOAUTH] \n"), std::string::npos) << c.name << readFile(out());
    EXPECT_NE(readFile(err()).find("Unable to establish connection agent: auth rejected by quorvane endpoint"),
              std::string::npos)
        << c.name << readFile(err());
  }
}

TEST_F(LabEndToEnd, ShutdownWithAndWithoutReason) {
  struct Case {
    std::string target;
    std::string logged;
  };
  const Case cases[] = {
      {"/shutdown?reason=demo", "quorvane requested shutdown (demo)"},
      {"/shutdown", "quorvane requested shutdown (No reason given)"},
  };
  for (const auto& c : cases) {
    if (!lab_) startLab();
    startAgent();
    expectUp();
    auto r = lab_->tunnel().request("GET", c.target, "", 10s);
    // The answer is flushed before the tunnel goes down.
    ASSERT_TRUE(r) << r.error().message() << "\n" << readFile(err());
    EXPECT_EQ(r->body, "Shutting down");
    auto status = agent_->wait(10s);
    ASSERT_TRUE(status.has_value()) << c.target << "\n" << readFile(err());
    EXPECT_EQ(*status, 0) << readFile(err());
    EXPECT_NE(readFile(err()).find(c.logged), std::string::npos) << readFile(err());
  }
}

TEST_F(LabEndToEnd, RelayConnectionsKilledMidSessionTunnelSurvives) {
  startLab();
  startAgent();
  expectUp();
  const std::string big(3 << 20, 'b');
  for (int round = 0; round < 3; ++round) {
    // One relay connection at a time; the agent keeps the others.
    std::thread killer([&] {
      std::this_thread::sleep_for(50ms);
      lab_->tunnel().killOneBackend();
    });
    // A request body larger than the buffers underneath crosses the cut.
    auto r = lab_->tunnel().request("POST", "/", big, 60s);
    killer.join();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    EXPECT_EQ(r->body.rfind("quorvane agent - Version: ", 0), 0u);
  }
  auto st = lab_->tunnel().request("GET", "/status", "", 30s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->status, 200);
  EXPECT_FALSE(agent_->wait(0ms).has_value()) << readFile(err());
  EXPECT_GE(lab_->tunnel().backendConnections(), 5u);  // the agent redialled
}

TEST_F(LabEndToEnd, OnlyWeirdRelaysEndTheAgentWithStatusOne) {
  standin::LabOptions o;
  o.wss = false;
  startLab(o);
  // The session lists only relays marked Weird.
  auto b = lab_->web().behaviour();
  for (auto& r : b.relays) r.second = true;
  lab_->web().setBehaviour(b);
  startAgent({"-debug.fasterstart"});
  auto status = agent_->wait(75s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(readFile(out()).find("[FCC-SCTP] (0) "), std::string::npos) << readFile(out());
  EXPECT_EQ(readFile(out()).find("[DONE]"), std::string::npos);
  EXPECT_EQ(lab_->tunnel().backendConnections(), 0u);
}

}  // namespace
}  // namespace qv
