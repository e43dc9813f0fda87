#include "service/provisioning.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/build_settings.hpp"
#include "fixtures.hpp"
#include "service/handoff.hpp"

namespace qv {
namespace {

using testing::eventually;
using testing::LogCapture;
using testing::StandinTest;
using testing::TempDir;

class ProvisioningTest : public StandinTest {
 protected:
  ProvisioningEnv env(bool debug = false) {
    ProvisioningEnv e;
    e.client = client_;
    e.siteURL = site();
    e.clock = clock_;
    e.debugProvisioning = debug;
    // Socket and service home lie in this test's own folder, so a hand-off meets only a listener
    // or file that the test put there.
    e.handoffSocketPath = dir_.file("prov.sock");
    e.serviceHome = dir_.path();
    return e;
  }
  // Starts provisioning on its own task.
  std::future<Error> run(ProvisioningEnv e) {
    // The environment is copied into the task, while cfg_ is filled in place. A future from
    // std::async waits for its task when destroyed, so provisioning has ended before the fixture
    // goes away.
    return std::async(std::launch::async, [this, e] { return provisionFreshInstance(cfg_, e); });
  }
  int polls() const {
    auto p = standin_->provisions();
    return p.empty() ? 0 : p[0].polls;
  }
  // True once provisioning shows the link and its two timers are armed.
  bool waiting(const LogCapture& log) {
    // The log line alone is not enough: a tick made before the poll and reminder timers are armed
    // could pass with nothing due, and the test would wait for a poll in vain.
    return eventually([&] { return log.contains("and setup this agent") && clock_->pendingTimers() >= 2; });
  }
  // Moves the manual clock to the next timer once provisioning waits for it.
  void tick(Duration d) { clock_->advance(d); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LocalConfig cfg_;
  TempDir dir_;
};

struct EarlyEnd {
  const char* name;
  std::function<void(standin::Behaviour&)> behaviour;
  const ErrorKind* kind;
  // Left empty where only the kind of error is checked.
  std::string text;
};

TEST_F(ProvisioningTest, EarlyEndings) {
  const EarlyEnd cases[] = {
      {"ping answered 200", [](auto& b) { b.pingStatus = 200; }, &errProvisioningClosed,
       "quorvane is unable to provision new clients right now, please try later (200)"},
      {"ping answered 503", [](auto& b) { b.pingStatus = 503; }, &errProvisioningClosed,
       "quorvane is unable to provision new clients right now, please try later (503)"},
      {"too old", [](auto& b) { b.pingStatus = 666; }, &errVersionTooOld,
       "this version of quorvane agent is too old to be setup. Please upgrade your agent"},
      {"Error without token", [](auto& b) { b.provisionRawBody = R"({"Error":"no more agents for you"})"; },
       &errServiceSays, "quorvane says: no more agents for you"},
      {"Error with token and URL",
       [](auto& b) { b.provisionRawBody = R"({"Error":"closed","AuthToken":"t","LinkingURL":"https://x/"})"; },
       &errServiceSays, "quorvane says: closed"},
      {"no linking URL", [](auto& b) { b.provisionRawBody = R"({"AuthToken":"t"})"; }, &errParseProvisioning,
       "failed to parse provisoning data: <nil>"},
      {"no token", [](auto& b) { b.provisionOmitToken = true; }, &errParseProvisioning,
       "failed to parse provisoning data: <nil>"},
      {"not JSON", [](auto& b) { b.provisionRawBody = "<html>"; }, &errParseProvisioning,
       "failed to parse provisoning data: invalid character '<' looking for beginning of value"},
      {"wrong type", [](auto& b) { b.provisionRawBody = R"({"AuthToken":5,"LinkingURL":"u"})"; },
       &errParseProvisioning, ""},
  };
  for (const auto& c : cases) {
    standin_->setBehaviour({});
    behave(c.behaviour);
    LocalConfig cfg;
    // Called directly, not through run(): these endings come before any wait on the clock, which
    // nobody moves here.
    Error e = provisionFreshInstance(cfg, env());
    EXPECT_TRUE(e.is(*c.kind)) << c.name << ": " << e.message();
    if (!c.text.empty()) {
      EXPECT_EQ(e.message(), c.text) << c.name;
    }
    // A refusal must leave the config without a token even where the answer held one, as in "Error
    // with token and URL".
    EXPECT_TRUE(cfg.AuthToken.empty()) << c.name;
  }
}

TEST_F(ProvisioningTest, UnreachableService) {
  LocalConfig cfg;
  auto e0 = env();
  e0.siteURL = "https://127.0.0.1:1/";  // nothing listens there
  Error e = provisionFreshInstance(cfg, e0);
  EXPECT_TRUE(e.is(errCannotReach)) << e.message();
  EXPECT_EQ(e.message().rfind("cannot reach quorvane: ", 0), 0u) << e.message();
}

TEST_F(ProvisioningTest, LinksPollsAndHandsOffWithoutLoggingTheToken) {
  behave([](auto& b) { b.pollsBeforeDone = 2; });
  std::vector<LocalConfig> saved;
  std::mutex savedMu;
  auto listenCtx = Context::withCancel(Context::background());
  // The listener plays the running agent and blocks in a thread of its own. Its callback runs off
  // the test's thread, hence the lock around saved.
  std::thread listener([&] {
    awaitProvioningConfigOverUnix(listenCtx, dir_.file("prov.sock"), [&](const LocalConfig& c) {
      std::lock_guard lk(savedMu);
      saved.push_back(c);
      return Error();
    });
  });
  // The socket must exist before provisioning reaches the hand-off, or there would be nobody to
  // send the config to.
  ASSERT_TRUE(eventually([&] { return ::access(dir_.file("prov.sock").c_str(), F_OK) == 0; }));

  LogCapture log;
  auto done = run(env(/*debug=*/true));
  ASSERT_TRUE(waiting(log));
  auto recs = standin_->provisions();
  ASSERT_EQ(recs.size(), 1u);
  const std::string token = recs[0].token;
  EXPECT_EQ(cfg_.UUID, recs[0].uuid);
  EXPECT_EQ(recs[0].version, Version);

  // Two polls find the link not yet made, the third finds it done. (Ticks go
  // on until then: a poll that a loaded machine answers too late is simply
  // repeated, as in real life.)
  for (int i = 0; i < 20 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    int before = polls();
    tick(std::chrono::seconds(10));
    eventually([&] { return polls() > before || done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // pollsBeforeDone = 2 needs three polls; repeated ones may add to that, so the count has only a
  // lower bound.
  EXPECT_GE(polls(), 3);
  Error e = done.get();
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(cfg_.AuthToken, token);

  // The sender can finish before the listener has called back, so the saved config is waited for.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(savedMu);
    return saved.size() == 1;
  }));
  EXPECT_EQ(saved[0].AuthToken, token);
  EXPECT_EQ(saved[0].UUID, cfg_.UUID);
  EXPECT_NE(::access(dir_.file("prov.sock").c_str(), F_OK), 0) << "the sender removes the socket's path";
  // Cancelling lets the listener return. It must be joined before the locals it refers to go out
  // of scope, and a std::thread destroyed while joinable ends the process.
  listenCtx->cancel();
  listener.join();

  // Every request carries the mandatory headers and no content type.
  for (const auto& r : standin_->requests()) {
    EXPECT_FALSE(r.headers.has("Content-Type")) << r.method << " " << r.target;
    EXPECT_EQ(r.headers.get("quorvane-ver"), Version);
    EXPECT_EQ(r.headers.get("quorvane-build"), BuildTime);
  }
  // The order is fixed: a ping, the request that creates the link, then the polls.
  auto reqs = standin_->requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /agent/v1/provision?ping");
  provisionRequest firstBody, pollBody;
  ASSERT_TRUE(json::decode(reqs[1].body, firstBody).ok());
  ASSERT_TRUE(json::decode(reqs[2].body, pollBody).ok());
  EXPECT_EQ(reqs[1].body.rfind("{\"Hostname\":", 0), 0u) << reqs[1].body;
  // The first request has no token to send; the polls after it carry the one received, with the
  // same UUID.
  EXPECT_TRUE(firstBody.AuthToken.empty());
  EXPECT_EQ(pollBody.AuthToken, token);
  EXPECT_EQ(pollBody.UUID, cfg_.UUID);

  std::string text = log.text();
  EXPECT_NE(text.find("To link this agent to your quorvane account, please go to:\n" + recs[0].linkingURL +
                      "\nand setup this agent, You must do this within 15 minutes.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("polling\n"), std::string::npos);
  EXPECT_NE(text.find(R"(provisionResponce{Error:"", AuthToken:"", LinkingURL:"", Done:false})"), std::string::npos)
      << text;
  EXPECT_NE(text.find("done\n"), std::string::npos);
  EXPECT_NE(text.find("Sent config to the running agent process\n"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos) << "the token reached the log";
}

// Two unreadable answers in a row must each be logged and leave the timers going; a third poll,
// answered properly, completes the provisioning.
TEST_F(ProvisioningTest, PollsThatAreNotJSONKeepTheLoopRunning) {
  behave([](auto& b) {
    b.pollRawBody = "502 Bad Gateway";
  });
  LogCapture log;
  auto done = run(env());
  ASSERT_TRUE(waiting(log));
  tick(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return log.contains("poll unmarshal failed "); })) << log.text();
  tick(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] {
    auto t = log.text();
    // First and last match differ only if the message is there at least twice. With no match both
    // are npos, with one they are the same position.
    return t.find("poll unmarshal failed") != t.rfind("poll unmarshal failed");
  }));
  // The raw body has to be cleared for normal answers to return; with pollsBeforeDone at 0 the
  // next poll finds the link made.
  behave([](auto& b) {
    b.pollRawBody.clear();
    b.pollsBeforeDone = 0;
  });
  tick(std::chrono::seconds(10));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

TEST_F(ProvisioningTest, RemindersCountMinutesAndTheDeadlineEndsIt) {
  behave([](auto& b) { b.pollsBeforeDone = -1; });  // the user never links
  LogCapture log;
  auto done = run(env());
  ASSERT_TRUE(waiting(log));
  // A reminder with exactly m whole minutes left says m + 1.
  for (int minute = 1; minute <= 15; ++minute) {
    // Six ticks of ten seconds make a minute, each waited for so that no two merge into one poll.
    // At minute 2 with i = 0 the count must be 1 * 6 + 0 + 1 = 7.
    for (int i = 0; i < 6; ++i) {
      tick(std::chrono::seconds(10));
      ASSERT_TRUE(eventually([&] { return polls() == (minute - 1) * 6 + i + 1; })) << minute << "/" << i;
    }
    std::string want = "You have " + std::to_string(15 - minute + 1) + " minutes left to link this agent\n";
    ASSERT_TRUE(eventually([&] { return log.contains(want); })) << want << log.text();
  }
  // At 15 minutes the deadline has just been reached (not passed): one more
  // reminder, a minute later, ends it.
  for (int i = 0; i < 6; ++i) {
    tick(std::chrono::seconds(10));
    if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    // Fifteen minutes gave 15 * 6 = 90 polls, so round i waits for poll 91 + i, or for the end if
    // that comes first.
    eventually([&] { return polls() >= 90 + i + 1 || done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Error e = done.get();
  EXPECT_TRUE(e.is(errProvisioningTimeout)) << e.message();
  EXPECT_EQ(e.message(), "provisioning attempt timed out");
}

// Polls that each last a whole poll interval (a name server that does not
// answer, say) find the next poll tick waiting every time they end; the
// reminders still come and the deadline still ends the wait.
TEST_F(ProvisioningTest, SlowPollsDoNotHoldOffTheRemindersOrTheDeadline) {
  behave([](auto& b) { b.pollsBeforeDone = -1; });  // the user never links
  auto pool = net::CertPool::fromPEM(standin_->caPEM());
  ASSERT_TRUE(pool);
  std::atomic<bool> slow{false};
  std::atomic<int> dials{0};
  net::HTTPTransportOptions topts;
  topts.dial = [&](const net::DialTarget& t, const ContextPtr& ctx) -> Result<ConnPtr> {
    // Once the wait for the user has begun, every poll takes ten seconds
    // and fails. Bounded, so that a loop that never ends cannot keep the
    // test waiting: the polls then go through.
    if (!slow.load() || ++dials > 200) return backupDialer(ctx, "tcp", t.hostport());
    // Moving the clock inside the dial makes the poll last ten seconds as provisioning sees it, so
    // the next one is already due when this one fails.
    clock_->advance(std::chrono::seconds(10));
    return fail(sysError("dial tcp " + t.hostport(), ECONNREFUSED));
  };
  topts.tls = serviceTLSConfig();
  topts.tls.rootCAs = *pool;
  topts.maxIdleConnsPerHost = 0;
  auto e = env();
  e.client = newServiceClient(std::make_shared<net::HTTPTransport>(std::move(topts)));
  LogCapture log;
  auto done = run(e);
  ASSERT_TRUE(waiting(log));
  // Set only now, so that the ping and the request for the link still connect at normal speed.
  slow = true;
  tick(std::chrono::seconds(10));  // the first poll; each one after it brings the next
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "still polling after " << dials.load() << " dials";
    // Provisioning must still be brought to an end, since returning would block in the future's
    // destructor. The link counts as made from here, and ticks go on until a poll gets through.
    behave([](auto& b) { b.pollsBeforeDone = 0; });
    for (int i = 0; i < 1000 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
      tick(std::chrono::seconds(10));
    return;
  }
  EXPECT_TRUE(done.get().is(errProvisioningTimeout));
  EXPECT_TRUE(log.contains("You have 15 minutes left to link this agent\n")) << log.text();
  EXPECT_TRUE(log.contains("You have 1 minutes left to link this agent\n")) << log.text();
  // The deadline falls at 15 minutes and the reminder at 16 ends the wait: 960 s of ten-second
  // polls are about 96 dials.
  EXPECT_LT(dials.load(), 120);
}

TEST_F(ProvisioningTest, ReminderWithSecondsLeftOrJustPastSaysOneMinute) {
  struct Case {
    Duration window;
    bool endsThere;
  } cases[] = {
      {std::chrono::seconds(90), false},  // 30 s left at the first reminder
      {std::chrono::seconds(50), true},   // 10 s past the deadline
  };
  for (const auto& c : cases) {
    standin_->setBehaviour({});
    behave([](auto& b) { b.pollsBeforeDone = -1; });
    LogCapture log;
    auto e = env();
    e.pollInterval = std::chrono::hours(1);  // only reminders here
    e.linkingWindow = c.window;
    auto done = run(e);
    ASSERT_TRUE(waiting(log));
    // With a 90 s window, 30 s are left now and the reminder at 120 s ends the wait. With 50 s the
    // deadline passed 10 s ago, so this reminder both says one minute and ends it.
    tick(std::chrono::seconds(60));
    ASSERT_TRUE(eventually([&] { return log.contains("You have 1 minutes left to link this agent\n"); })) << log.text();
    if (c.endsThere) {
      ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(done.get().is(errProvisioningTimeout));
    } else {
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      tick(std::chrono::seconds(60));
      ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_TRUE(done.get().is(errProvisioningTimeout));
    }
  }
}

TEST_F(ProvisioningTest, HandOffOutcomesAreLoggedAsTheUserNeedsThem) {
  struct Case {
    const char* name;
    bool fileAtPath;
    bool expectAdvice;
  } cases[] = {
      {"nothing at the path", false, false},
      {"a dead socket file", true, true},
  };
  for (const auto& c : cases) {
    standin_->setBehaviour({});
    behave([](auto& b) { b.pollsBeforeDone = 0; });
    ::unlink(dir_.file("prov.sock").c_str());
    // A plain file will do: the path exists, yet nothing accepts a connection on it.
    if (c.fileAtPath) dir_.write("prov.sock", "");
    LogCapture log;
    auto done = run(env());
    ASSERT_TRUE(waiting(log));
    tick(std::chrono::seconds(10));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
    // Provisioning succeeds whether or not the hand-off does. The advice is logged only if
    // something is at the path; with nothing there, the log stays silent about it.
    EXPECT_EQ(log.contains("Could not send config to the running background process.\n"), c.expectAdvice) << c.name;
    EXPECT_EQ(log.contains("You may need to move the config in $HOME/.config/quorvane/quorvaneagent.conf to the "
                           "agents home directory. The path you might be looking for is "
                           "/var/lib/quorvane/.config/quorvane/quorvaneagent.conf\n"),
              c.expectAdvice)
        << c.name;
    EXPECT_FALSE(log.contains("Sent config")) << c.name;
  }
}

// Three messages without a usable token go first, then one with lower-case keys and trailing text,
// which is accepted. Exactly one saved config, holding the last message's values, shows that the
// listener ignored the others and kept listening.
TEST(ProvisioningHandoffListener, EmptyTokenOrGarbageLeavesTheIdentityAlone) {
  TempDir dir;
  const std::string path = dir.file("prov.sock");
  std::vector<LocalConfig> saved;
  std::mutex mu;
  LogCapture log;
  auto ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    awaitProvioningConfigOverUnix(ctx, path, [&](const LocalConfig& c) {
      std::lock_guard lk(mu);
      saved.push_back(c);
      return Error();
    });
  });
  ASSERT_TRUE(eventually([&] { return ::access(path.c_str(), F_OK) == 0; }));
  const std::vector<std::string> messages = {
      "{\"AuthToken\":\"\",\"UUID\":\"u1\"}\n",
      "not json\n",
      "",
      "{\"authtoken\":\"secret-2\",\"uuid\":\"u2\"} trailing",
  };
  for (const auto& msg : messages) {
    // Sent reports delivery only: the sender gets it for the rejected messages too.
    EXPECT_EQ(sendHandoff(path, msg, dir.path()), HandoffResult::Sent);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return saved.size() == 1;
  }));
  ctx->cancel();
  t.join();
  EXPECT_EQ(saved[0].AuthToken, "secret-2");
  EXPECT_EQ(saved[0].UUID, "u2");
  EXPECT_FALSE(log.contains("secret-2"));
  // Both ends of the socket are in this process, so the sender's user id is the test's own.
  EXPECT_TRUE(log.contains("Received a provisioning config from user id " + std::to_string(::geteuid())));
}

TEST(ProvisioningHandoffListener, ListenFailureIsLogged) {
  LogCapture log;
  // The folder does not exist, so the socket cannot be created. The context is never cancelled, so
  // the call returns only because of that failure.
  awaitProvioningConfigOverUnix(Context::background(), "/nonexistent-qv-dir/prov.sock",
                                [](const LocalConfig&) { return Error(); });
  EXPECT_TRUE(log.contains("cannot listen for provioning configs, you may need to manually setup this agent: "));
}

TEST(ProvisioningRecords, DescribeBlanksTheToken) {
  // The token is set here but must print as empty, while the link stays readable.
  provisionResponce r{"", "very-secret", "https://link/", false};
  EXPECT_EQ(describeForLog(r), R"(provisionResponce{Error:"", AuthToken:"", LinkingURL:"https://link/", Done:false})");
}

TEST(ProvisioningRecords, RandomUUIDsAreVersion4) {
  std::string a = newRandomUUID(), b = newRandomUUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  // Index 14 holds the version digit and index 19 the variant, whose top two bits are 10, which
  // leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
}

}  // namespace
}  // namespace qv
