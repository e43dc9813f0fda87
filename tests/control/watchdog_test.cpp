// The watchdog on a manual clock and the tunnel HTTP client, against the
// service's end of an in-memory tunnel.
#include <gtest/gtest.h>

#include "control/tunnel_http.hpp"
#include "control/watchdog.hpp"
#include "control_fixture.hpp"
#include "net/http_client.hpp"

namespace qv {
namespace {

using namespace ctltest;
using Action = ServiceResponder::Action;

// doWatchdog on a task of its own, driven check by check.
class WatchdogRun {
 public:
  WatchdogRun(TunnelPair& t, ServiceResponder& service, LogLines& log)
      : service_(service), log_(log), clock_(std::make_shared<ManualClock>()) {
    stop_ = Context::withCancel(backgroundOn(clock_));
    WatchdogEnv env{clock_, exits_.fn(), stop_};
    thread_ = std::thread([&t, env] { doWatchdog(t.agent, env); });
  }
  ~WatchdogRun() {
    stop_->cancel();
    thread_.join();
  }

  // Waits for the watchdog to sleep until its next check, then lets the
  // 30 seconds pass.
  void nextCheck() {
    ASSERT_TRUE(clock_->waitForSleepers(1));
    clock_->advance(30s);
  }
  // One check the service answers (with its current answer).
  void checkAnswered() {
    size_t before = service_.answered();
    nextCheck();
    ASSERT_TRUE(eventually([&] { return service_.answered() > before; }));
  }
  // One check that fails as failure number n in a row.
  void checkFailed(int n) {
    const size_t before = log_.count(failedLine(n));
    nextCheck();
    ASSERT_TRUE(eventually([&] { return log_.count(failedLine(n)) > before; }));
  }
  static std::string failedLine(int n) { return "backend healthcheck failed, " + std::to_string(n) + "/10"; }

  ManualClock& clock() { return *clock_; }
  ExitRecorder& exits() { return exits_; }

 private:
  ServiceResponder& service_;
  LogLines& log_;
  std::shared_ptr<ManualClock> clock_;
  ContextPtr stop_;
  ExitRecorder exits_;
  std::thread thread_;
};

const char* const kGiveUpLine = "Shutting down because this agent cannot reach the backend anymore";

TEST(Watchdog, ChecksEveryThirtySecondsWithGetOfTheServiceRoot) {
  LogLines log;
  TunnelPair t;
  ServiceResponder service(t.service);
  WatchdogRun w(t, service, log);

  ASSERT_TRUE(w.clock().waitForSleepers(1));
  w.clock().advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(service.seen().empty());
  w.clock().advance(1s);
  ASSERT_TRUE(eventually([&] { return service.answered() == 1; }));
  for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(w.checkAnswered());

  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nHost: blah\r\n"), std::string::npos) << seen[0].head;
  // Kept alive: every check on the one stream.
  for (auto& s : seen) EXPECT_EQ(s.streamId, 3u);
  EXPECT_TRUE(log.startingWith("backend healthcheck failed").empty());
  EXPECT_TRUE(w.exits().statuses().empty());
}

// Any status is an answer; nine failures, one answer with status 500, nine
// more failures: still running.
TEST(Watchdog, AnyAnswerResetsTheFailureCount) {
  LogLines log;
  TunnelPair t;
  ServiceResponder service(t.service);
  service.setAnswer(ServiceResponder::response(500, "Internal Server Error", "broken"));
  WatchdogRun w(t, service, log);

  service.setAction(Action::drop);
  for (int n = 1; n <= 9; n++) ASSERT_NO_FATAL_FAILURE(w.checkFailed(n));
  service.setAction(Action::answer);
  ASSERT_NO_FATAL_FAILURE(w.checkAnswered());
  service.setAction(Action::drop);
  for (int n = 1; n <= 9; n++) ASSERT_NO_FATAL_FAILURE(w.checkFailed(n));

  ASSERT_TRUE(w.clock().waitForSleepers(1));
  EXPECT_EQ(log.count(WatchdogRun::failedLine(9)), 2u);
  EXPECT_FALSE(log.has(WatchdogRun::failedLine(10)));
  EXPECT_FALSE(log.has(kGiveUpLine));
  EXPECT_TRUE(w.exits().statuses().empty());
}

// Ten failures in a row end the process with status 1. The first one is a
// service that never answers: the request gives up after 10 seconds.
TEST(Watchdog, TenFailuresInARowEndTheProcess) {
  LogLines log;
  TunnelPair t;
  ServiceResponder service(t.service);
  WatchdogRun w(t, service, log);

  service.setAction(Action::silent);
  ASSERT_NO_FATAL_FAILURE(w.nextCheck());
  ASSERT_TRUE(eventually([&] { return service.seen().size() == 1; }));
  w.clock().advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(log.has(WatchdogRun::failedLine(1)));
  w.clock().advance(1s);
  ASSERT_TRUE(log.waitFor(WatchdogRun::failedLine(1)));
  // The next check is still due at 60 s.
  ASSERT_TRUE(w.clock().waitForSleepers(1));
  w.clock().advance(20s);

  service.setAction(Action::drop);
  ASSERT_TRUE(log.waitFor(WatchdogRun::failedLine(2)));
  for (int n = 3; n <= 10; n++) ASSERT_NO_FATAL_FAILURE(w.checkFailed(n));

  ASSERT_TRUE(w.exits().waitForCall());
  EXPECT_EQ(w.exits().statuses(), std::vector<int>{1});
  auto lines = log.all();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], WatchdogRun::failedLine(10));
  EXPECT_EQ(lines.back(), kGiveUpLine);
}

