// The entry point in this process, driven through its surroundings only: the
// command line, a fake environment, the identity file, the clock, and the
// stand-in of the service's web API at the lab site address.
#include "agent/agent.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "control/globals.hpp"
#include "control/test_support.hpp"
#include "core/build_settings.hpp"
#include "core/json.hpp"
#include "service/session.hpp"
#include "service/settings.hpp"
#include "standin/standin.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;
using testing::FatalExit;
using testing::LogCapture;
using testing::TempDir;

const char* kNotice =
    "Agent is configured. If you wish to run the agent in your terminal then add -background to the args.";
const char* kAwaiting = "Awaiting setup, Please run 'quorvane-client-agent' to start provisoning!";
const char* kGotToken = "We seem to have a token now, rebooting to begin connecting.";
// The stand-in lists no relays; how the tunnel then fails is not the point.
const char* kNoTunnel = "Unable to establish connection agent: ";

// The stand-in of the web API, once per test process, at the lab site
// address the agent's session start and provisioning use. As root the
// process first moves into a network namespace of its own, so concurrent
// runs never meet on that port. The agent's HTTP client trusts the
// stand-in's CA through SSL_CERT_FILE, which must be in place before the
// first run builds that client (hence every test goes through here).
standin::Standin* webStandin() {
  static TempDir dir;
  static std::unique_ptr<standin::Standin> s = [] () -> std::unique_ptr<standin::Standin> {
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") != 0) return nullptr;
    standin::Options o;
    o.listen = "localhost:7443";
    o.caFile = dir.path() + "/ca.pem";
    auto started = standin::Standin::start(o);
    if (!started) return nullptr;
    ::setenv("SSL_CERT_FILE", o.caFile.c_str(), 1);
    return std::move(*started);
  }();
  return s.get();
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    web_ = webStandin();
    env_.set("HOME", dir_.path());
    environment_.env = env_.getenv();
    environment_.unsetEnv = [this](const std::string& k) {
      unsetCalls_.push_back(k);
      env_.unset(k);
    };
    environment_.clock = clock_;
    environment_.stdoutIsTTY = [this] { return tty_; };
    environment_.flagOutput.write = [this](std::string_view s) { flagText_ += s; };
    environment_.flagOutput.exit = [this](int st) { flagExit_ = st; };
    // Marker files, the hand-off socket and provisioning's polls stay in
    // this test's folder and time.
    serviceSettings().pathRoot = dir_.path();
    serviceSettings().handoffSocketPath = dir_.path() + "/prov.sock";
    serviceSettings().pollInterval = 20ms;
    if (web_) web_->setBehaviour({});
  }

  std::string confFile() { return dir_.path() + "/.config/quorvane/quorvaneagent.conf"; }
  void writeIdentity(const std::string& token, const std::string& uuid) {
    std::filesystem::create_directories(dir_.path() + "/.config/quorvane");
    testing::writeFile(confFile(), R"({"AuthToken":")" + token + R"(","UUID":")" + uuid + R"("})");
  }
  void needService() {
    if (!web_) GTEST_SKIP() << "cannot serve the lab site address";
  }
  void behave(const std::function<void(standin::Behaviour&)>& change) {
    auto b = web_->behaviour();
    change(b);
    web_->setBehaviour(b);
  }

  // Every session start the stand-in received, refused or not.
  std::vector<newSessionRequest> sessionRequests() const {
    std::vector<newSessionRequest> out;
    for (const auto& r : web_->requests()) {
      if (r.target.find("agent/v1/begin") == std::string::npos) continue;
      newSessionRequest req;
      (void)json::decode(r.body, req);
      out.push_back(req);
    }
    return out;
  }

  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvane-client-agent");
    return agentMain(args, environment_);
  }
  // A run that must end with a fatal message; returns it.
  std::string runToFatal(std::vector<std::string> args) {
    try {
      run(std::move(args));
    } catch (const FatalExit& f) {
      return f.message;
    }
    return "(no fatal ending)";
  }
  bool logMentions(const std::string& text) const {
    for (const auto& l : log_.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  standin::Standin* web_ = nullptr;
  TempDir dir_;
  FakeEnv env_;
  std::vector<std::string> unsetCalls_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LogCapture log_;
  bool tty_ = false;
  AgentEnvironment environment_;
  std::string flagText_;
  int flagExit_ = -1;
};

TEST_F(AgentTest, HelpAndBadFlags) {
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_EQ(flagExit_, 0);
  EXPECT_EQ(flagText_, std::string("Usage of quorvane-client-agent:\n") + testing::kAgentFlagList);
  EXPECT_TRUE(log_.lines().empty());  // nothing else happened
  EXPECT_FALSE(testing::exists(dir_.path() + "/.config"));

  flagText_.clear();
  EXPECT_EQ(run({"-background", "-bgp-worker-token"}), 2);
  EXPECT_EQ(flagExit_, 2);
  EXPECT_EQ(flagText_.substr(0, flagText_.find('\n')), "flag needs an argument: -bgp-worker-token");
  EXPECT_EQ(run({"-nope"}), 2);
  EXPECT_FALSE(testing::exists(dir_.path() + "/.config"));
}

TEST_F(AgentTest, FlagsReachTheProcessWideValues) {
  env_.set("QUORVANE_AUTH", "u:t");
  tty_ = true;
  ASSERT_EQ(run({"--debug.fasterstart", "-debug.connections", "-connection.allowWeird", "-disallow.tcp.proxy",
                 "-verbose.tcp.proxy", "-bgp-unpassive-unpassiveid", "id", "-bgp-unpassive-target=a|b|1"}),
            0);
  EXPECT_TRUE(flagFasterStart);
  EXPECT_TRUE(debugConnectionFlag);
  EXPECT_TRUE(allowWeirdConnectionFlags);
  EXPECT_TRUE(neverAllowTCPProxy);
  EXPECT_TRUE(logTCPProxyVerbose);
  EXPECT_EQ(relayWorkerFlagUnpassiveID, "id");
  EXPECT_EQ(relayWorkerFlagUnpassiveTarget, "a|b|1");
  ASSERT_EQ(run({}), 0);  // a new run starts from the defaults
  EXPECT_FALSE(flagFasterStart);
  EXPECT_EQ(relayWorkerFlagUnpassiveID, "");
}

TEST_F(AgentTest, EnvironmentSwitches) {
  env_.set("QUORVANE_AUTH", "u:t");
  tty_ = true;
  struct Case {
    const char* debug;
    const char* staging;
    bool debugProvisioning;
    std::string_view site;
  };
  const Case cases[] = {
      {"", "", false, buildSettings().siteURL},
      {"1", "", true, buildSettings().siteURL},
      {"", "yes", false, buildSettings().stagingSiteURL},
      {"0", "0", true, buildSettings().stagingSiteURL},  // set means non-empty
  };
  for (const auto& c : cases) {
    env_.set("DEBUG_QUORVANE", c.debug);
    env_.set("STAGING_QUORVANE", c.staging);
    ASSERT_EQ(run({}), 0);
    EXPECT_EQ(debugProvisioning, c.debugProvisioning);
    EXPECT_EQ(coreSiteURL, c.site);
  }
  EXPECT_EQ(coreSiteURL.back(), '/');
}

TEST_F(AgentTest, ConfiguredNoticeOnATerminal) {
  tty_ = true;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string quorvaneAuth, relayToken;
    bool identityFile;
  };
  const Case cases[] = {
      {"identity from QUORVANE_AUTH, no file touched", {}, "1b4e28ba-2fa1-11d2-883f-0016d3cca427:tok", "", false},
      {"identity from the file", {}, "", "", true},
      {"worker run from a terminal", {"-bgp-worker-token", "flag-worker-token"}, "", "", false},
      {"worker run by QUORVANE_RELAY_TOKEN from a terminal", {}, "", "env-worker-token", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() + "/.config");
    env_.set("QUORVANE_AUTH", c.quorvaneAuth);
    if (!c.relayToken.empty()) env_.set(kRelayTokenEnv, c.relayToken);
    if (c.identityFile) writeIdentity("tok", "u");
    auto before = log_.lines().size();
    auto sessionsBefore = web_ ? web_->sessions().size() : 0;
    EXPECT_EQ(run(c.args), 0) << c.name;
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 2) << c.name;
    EXPECT_EQ(lines[before].rfind("quorvane agent - Version: ", 0), 0u) << c.name;
    EXPECT_EQ(lines[before + 1], kNotice) << c.name;
    if (!c.quorvaneAuth.empty()) {
      EXPECT_FALSE(testing::exists(dir_.path() + "/.config")) << c.name;
    }
    if (web_) {
      EXPECT_EQ(web_->sessions().size(), sessionsBefore) << c.name << ": no session started";
    }
    EXPECT_FALSE(env_.has(kRelayTokenEnv)) << c.name;
  }
}

