/*
 * Drives agentMain from its argument list to its end, with hooks standing in for the session,
 * tunnel, services and provisioning stages. The fixture points HOME at a temporary directory,
 * supplies a fake environment, a manual clock and a switchable terminal answer, and captures flag
 * output and log lines. Each test picks a path through these inputs: flag handling, the notice on
 * a terminal, an agent or worker run, provisioning, or the background wait. Hooks write what they
 * were called with into a shared Calls record, which the test then compares with the expected
 * stages. Fatal endings reach the tests as a FatalExit exception, so the test process survives
 * them.
 */
#include "control/agent.hpp"

#include <atomic>
#include <regex>
#include <thread>

#include "control/globals.hpp"
#include "core/build_settings.hpp"
#include "core/channel.hpp"
#include "test_support.hpp"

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
const char* kGraceful = "graceful exiting after conclusion of quorvane connection";

// Records what the later stages were asked to do. Shared with the detached
// service tasks, so it is held by a shared pointer.
struct Calls {
  // Guards log. The listenCalls counter is atomic and is changed without this lock.
  std::mutex mu;
  std::vector<std::string> log;
  std::atomic<int> listenCalls{0};
  Event servicesStarted;
  void add(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard lk(mu);
    return std::find(log.begin(), log.end(), s) != log.end();
  }
  // Waits (bounded, real time) until `s` was recorded.
  bool waitFor(const std::string& s) {
    // 500 tries of 10 ms give about five seconds. Running out returns false and does not fail the
    // test by itself, so a missing entry shows up in the caller's later expectations.
    for (int i = 0; i < 500; ++i) {
      if (has(s)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    // The identity file path is derived from HOME, so this keeps reads and writes inside the
    // temporary directory.
    env_.set("HOME", dir_.path());
    environment_.env = env_.getenv();
    environment_.clock = clock_;
    // Reads tty_ at the time of the call, so a test can set it after construction and still affect
    // the next run.
    environment_.stdoutIsTTY = [this] { return tty_; };
    environment_.flagOutput.write = [this](std::string_view s) { flagText_ += s; };
    // Records the status and returns instead of ending the process, which is why run() comes back
    // with a status even after -h or a bad flag.
    environment_.flagOutput.exit = [this](int st) { flagExit_ = st; };
  }

  std::string confFile() { return dir_.path() + "/.config/quorvane/quorvaneagent.conf"; }
  // Both strings go into the JSON unescaped, so they must not contain quotes or backslashes.
  // LastSave is left out, and the file still has to load.
  void writeIdentity(const std::string& token, const std::string& uuid) {
    std::filesystem::create_directories(dir_.path() + "/.config/quorvane");
    testing::writeFile(confFile(), R"({"AuthToken":")" + token + R"(","UUID":")" + uuid + R"("})");
  }

  // Hooks that record every call; the session carries `features`.
  AgentHooks recordingHooks(std::map<std::string, std::string> features) {
    AgentHooks h;
    // The hooks copy the shared pointer rather than capture the fixture. A service task may still
    // be running when a test replaces calls_ or ends, and the copy keeps its record alive.
    auto calls = calls_;
    h.startSession = [calls, features](const std::string& tok, const std::string& uuid) -> Result<StartedSession> {
      calls->add("startSession " + tok + " " + uuid);
      return StartedSession{nullptr, features};
    };
    h.connectSession = [calls](const LocalConfig& cfg, const StartedSession&) -> Result<TunnelSession> {
      calls->add("connectSession " + cfg.AuthToken);
      return TunnelSession();
    };
    h.handleBeingAAgentRelayWorker = [calls](const TunnelSession&, const std::string& tok) {
      calls->add("worker " + tok);
    };
    h.listenOnBGP = [calls](const TunnelSession&, const std::string& nonPassive) {
      calls->add("listenOnBGP " + nonPassive);
      // Returns twice (and is called again each time), then keeps listening.
      if (++calls->listenCalls >= 3) {
        // Calls one and two return at once and the third gets here. Seeing "listening" in the log
        // therefore means that listenCalls has reached 3.
        calls->add("listening");
        // Nothing fires this local event, so the task stays blocked and the count stays at 3.
        // Returning again would bring further calls and make the exact count unpredictable.
        Event never;
        never.wait();
      }
    };
    h.startUnpassiveBGPSessions = [calls](const std::string& nonPassive, const TunnelSession&) {
      calls->add("unpassive " + nonPassive);
    };
    h.doIXPJobs = [calls](const TunnelSession&) { calls->add("ixp"); };
    h.doWatchdog = [calls](const TunnelSession&) { calls->add("watchdog"); };
    h.handleAgentAuthed = [calls](const TunnelSession&, const StartedSession& s) {
      // The number of features becomes part of the entry, so a session with one feature is
      // recorded as "control server 1".
      calls->add("control server " + std::to_string(s.Features.size()));
    };
    return h;
  }

  int run(std::vector<std::string> args, const AgentHooks& hooks) {
    // Adds the program name as the first element, as in argv, so tests list the arguments alone.
    args.insert(args.begin(), "quorvane-client-agent");
    return agentMain(args, hooks, environment_);
  }

  TempDir dir_;
  FakeEnv env_;
  // Time stands still until a test advances it, so timed waits are checked without real delays.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LogCapture log_;
  bool tty_ = false;
  AgentEnvironment environment_;
  std::string flagText_;
  // Starts at -1 so that an exit with status 0 can be told from no exit at all.
  int flagExit_ = -1;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

TEST_F(AgentTest, HelpAndBadFlags) {
  EXPECT_EQ(run({"-h"}, {}), 0);
  EXPECT_EQ(flagExit_, 0);
  EXPECT_EQ(flagText_, std::string("Usage of quorvane-client-agent:\n") + testing::kAgentFlagList);
  EXPECT_TRUE(log_.lines().empty());  // nothing else happened
  EXPECT_FALSE(testing::exists(dir_.path() + "/.config"));

  flagText_.clear();
  // The flag that needs a value comes last, so nothing is left to serve as its argument. Just the
  // first line of the output is compared.
  EXPECT_EQ(run({"-background", "-bgp-worker-token"}, {}), 2);
  EXPECT_EQ(flagExit_, 2);
  EXPECT_EQ(flagText_.substr(0, flagText_.find('\n')), "flag needs an argument: -bgp-worker-token");
  EXPECT_EQ(run({"-nope"}, {}), 2);
  EXPECT_FALSE(testing::exists(dir_.path() + "/.config"));
}

TEST_F(AgentTest, FlagsReachTheProcessWideValues) {
  env_.set("QUORVANE_AUTH", "u:t");
  // With an identity and a terminal, the run ends after the notice. No later stage is reached, so
  // empty hooks are enough.
  tty_ = true;
  // Mixes the accepted spellings: one or two dashes, and a value given as the next argument or
  // after an equals sign.
  ASSERT_EQ(run({"--debug.fasterstart", "-debug.connections", "-connection.allowWeird", "-disallow.tcp.proxy",
                 "-verbose.tcp.proxy", "-bgp-unpassive-unpassiveid", "id", "-bgp-unpassive-target=a|b|1"},
                {}),
            0);
  EXPECT_TRUE(flagFasterStart);
  EXPECT_TRUE(debugConnectionFlag);
  EXPECT_TRUE(allowWeirdConnectionFlags);
  EXPECT_TRUE(neverAllowTCPProxy);
  EXPECT_TRUE(logTCPProxyVerbose);
  EXPECT_EQ(relayWorkerFlagUnpassiveID, "id");
  EXPECT_EQ(relayWorkerFlagUnpassiveTarget, "a|b|1");
  ASSERT_EQ(run({}, {}), 0);  // a new run starts from the defaults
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
  // The order matters: the second case turns debugProvisioning on and the third expects it off, so
  // a value left over from the previous run would be noticed.
  for (const auto& c : cases) {
    env_.set("DEBUG_QUORVANE", c.debug);
    env_.set("STAGING_QUORVANE", c.staging);
    ASSERT_EQ(run({}, {}), 0);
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
    bool fromEnv;
  };
  const Case cases[] = {
      {"identity from QUORVANE_AUTH, no file touched", {}, true},
      {"identity from the file", {}, false},
      {"worker run from a terminal", {"-bgp-worker-token", "wt"}, false},
  };
  for (const auto& c : cases) {
    // Removes the identity written by an earlier case, so that each case has just its own source:
    // the variable, the file or the worker token.
    std::filesystem::remove_all(dir_.path() + "/.config");
    env_.set("QUORVANE_AUTH", c.fromEnv ? "1b4e28ba-2fa1-11d2-883f-0016d3cca427:tok" : "");
    if (!c.fromEnv && c.args.empty()) writeIdentity("tok", "u");
    // The captured log grows across the cases. Counting from here isolates this run, which must
    // add exactly two lines: the version and the notice.
    auto before = log_.lines().size();
    EXPECT_EQ(run(c.args, recordingHooks({})), 0) << c.name;
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 2) << c.name;
    EXPECT_EQ(lines[before].rfind("quorvane agent - Version: ", 0), 0u) << c.name;
    EXPECT_EQ(lines[before + 1], kNotice) << c.name;
    if (c.fromEnv) {
      EXPECT_FALSE(testing::exists(dir_.path() + "/.config")) << c.name;
    }
  }
  EXPECT_FALSE(calls_->has("startSession tok u"));
  EXPECT_TRUE(calls_->log.empty());  // no session was started
}

TEST_F(AgentTest, VersionLineCarriesVersionAndBuildTime) {
  env_.set("QUORVANE_AUTH", "u:t");
  tty_ = true;
  ASSERT_EQ(run({}, {}), 0);
  EXPECT_EQ(log_.lines().at(0), std::string("quorvane agent - Version: ") + Version + ", Built on " + BuildTime);
  EXPECT_EQ(std::string(Version).size(), 8u);
}

TEST_F(AgentTest, AgentRunStartsTheServicesTheFeaturesAskFor) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> features;
    bool bgp, ixp;
    std::string nonPassive;
  };
  const Case cases[] = {
      {"no features", {}, false, false, ""},
      {"BGPRelay with an empty value still counts", {{"BGPRelay", ""}}, true, false, ""},
      {"all of them",
       {{"BGPRelay", "false"}, {"IXPRelay", "0"}, {"BGPNonPassiveSessions", R"([{"OurAS":1}])"}},
       true,
       true,
       R"([{"OurAS":1}])"},
      {"IXPRelay only", {{"IXPRelay", ""}}, false, true, ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps entries from earlier tasks, some still blocked in
    // listenOnBGP, out of this one. It must be set before recordingHooks, which copies the
    // pointer.
    calls_ = std::make_shared<Calls>();
    env_.set("QUORVANE_AUTH", "the-uuid:the-token");
    auto hooks = recordingHooks(c.features);
    auto calls = calls_;
    // The control server returns once the other tasks had their chance.
    hooks.handleAgentAuthed = [calls, c](const TunnelSession&, const StartedSession&) {
      // The services run on tasks of their own, while the run ends once this hook returns. Waiting
      // here makes sure their entries exist before the expectations below look for them.
      calls->waitFor("watchdog");
      if (c.bgp) {
        calls->waitFor("listening");
        calls->waitFor("unpassive " + c.nonPassive);
      }
      if (c.ixp) calls->waitFor("ixp");
      calls->add("control server");
    };
    EXPECT_EQ(run({}, hooks), 0) << c.name;
    EXPECT_TRUE(calls_->has("startSession the-token the-uuid")) << c.name;
    EXPECT_TRUE(calls_->has("connectSession the-token")) << c.name;
    EXPECT_TRUE(calls_->has("watchdog")) << c.name;
    EXPECT_TRUE(calls_->has("control server")) << c.name;
    // An empty session list still gives a distinct entry: the second case looks for "listenOnBGP "
    // with nothing after the space, and expects it because BGPRelay is present.
    EXPECT_EQ(calls_->has("listenOnBGP " + c.nonPassive), c.bgp) << c.name;
    if (c.bgp) {
      EXPECT_EQ(calls_->listenCalls.load(), 3) << c.name << ": called again after each return";
    }
    EXPECT_EQ(calls_->has("unpassive " + c.nonPassive), c.bgp) << c.name;
    EXPECT_EQ(calls_->has("ixp"), c.ixp) << c.name;
    EXPECT_FALSE(calls_->has("worker the-token")) << c.name;
    EXPECT_EQ(log_.lines().back(), kGraceful) << c.name;
  }
}

TEST_F(AgentTest, WorkerRun) {
  // The worker token replaces the identity; UUID is "relay".
  writeIdentity("own-token", "own-uuid");
  // The session offers BGPRelay, yet the worker path must start neither the watchdog nor the
  // control server.
  EXPECT_EQ(run({"-bgp-worker-token", "wt", "-background"}, recordingHooks({{"BGPRelay", ""}})), 0);
  EXPECT_TRUE(calls_->has("startSession wt relay"));
  EXPECT_TRUE(calls_->has("connectSession wt"));
  EXPECT_TRUE(calls_->has("worker wt"));
  EXPECT_FALSE(calls_->has("watchdog"));
  // The session has one feature, so a control server call would have left exactly this entry.
  EXPECT_FALSE(calls_->has("control server 1"));
  EXPECT_FALSE(log_.has(kGraceful));
}

TEST_F(AgentTest, SetUpFailuresAreFatal) {
  env_.set("QUORVANE_AUTH", "u:t");
  // The failing hooks hold this by reference, so it has to outlive the loop that runs them.
  const ErrorKind boom("boom");
  struct Case {
    std::string name;
    std::function<void(AgentHooks&)> change;
    std::string fatal;
  };
  const Case cases[] = {
      {"session start fails",
       [&](AgentHooks& h) {
         h.startSession = [&](const std::string&, const std::string&) -> Result<StartedSession> {
           return fail(Error::withDetail(boom, "no answer"));
         };
       },
       "Unable to initialise agent: boom: no answer"},
      {"tunnel fails",
       [&](AgentHooks& h) {
         h.connectSession = [&](const LocalConfig&, const StartedSession&) -> Result<TunnelSession> {
           return fail(boom);
         };
       },
       "Unable to establish connection agent: boom"},
      {"session start not built", [](AgentHooks& h) { h.startSession = nullptr; },
       "Unable to initialise agent: session start (startSession) is not built yet"},
      {"tunnel not built", [](AgentHooks& h) { h.connectSession = nullptr; },
       "Unable to establish connection agent: tunnel assembly (connectSession) is not built yet"},
      {"control server not built", [](AgentHooks& h) { h.handleAgentAuthed = nullptr; },
       "the control server (handleAgentAuthed) is not built yet"},
  };
  for (const auto& c : cases) {
    auto hooks = recordingHooks({});
    hooks.doWatchdog = [](const TunnelSession&) {};  // keep the detached task quiet
    // Applied after the working hooks are in place, so one stage is replaced and the earlier ones
    // succeed. That is how the last case gets as far as the control server.
    c.change(hooks);
    try {
      run({}, hooks);
      ADD_FAILURE() << c.name << ": no fatal ending";
    } catch (const FatalExit& f) {
      // The text is a stage prefix followed by the error: "boom" with the detail "no answer"
      // becomes "boom: no answer".
      EXPECT_EQ(f.message, c.fatal) << c.name;
    }
  }
}

TEST_F(AgentTest, InteractiveProvisioning) {
  // Success: the identity is saved, status 0.
  AgentHooks h;
  h.provisionFreshInstance = [](LocalConfig& cfg) {
    cfg.AuthToken = "new-token";
    cfg.UUID = "new-uuid";
    return Error();
  };
  EXPECT_EQ(run({}, h), 0);
  std::string saved = testing::readFile(confFile());
  // Compares up to the opening quote of LastSave, because the value after it differs from run to
  // run.
  EXPECT_EQ(saved.rfind(R"({"AuthToken":"new-token","UUID":"new-uuid","LastSave":")", 0), 0u) << saved;

  // Provisioning that ends without a token saves nothing.
  std::filesystem::remove(confFile());
  h.provisionFreshInstance = [](LocalConfig&) { return Error(); };
  EXPECT_EQ(run({}, h), 0);
  // The file removed above exists again after the run, holding an empty token and UUID.
  EXPECT_EQ(testing::readFile(confFile()).rfind(R"({"AuthToken":"","UUID":"",)", 0), 0u);

  // Failure and the unbuilt stage are fatal.
  const ErrorKind refused("refused");
  h.provisionFreshInstance = [&](LocalConfig&) { return Error(refused); };
  EXPECT_THROW(run({}, h), FatalExit);
  EXPECT_EQ(log_.lines().back(), "Cannot provision: refused");
  // The identity is still empty, so the run reaches provisioning again, this time with no hook
  // set. The message names the absent hook.
  EXPECT_THROW(run({}, {}), FatalExit);
  EXPECT_EQ(log_.lines().back(), "Cannot provision: provisioning (provisionFreshInstance) is not built yet");
}

TEST_F(AgentTest, BackgroundWaitRunPollsEverySecond) {
  // Shared with the hook, which runs on a task of its own and may finish after the agent's thread.
  auto listenerStarted = std::make_shared<Event>();
  AgentHooks h;
  h.awaitProvioningConfigOverUnix = [listenerStarted] { listenerStarted->fire(); };
  std::atomic<int> status{-1};
  // The run blocks while it waits for an identity, so it needs its own thread. The status stays -1
  // until agentMain returns.
  std::thread agent([&] { status = run({"-background"}, h); });

  // One poll: a second passes and the identity is loaded again (each load
  // starts by looking at QUORVANE_AUTH); then the run sleeps again.
  auto poll = [&] {
    // Taken before the clock moves. Read afterwards, the count could already include the new load,
    // and the loop below would wait for another that does not come.
    int before = env_.readsOf("QUORVANE_AUTH");
    clock_->advance(1s);
    for (int i = 0; i < 500 && env_.readsOf("QUORVANE_AUTH") == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(env_.readsOf("QUORVANE_AUTH"), before);
    // The run must be asleep again before the next advance, since time that passes before a sleep
    // begins does not count towards it.
    ASSERT_TRUE(clock_->waitForSleepers(1));
  };

  // Waiting: the empty identity exists, nothing ends.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  EXPECT_TRUE(std::regex_match(testing::readFile(confFile()),
                               std::regex(R"(\{"AuthToken":"","UUID":"","LastSave":"[^"]+"\})")));
  EXPECT_EQ(testing::modeOf(confFile()), 0600u);
  EXPECT_EQ(testing::modeOf(dir_.path() + "/.config/quorvane"), 0700u);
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
  // The last poll left the run at the start of a one-second sleep, so 999 ms falls just short and
  // the 1 ms below completes it.
  clock_->advance(999ms);
  EXPECT_EQ(status.load(), -1);
  clock_->advance(1ms);
  // Joins instead of calling poll(), which would wait for another sleep, while this load finds the
  // token and ends the run.
  agent.join();
  EXPECT_EQ(status.load(), 0);
  EXPECT_TRUE(listenerStarted->waitUntil(std::chrono::steady_clock::now() + 5s));  // on its own task
  auto lines = log_.lines();
  ASSERT_GE(lines.size(), 3u);
  // Index 0 holds the version line, so the waiting message is the second line logged.
  EXPECT_EQ(lines[1], kAwaiting);
  EXPECT_EQ(lines.back(), kGotToken);
}

TEST_F(AgentTest, BackgroundRunWithAnIdentityDoesNotWait) {
  writeIdentity("tok", "u");
  tty_ = true;  // -background: the terminal does not matter
  // The clock is never advanced here, so a run that entered the polling wait would not return.
  EXPECT_EQ(run({"-background"}, recordingHooks({})), 0);
  EXPECT_TRUE(calls_->has("startSession tok u"));
  EXPECT_FALSE(log_.has(kNotice));
  EXPECT_FALSE(log_.has(kAwaiting));
}

}  // namespace
}  // namespace qv