// ---------------------------------------------------------------- client

TEST(TunnelHTTPClient, ConsecutiveRequestsShareOneStream) {
  TunnelPair t;
  ServiceResponder service(t.service);
  service.setAnswer(ServiceResponder::response(200, "OK", net::gzipCompress("token-123"),
                                               "Content-Encoding: gzip\r\n"));
  auto client = newTunnelHTTPClient(t.agent, kRelayTokenHTTPTimeout);
  for (int i = 0; i < 3; i++) {
    auto resp = client->get(std::string(kTunnelBaseURL) + "get-relay-token");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "token-123");  // decompressed
  }
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (auto& s : seen) {
    EXPECT_EQ(s.streamId, 3u);
    EXPECT_EQ(s.head.rfind("GET /get-relay-token HTTP/1.1\r\n", 0), 0u) << s.head;
    EXPECT_NE(s.head.find("\r\nHost: blah\r\n"), std::string::npos) << s.head;
    EXPECT_NE(s.head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << s.head;
  }
  EXPECT_EQ(client->transport()->idleConnectionCount(), 1u);
}

// Requests in flight together each get a new stream with the next odd id;
// afterwards two of them are kept idle.
TEST(TunnelHTTPClient, ConcurrentRequestsOpenNewOddStreams) {
  TunnelPair t;
  ServiceResponder service(t.service);
  service.holdUntilWaiting(3);
  auto client = newTunnelHTTPClient(t.agent, kIXPUploadHTTPTimeout);
  std::vector<std::thread> users;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; i++) {
    users.emplace_back([&] {
      if (client->post(std::string(kTunnelBaseURL) + "ixp-upload", "application/json", "")) ok++;
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(ok, 3);
  std::vector<uint32_t> ids;
  for (auto& s : service.seen()) ids.push_back(s.streamId);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 7}));
  EXPECT_EQ(client->transport()->idleConnectionCount(), 2u);

  // A stream the service closed is replaced by a new one.
  service.holdUntilWaiting(0);
  service.setAction(Action::drop);
  EXPECT_FALSE(client->get(std::string(kTunnelBaseURL)));
  service.setAction(Action::answer);
  auto resp = client->get(std::string(kTunnelBaseURL));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
}

}  // namespace
}  // namespace qv