TEST_F(AgentTest, VersionLineCarriesVersionAndBuildTime) {
  env_.set("QUORVANE_AUTH", "u:t");
  tty_ = true;
  ASSERT_EQ(run({}), 0);
  EXPECT_EQ(log_.lines().at(0), std::string("quorvane agent - Version: ") + Version + ", Built on " + BuildTime);
  EXPECT_EQ(std::string(Version).size(), 8u);
}

// Past the notice: which identity starts the session, and how a set-up
// failure ends the run. The stand-in lists no relays, so every run that
// gets a session ends at the tunnel.
TEST_F(AgentTest, IdentityOfTheSessionAndSetUpFailures) {
  needService();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string quorvaneAuth, relayToken;
    bool identityFile;  // "own-token", "own-uuid"
    bool tty;
    int beginStatus;
    std::string token, uuid;  // what the session was started with
    std::string fatal;
  };
  const Case cases[] = {
      {"agent run", {}, "the-uuid:the-token", "", false, false, 200, "the-token", "the-uuid", kNoTunnel},
      {"agent run from the file, -background on a terminal", {"-background"}, "", "", true, true, 200, "own-token",
       "own-uuid", kNoTunnel},
      {"worker run by flag: the token replaces the identity", {"-bgp-worker-token", "flag-worker-token"}, "", "",
       true, false, 200, "flag-worker-token", "relay", kNoTunnel},
      {"worker run by QUORVANE_RELAY_TOKEN", {}, "", "env-worker-token", false, false, 200, "env-worker-token",
       "relay", kNoTunnel},
      {"the flag wins over QUORVANE_RELAY_TOKEN", {"-bgp-worker-token", "flag-worker-token"}, "", "env-worker-token",
       false, false, 200, "flag-worker-token", "relay", kNoTunnel},
      {"session refused", {}, "the-uuid:the-token", "", false, false, 403, "the-token", "the-uuid",
       "Unable to initialise agent: authentication invalid, try reprovisioning the agent (403)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() + "/.config");
    if (c.identityFile) writeIdentity("own-token", "own-uuid");
    env_.set("QUORVANE_AUTH", c.quorvaneAuth);
    if (!c.relayToken.empty()) env_.set(kRelayTokenEnv, c.relayToken);
    tty_ = c.tty;
    behave([&](standin::Behaviour& b) { b.beginStatus = c.beginStatus; });
    unsetCalls_.clear();
    auto before = sessionRequests().size();

    EXPECT_EQ(runToFatal(c.args).substr(0, c.fatal.size()), c.fatal) << c.name;
    auto sessions = sessionRequests();
    ASSERT_EQ(sessions.size(), before + 1) << c.name;
    EXPECT_EQ(sessions.back().AuthToken, c.token) << c.name;
    EXPECT_EQ(sessions.back().UUID, c.uuid) << c.name;
    EXPECT_FALSE(logMentions(c.token)) << c.name << ": token in the log";
    EXPECT_FALSE(log_.has(kNotice)) << c.name;
    EXPECT_FALSE(log_.has(kAwaiting)) << c.name;
    // Read once, then gone from the environment whether it was used or not.
    EXPECT_EQ(unsetCalls_, std::vector<std::string>{kRelayTokenEnv}) << c.name;
    EXPECT_FALSE(env_.has(kRelayTokenEnv)) << c.name;
  }
}

