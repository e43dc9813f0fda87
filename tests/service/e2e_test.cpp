// The real lab agent program against the embedded stand-in: provisioning
// hands the identity to a background agent in another process, and the
// configured agent starts a session and goes on to the tunnel step.
//
// The stand-in must sit at the lab site address https://localhost:7443/.
// As root the test moves itself into a private network namespace first, so
// concurrent runs never meet on that port; otherwise it uses the host's
// loopback when the port is free.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "control/local_config.hpp"
#include "core/json.hpp"
#include "fixtures.hpp"
#include "support/process.hpp"

namespace qv {
namespace {

using testing::eventually;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;

// The lab agent with its own environment, output and error in one log file.
class AgentProcess : public testsupport::ChildProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logFile)
      : ChildProcess(QV_LAB_AGENT_BIN, args, env, logFile) {}
};

class LabAgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
      ASSERT_EQ(std::system("ip link set lo up"), 0);
    }
    standin::Options o;
    o.listen = "localhost:7443";
    o.caFile = dir_.file("ca.pem");
    o.behaviour.pollsBeforeDone = 2;
    auto s = standin::Standin::start(o);
    if (!s) GTEST_SKIP() << "cannot serve the lab site address: " << s.error().message();
    standin_ = std::move(*s);
  }
  void TearDown() override {
    if (standin_) standin_->stop();
  }

  // The environment of an agent whose identity lives below `home`.
  std::vector<std::string> env(const std::string& home) const {
    return {
        "HOME=" + dir_.path(),
        "XDG_CONFIG_HOME=" + dir_.file(home),
        "SSL_CERT_FILE=" + dir_.file("ca.pem"),
        "QUORVANE_LAB_HANDOFF_SOCKET=" + dir_.file("prov.sock"),
        "QUORVANE_LAB_POLL_MS=50",
        "QUORVANE_LAB_PATH_ROOT=" + dir_.path(),
        "PATH=/usr/bin:/bin",
    };
  }
  LocalConfig identity(const std::string& home) const {
    LocalConfig c;
    json::decode(readFile(dir_.file(home + "/quorvane/quorvaneagent.conf")), c);
    return c;
  }

  TempDir dir_;
  std::unique_ptr<standin::Standin> standin_;
};

TEST_F(LabAgentEndToEnd, ProvisionHandOffAndStartASession) {
  // A background agent waits for an identity and listens on the hand-off socket.
  AgentProcess background({"-background"}, env("service"), dir_.file("background.log"));
  ASSERT_TRUE(eventually([&] { return ::access(dir_.file("prov.sock").c_str(), F_OK) == 0; }))
      << readFile(dir_.file("background.log"));

  // The interactive run links the agent and hands the identity over.
  AgentProcess interactive({}, env("user"), dir_.file("interactive.log"));
  auto rc = interactive.wait(std::chrono::seconds(30));
  std::string ilog = readFile(dir_.file("interactive.log"));
  ASSERT_EQ(rc, std::optional<int>(0)) << ilog;
  auto recs = standin_->provisions();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(ilog.find("To link this agent to your quorvane account, please go to:"), std::string::npos) << ilog;
  EXPECT_NE(ilog.find(recs[0].linkingURL), std::string::npos) << ilog;
  EXPECT_NE(ilog.find("Sent config to the running agent process"), std::string::npos) << ilog;
  EXPECT_EQ(ilog.find(recs[0].token), std::string::npos) << "token in the log";
  LocalConfig user = identity("user");
  EXPECT_EQ(user.AuthToken, recs[0].token);
  EXPECT_EQ(user.UUID, recs[0].uuid);

  // The background agent saves it, notices it and exits 0.
  auto brc = background.wait(std::chrono::seconds(15));
  std::string blog = readFile(dir_.file("background.log"));
  ASSERT_EQ(brc, std::optional<int>(0)) << blog;
  EXPECT_NE(blog.find("We seem to have a token now, rebooting to begin connecting."), std::string::npos) << blog;
  EXPECT_EQ(blog.find(recs[0].token), std::string::npos) << "token in the log";
  EXPECT_EQ(identity("service").AuthToken, recs[0].token);

  // Restarted by its supervisor, the configured agent starts a session and
  // goes on to the tunnel, which this build cannot assemble yet.
  AgentProcess configured({"-background"}, env("service"), dir_.file("configured.log"));
  auto crc = configured.wait(std::chrono::seconds(30));
  std::string clog = readFile(dir_.file("configured.log"));
  ASSERT_TRUE(crc.has_value()) << clog;
  auto sessions = standin_->sessions();
  ASSERT_EQ(sessions.size(), 1u) << clog;
  EXPECT_EQ(sessions[0].authToken, recs[0].token);
  EXPECT_EQ(sessions[0].uuid, recs[0].uuid);
  EXPECT_NE(sessions[0].clientCertPEM.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(clog.find("Unable to initialise agent"), std::string::npos) << clog;
  EXPECT_NE(clog.find("Unable to establish connection agent: "), std::string::npos) << clog;
  EXPECT_EQ(*crc, 1) << clog;
}

TEST_F(LabAgentEndToEnd, RemovedAgentIsResetAndExitsZero) {
  std::string conf = dir_.file("service/quorvane/quorvaneagent.conf");
  dir_.write("service/quorvane/quorvaneagent.conf", R"({"AuthToken":"tok-old","UUID":"u-old"})");
  auto b = standin_->behaviour();
  b.beginStatus = 665;
  standin_->setBehaviour(b);
  AgentProcess agent({"-background"}, env("service"), dir_.file("agent.log"));
  auto rc = agent.wait(std::chrono::seconds(30));
  std::string log = readFile(dir_.file("agent.log"));
  ASSERT_EQ(rc, std::optional<int>(0)) << log;
  EXPECT_NE(log.find("This quorvane agent has been removed from the site, resetting config"), std::string::npos)
      << log;
  LocalConfig after = identity("service");
  EXPECT_TRUE(after.AuthToken.empty());
  EXPECT_TRUE(after.UUID.empty());
}

TEST_F(LabAgentEndToEnd, StandinErrorSwitchesReachTheUser) {
  struct Case {
    const char* name;
    std::function<void(standin::Behaviour&)> change;
    std::vector<std::string> args;
    const char* home;
    const char* want;
  } cases[] = {
      {"provisioning closed", [](auto& b) { b.pingStatus = 200; }, {}, "fresh",
       "Cannot provision: quorvane is unable to provision new clients right now, please try later (200)"},
      {"rejected session", [](auto& b) { b.beginStatus = 403; }, {"-background"}, "configured",
       "Unable to initialise agent: authentication invalid, try reprovisioning the agent (403)"},
      {"bad signature", [](auto& b) { b.beginShortSignature = true; }, {"-background"}, "configured",
       "Unable to initialise agent: failed to validate data"},
  };
  dir_.write("configured/quorvane/quorvaneagent.conf", R"({"AuthToken":"tok","UUID":"u"})");
  for (const auto& c : cases) {
    standin::Behaviour b;
    c.change(b);
    standin_->setBehaviour(b);
    std::string logFile = dir_.file(std::string(c.home) + ".log");
    AgentProcess agent(c.args, env(c.home), logFile);
    auto rc = agent.wait(std::chrono::seconds(30));
    std::string log = readFile(logFile);
    EXPECT_EQ(rc, std::optional<int>(1)) << c.name << "\n" << log;
    EXPECT_NE(log.find(c.want), std::string::npos) << c.name << "\n" << log;
  }
}

}  // namespace
}  // namespace qv