TEST_F(AgentTest, InteractiveProvisioning) {
  needService();
  // Linked: the identity is saved, status 0.
  behave([](standin::Behaviour& b) { b.pollsBeforeDone = 1; });
  EXPECT_EQ(run({}), 0);
  auto recs = web_->provisions();
  ASSERT_FALSE(recs.empty());
  std::string saved = testing::readFile(confFile());
  EXPECT_EQ(saved.rfind(R"({"AuthToken":")" + recs.back().token + R"(","UUID":")" + recs.back().uuid +
                            R"(","LastSave":")",
                        0),
            0u)
      << saved;
  EXPECT_FALSE(logMentions(recs.back().token)) << "token in the log";

  // Provisioning closed: fatal, nothing saved.
  std::filesystem::remove(confFile());
  behave([](standin::Behaviour& b) { b.pingStatus = 200; });
  EXPECT_EQ(runToFatal({}),
            "Cannot provision: quorvane is unable to provision new clients right now, please try later (200)");
  EXPECT_EQ(testing::readFile(confFile()).rfind(R"({"AuthToken":"","UUID":"",)", 0), 0u);
}

TEST_F(AgentTest, BackgroundWaitRunPollsEverySecond) {
  std::atomic<int> status{-1};
  std::thread agent([&] { status = run({"-background"}); });

  // One poll: a second passes and the identity is loaded again (each load
  // starts by looking at QUORVANE_AUTH); then the run sleeps again.
  auto poll = [&] {
    int before = env_.readsOf("QUORVANE_AUTH");
    clock_->advance(1s);
    for (int i = 0; i < 500 && env_.readsOf("QUORVANE_AUTH") == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(env_.readsOf("QUORVANE_AUTH"), before);
    ASSERT_TRUE(clock_->waitForSleepers(1));
  };

  // Waiting: the empty identity exists, the hand-off socket listens on a
  // task of its own, nothing ends.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  EXPECT_TRUE(std::regex_match(testing::readFile(confFile()),
                               std::regex(R"(\{"AuthToken":"","UUID":"","LastSave":"[^"]+"\})")));
  EXPECT_EQ(testing::modeOf(confFile()), 0600u);
  EXPECT_EQ(testing::modeOf(dir_.path() + "/.config/quorvane"), 0700u);
  const std::string sock = dir_.path() + "/prov.sock";
  for (int i = 0; i < 500 && !testing::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testing::exists(sock));
  poll();
  EXPECT_EQ(status.load(), -1);

  // A broken file is reset on the next poll and the wait goes on.
  testing::writeFile(confFile(), R"({"AuthToken":)");
  poll();
  EXPECT_EQ(status.load(), -1);
  EXPECT_TRUE(log_.has("Failed to parse local config, resetting config to defaults"));
  EXPECT_EQ(testing::readFile(confFile()).rfind(R"({"AuthToken":"","UUID":"",)", 0), 0u);

  // Just under a second after the identity appears nothing happens yet; at
  // the next poll the run ends with status 0.
  writeIdentity("tok", "u");
  clock_->advance(999ms);
  EXPECT_EQ(status.load(), -1);
  clock_->advance(1ms);
  agent.join();
  EXPECT_EQ(status.load(), 0);
  auto lines = log_.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], kAwaiting);
  EXPECT_EQ(lines.back(), kGotToken);
}

}  // namespace
}  // namespace qv
