// "/mtr" against a fake probe driver on a manual clock: the lines as the
// replies come, the timer of the collection (10 s, 2 s after the target's
// answer), the probes a traceroute leaves out, and the errors; and against
// the real driver whose probe program dies or cannot start.
#include <gtest/gtest.h>

#include <thread>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "diag/mtr_handler.hpp"

namespace qv::diag {
namespace {

using namespace std::chrono_literals;

// The deadline for waits in real time. The code under test runs on the manual clock, so only a
// hung or broken test ever waits these 10 s out.
TimePoint realSoon() { return std::chrono::steady_clock::now() + 10s; }

// For literals known to parse; value() has no fallback for a bad one.
IPAddr ip(const std::string& s) { return IPAddr::parse(s).value(); }

// The first probe carries kStart + 1, so slot n of a line belongs to identifier kStart + 1 + n:
// 1001 is slot 0, 1005 is slot 4.
constexpr uint32_t kStart = 1000;

// Records every probe; the test answers through the queue it carries.
struct Probe {
  ReplyQueue queue;
  uint32_t id = 0;
  IPAddr target;
  std::optional<IPAddr> local;
  uint8_t ttl = 0;
};

struct FakeDriver {
  // Shared so that the closure made by send() can keep the channel alive by itself.
  std::shared_ptr<Channel<Probe>> sent = std::make_shared<Channel<Probe>>(64);
  ProbeSend send() {
    auto s = sent;
    // Captures the channel and not the driver object. A full channel fails the test here rather
    // than being ignored. The second member, the forget callback, stays empty because this fake
    // registers nothing.
    return ProbeSend{[s](const ReplyQueue& q, uint32_t id, const IPAddr& target, const std::optional<IPAddr>& local,
                         uint8_t ttl) { EXPECT_TRUE(s->trySend(Probe{q, id, target, local, ttl})); },
                     {}};
  }
  Probe next() {
    auto p = sent->recvUntil(realSoon());
    EXPECT_TRUE(p) << "no probe sent";
    // After a timeout the test goes on with an empty Probe; its null queue then stops answer() at
    // its first assertion.
    return p.value_or(Probe{});
  }
};

// The streamed body, line by line.
class Lines final : public net::BodyWriter {
 public:
  Error write(std::string_view data) override {
    EXPECT_FALSE(ended_);
    // An empty write carries no line, so it must not show up in waiting() or next().
    if (!data.empty()) {
      // Copies the bytes, because the view need not outlive this call while the test reads the
      // line later on another thread.
      EXPECT_TRUE(lines_.trySend(std::string(data)));
    }
    return {};
  }
  Error end() override {
    ended_ = true;
    return {};
  }
  // Blocks until a line is there, so a test needs no sleep between its answer and the line;
  // nullopt means none came in time.
  std::optional<std::string> next() { return lines_.recvUntil(realSoon()); }
  size_t waiting() const { return lines_.size(); }

 private:
  Channel<std::string> lines_{64};
  bool ended_ = false;
};

// One slot of a line: "null", or the reply's ID, Type, IP and RTT.
struct Slot {
  bool empty = true;
  uint32_t ID = 0;
  std::string Type, IP;
  int64_t RTT = 0;
};

// Turns one streamed line back into slots, by position. Text that does not parse gives an empty
// vector and a recorded failure, while a JSON null keeps the Slot defaults with empty set to true.
std::vector<Slot> slotsOf(const std::string& line) {
  EXPECT_TRUE(line.ends_with("\n")) << line;
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  std::vector<Slot> out;
  if (!v) return out;
  for (const auto& item : v->items) {
    Slot s;
    if (!item.isNull()) {
      s.empty = false;
      s.ID = static_cast<uint32_t>(std::stoul(item.find("ID")->text));
      s.Type = item.find("Type")->text;
      s.IP = item.find("IP")->text;
      // RTT is in nanoseconds, hence 64 bits: a reply of 3 ms reads 3000000.
      s.RTT = std::stoll(item.find("RTT")->text);
    }
    out.push_back(s);
  }
  return out;
}

size_t filled(const std::vector<Slot>& slots) {
  size_t n = 0;
  for (const auto& s : slots) n += s.empty ? 0 : 1;
  return n;
}

// The line of a collection without replies. The comma goes before each entry but the first, so
// three hops would give "[null,null,null]" and a newline.
const std::string kNullLine = [] {
  std::string s = "[";
  for (size_t i = 0; i < kMtrHops; i++) s += i ? ",null" : "null";
  return s + "]\n";
}();

class MtrHandler : public ::testing::Test {
 protected:
  // Ties the handler to the fake driver, the manual clock and a fixed starting number, which makes
  // identifiers and deadlines exact. The driver closure holds this fixture, so the body must be
  // joined before the fixture goes.
  MtrEnv env() {
    MtrEnv e;
    e.driver = [this]() -> Result<ProbeSend> { return driver_.send(); };
    e.clock = clock_;
    e.startingNumber = [] { return kStart; };
    return e;
  }
  // Starts a request; its body runs on a task of the test.
  void start(const std::string& address, bool ping) {
    net::Request req;
    req.url = "/mtr";
    req.headers.set("mtr-address", address);
    if (ping) req.headers.set("justping", "yes");
    req.context = Context::withCancel(Context::background());
    // Kept before the handler runs, so that TearDown can cancel the request whatever fails
    // afterwards.
    ctx_ = req.context;
    resp_ = s2cMtrRequestHandler(req, env());
    ASSERT_EQ(resp_.status, 200) << resp_.body;
    ASSERT_TRUE(resp_.stream);
    EXPECT_EQ(resp_.headers.get("Connection"), "close");
    // The stream call returns only when the collection is over, and that depends on the test
    // moving the clock, so it needs a thread of its own.
    body_ = std::thread([this] {
      resp_.stream(lines_);
      (void)lines_.end();
      // Fires after the stream has returned, so ends() also proves that the body writes nothing
      // more.
      ended_.fire();
    });
  }
  void TearDown() override {
    // start() may have stopped at an assertion before making the thread.
    if (body_.joinable()) {
      // A failed test must not leave the body waiting on the manual clock.
      if (ctx_) ctx_->cancel();
      body_.join();
    }
  }
  bool ends() { return ended_.waitUntil(realSoon()); }
  // Deadlines are absolute, so tests name them as offsets from the clock's first reading.
  TimePoint at(Duration d) const { return t0_ + d; }
  // Replies under the probe's own identifier, which decides the slot. An empty `from` gives a
  // reply without an address. The assertions leave only this function, not the test that called
  // it.
  static void answer(const Probe& p, const std::string& type, const std::string& from, Duration rtt) {
    ASSERT_TRUE(p.queue);
    ASSERT_TRUE(p.queue->send(Reply{p.id, type, from.empty() ? std::nullopt : std::optional(ip(from)), rtt}));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Initialised from clock_, so it has to stay declared after it.
  const TimePoint t0_ = clock_->now();
  FakeDriver driver_;
  Lines lines_;
  net::Response resp_;
  ContextPtr ctx_;
  Event ended_;
  std::thread body_;
};

TEST_F(MtrHandler, PingLinesAsRepliesArriveThenTheLastTwoSecondsLater) {
  start("192.0.2.9", true);
  std::string last;
  for (uint32_t i = 1; i <= 4; i++) {
    SCOPED_TRACE(i);
    Probe p = driver_.next();
    EXPECT_EQ(p.id, kStart + i);
    // Pings all go out with the same TTL of 64; only the identifier moves on to the next slot.
    EXPECT_EQ(p.ttl, 64);
    EXPECT_EQ(p.target, ip("192.0.2.9"));
    EXPECT_FALSE(p.local);
    answer(p, "reply", "192.0.2.9", std::chrono::microseconds(100 * i));
    auto line = lines_.next();
    ASSERT_TRUE(line);
    auto slots = slotsOf(*line);
    ASSERT_EQ(slots.size(), kMtrHops);
    EXPECT_EQ(filled(slots), i);
    EXPECT_EQ(slots[i - 1].ID, kStart + i);
    EXPECT_EQ(slots[i - 1].Type, "reply");
    EXPECT_EQ(slots[i - 1].IP, "192.0.2.9");
    // Microseconds in, nanoseconds out: the second reply has 200 us and must read 200000.
    EXPECT_EQ(slots[i - 1].RTT, 100000 * static_cast<int64_t>(i));
    last = *line;
    // The target answered: the collection now ends 2 s after this reply.
    Duration replyAt = (i - 1) * kMtrPingPause;
    // Two sleepers are awaited before the clock moves: the collection's end and the next probe.
    // Were the clock advanced earlier, a thread could work out its deadline from the later time.
    // For i = 4 the reply is at 750 ms and the end at 2750 ms.
    ASSERT_TRUE(clock_->waitForSleeperUntil(at(replyAt + 2s)));
    // The next probe 250 ms after this one.
    ASSERT_TRUE(clock_->waitForSleeperUntil(at(i * kMtrPingPause)));
    clock_->advance(kMtrPingPause);
  }
  // Now 1 s; the fourth reply came at 750 ms.
  clock_->advance(2750ms - 1000ms - 1ms);
  // The clock stands at 2749 ms, and the sleeper for 2750 ms must still be there with no line
  // written.
  ASSERT_TRUE(clock_->waitForSleeperUntil(at(2750ms)));
  EXPECT_EQ(lines_.waiting(), 0u);
  clock_->advance(1ms);
  auto final = lines_.next();
  ASSERT_TRUE(final);
  // Nothing new arrived, so the closing line repeats the fourth one.
  EXPECT_EQ(*final, last);
  ASSERT_TRUE(ends());
  EXPECT_EQ(lines_.waiting(), 0u);
  // All four probes were taken by the loop; anything left here would be a fifth.
  EXPECT_EQ(driver_.sent->size(), 0u);
}

TEST_F(MtrHandler, TracerouteStopsProbingOnceTheTargetAnswered) {
  start("192.0.2.9", false);
  for (uint32_t ttl = 1; ttl <= 5; ttl++) {
    SCOPED_TRACE(ttl);
    Probe p = driver_.next();
    EXPECT_EQ(p.id, kStart + ttl);
    // Identifier and TTL rise together, so the slot index is the TTL minus one.
    EXPECT_EQ(p.ttl, ttl);
    bool target = ttl == 5;
    answer(p, target ? "reply" : "ttl-expired", target ? "192.0.2.9" : "198.51.100." + std::to_string(ttl), 1ms);
    auto line = lines_.next();
    ASSERT_TRUE(line);
    auto slots = slotsOf(*line);
    EXPECT_EQ(filled(slots), ttl);
    EXPECT_EQ(slots[ttl - 1].Type, target ? "reply" : "ttl-expired");
    if (!target) {
      // Routers on the way leave the 10 s timer alone.
      ASSERT_TRUE(clock_->waitForSleeperUntil(at(kMtrCollectLimit)));
      // The prober's next turn; waiting for it as well keeps the clock from running past a probe
      // not yet scheduled.
      ASSERT_TRUE(clock_->waitForSleeperUntil(at(ttl * kMtrTracePause)));
      clock_->advance(kMtrTracePause);
    }
  }
  // The target answered at 400 ms: the end is at 2.4 s, and the probing
  // stops at its next turn.
  ASSERT_TRUE(clock_->waitForSleeperUntil(at(2400ms)));
  // Moves to 500 ms in a separate step, which gives the prober the turn at which it must notice
  // the answer and send nothing.
  clock_->advance(kMtrTracePause);
  clock_->advance(2400ms - 500ms - 1ms);
  // At 2399 ms the end is still pending; the next millisecond brings the last line.
  ASSERT_TRUE(clock_->waitForSleeperUntil(at(2400ms)));
  EXPECT_EQ(lines_.waiting(), 0u);
  clock_->advance(1ms);
  auto final = lines_.next();
  ASSERT_TRUE(final);
  EXPECT_EQ(filled(slotsOf(*final)), 5u);
  ASSERT_TRUE(ends());
  EXPECT_EQ(driver_.sent->size(), 0u) << "probes with TTL 6 to 31 were sent";
}

TEST_F(MtrHandler, ARepeatedReplyReplacesItsSlotAndOutOfRangeOnesAreIgnored) {
  start("192.0.2.9", true);
  Probe p = driver_.next();
  answer(p, "reply", "192.0.2.9", 1ms);
  auto first = lines_.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(slotsOf(*first)[0].RTT, 1000000);

  // Identifiers of slots -1 and 33: no line.
  for (uint32_t id : {kStart, kStart + 34}) {
    // The copy shares the queue of p, so these replies reach the same collection and only their
    // identifiers are off.
    Probe other = p;
    other.id = id;
    answer(other, "reply", "192.0.2.9", 5ms);
  }
  answer(p, "reply", "192.0.2.9", 3ms);
  // The queue keeps its order, so a line caused by one of the ignored replies would be read here
  // in place of the one for 3 ms.
  auto second = lines_.next();
  ASSERT_TRUE(second);
  auto slots = slotsOf(*second);
  EXPECT_EQ(filled(slots), 1u);
  EXPECT_EQ(slots[0].RTT, 3000000);
  EXPECT_EQ(slots[0].ID, kStart + 1);

  // A closed queue ends the collection at once; the clock is never moved in this test.
  p.queue->close();
  auto final = lines_.next();
  ASSERT_TRUE(final);
  EXPECT_EQ(*final, *second);
  ASSERT_TRUE(ends());
}

TEST_F(MtrHandler, NothingAnswersOneLineOfNullsAfterTenSeconds) {
  start("192.0.2.9", false);
  for (uint32_t ttl = 1; ttl <= kMtrMaxTTL; ttl++) {
    Probe p = driver_.next();
    ASSERT_EQ(p.ttl, ttl);
    // Each pause must have begun before the clock moves, or the probes would drift away from their
    // expected times.
    ASSERT_TRUE(clock_->waitForSleeperUntil(at(ttl * kMtrTracePause)));
    clock_->advance(kMtrTracePause);
  }
  ASSERT_TRUE(clock_->waitForSleeperUntil(at(kMtrCollectLimit)));
  EXPECT_EQ(lines_.waiting(), 0u);
  // The loop has used up kMtrMaxTTL pauses, so the remainder lands exactly on the 10 s limit.
  clock_->advance(kMtrCollectLimit - kMtrMaxTTL * kMtrTracePause);
  auto line = lines_.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, kNullLine);
  ASSERT_TRUE(ends());
  EXPECT_EQ(lines_.waiting(), 0u);
  EXPECT_EQ(driver_.sent->size(), 0u);
}

// Whether a reply counts as the target's own answer: an IPv4 address and
// its IPv4-mapped IPv6 form are the same address.
TEST_F(MtrHandler, TheTargetsAnswerInEitherSpelling) {
  struct Case {
    std::string target, type, from;
    bool destination;
  } cases[] = {
      {"192.0.2.9", "reply", "::ffff:192.0.2.9", true},
      {"::ffff:192.0.2.9", "reply", "192.0.2.9", true},
      {"2001:db8::9", "reply", "2001:db8::9", true},
      {"192.0.2.9", "reply", "192.0.2.10", false},
      {"192.0.2.9", "ttl-expired", "192.0.2.9", false},
      {"192.0.2.9", "reply", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.type + " from " + c.from);
    // Each case has its own driver and output but shares the clock, which is sound because the
    // previous body is joined before the next one sleeps.
    MtrEnv e = env();
    FakeDriver drv;
    e.driver = [&drv]() -> Result<ProbeSend> { return drv.send(); };
    net::Request req;
    req.headers.set("mtr-address", c.target);
    req.headers.set("justping", "1");
    auto resp = s2cMtrRequestHandler(req, e);
    ASSERT_TRUE(resp.stream);
    Lines lines;
    std::thread body([&] { resp.stream(lines); });
    Probe p = drv.next();
    answer(p, c.type, c.from, 1ms);
    EXPECT_TRUE(lines.next());
    TimePoint now = clock_->now();
    // The clock stands still in this test, so the deadline alone tells the outcome: 2 s from now
    // if the reply counted as the target's, else the 10 s limit.
    EXPECT_TRUE(clock_->waitForSleeperUntil(c.destination ? now + kMtrAfterDestination : t0_ + kMtrCollectLimit));
    // Ends the body without moving the clock, so the following cases start from the same time.
    p.queue->close();
    EXPECT_TRUE(lines.next());
    body.join();
  }
}

TEST_F(MtrHandler, ErrorsAnswerAtOnce) {
  struct Case {
    std::string name;
    bool driverFails;
    std::optional<std::string> address;
    std::string body;
  } cases[] = {
      {"driver cannot start", true, "192.0.2.9", "cannot start MTR exec: no such file\n"},
      {"driver first, then the address", true, "nonsense", "cannot start MTR exec: no such file\n"},
      {"no address", false, std::nullopt, "Invalid IP address\n"},
      {"a name", false, "example.com", "Invalid IP address\n"},
      {"out of range", false, "192.0.2.300", "Invalid IP address\n"},
      {"with a port", false, "192.0.2.9:80", "Invalid IP address\n"},
  };
  static const ErrorKind errExec("exec");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MtrEnv e = env();
    // The error's text goes into the body after "cannot start MTR ". The second case has a bad
    // address too and still expects this error, which fixes the order of the two checks.
    if (c.driverFails) e.driver = []() -> Result<ProbeSend> { return fail(Error::withDetail(errExec, "no such file")); };
    net::Request req;
    if (c.address) req.headers.set("mtr-address", *c.address);
    auto resp = s2cMtrRequestHandler(req, e);
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(resp.headers.get("Connection"), "close");
    // An error is a complete answer in `body`; there is no stream to run.
    EXPECT_FALSE(resp.stream);
  }
  EXPECT_EQ(driver_.sent->size(), 0u);
}

// The real driver: a probe program that cannot be started is the request's
// error; one that dies closes the queue, which ends the request.
TEST_F(MtrHandler, RealDriverWhoseProgramIsMissingOrDies) {
  MtrEnv e = env();
  e.driver = []() -> Result<ProbeSend> {
    auto s = NewPacketSender(ProbeProgram{"/nonexistent/mtr-packet", {}});
    if (!s) return fail(s.error());
    return probeSendOf(*s);
  };
  net::Request req;
  req.headers.set("mtr-address", "192.0.2.9");
  auto resp = s2cMtrRequestHandler(req, e);
  EXPECT_EQ(resp.status, 500);
  EXPECT_TRUE(resp.body.starts_with("cannot start MTR ")) << resp.body;
  EXPECT_TRUE(resp.body.ends_with("\n"));
  // Longer than the bare prefix and newline, so some cause must stand between them; its wording is
  // left open.
  EXPECT_GT(resp.body.size(), std::string("cannot start MTR \n").size());

  // Reads the first request, then ends.
  auto sender = NewPacketSender(ProbeProgram{"/bin/sh", {"-c", "read line"}});
  ASSERT_TRUE(sender) << sender.error().message();
  // The closure holds its own reference to the sender, and every request made with this env uses
  // that one program.
  e.driver = [s = *sender]() -> Result<ProbeSend> { return probeSendOf(s); };
  req.headers.set("justping", "1");
  resp = s2cMtrRequestHandler(req, e);
  ASSERT_TRUE(resp.stream);
  Lines lines;
  Event done;
  std::thread body([&] {
    resp.stream(lines);
    done.fire();
  });
  // No time passes on the clock: the closed queue alone ends it.
  EXPECT_TRUE(done.waitUntil(realSoon()));
  body.join();
  auto line = lines.next();
  ASSERT_TRUE(line);
  // The program ended without answering, so the closing line has no filled slot.
  EXPECT_EQ(*line, kNullLine);
  EXPECT_EQ(lines.waiting(), 0u);
  EXPECT_TRUE((*sender)->dead());
}

// Requests to the one shared driver leave nothing registered behind: once
// a request's body has run, nothing holds its reply queue any more.
TEST_F(MtrHandler, AFinishedRequestLeavesNoRegistrationWithTheDriver) {
  // Reads the probe requests and never answers.
  auto sender = NewPacketSender(ProbeProgram{"/bin/sh", {"-c", "cat >/dev/null"}});
  ASSERT_TRUE(sender) << sender.error().message();
  // Weak pointers, since a recorded shared one would itself keep the queue alive and spoil the
  // check below.
  auto probed = std::make_shared<Channel<std::weak_ptr<Channel<Reply>>>>(64);
  MtrEnv e = env();
  e.driver = [s = *sender, probed]() -> Result<ProbeSend> {
    // Wraps the real sender: each probe is noted and then passed on, and the real forget callback
    // is handed over unchanged so that its effect can be seen.
    ProbeSend real = probeSendOf(s);
    return ProbeSend{[real, probed](const ReplyQueue& q, uint32_t id, const IPAddr& target,
                                    const std::optional<IPAddr>& local, uint8_t ttl) {
                       EXPECT_TRUE(probed->trySend(q));
                       real.probe(q, id, target, local, ttl);
                     },
                     real.forget};
  };
  for (bool ping : {true, false}) {
    SCOPED_TRACE(ping ? "ping" : "traceroute");
    net::Request req;
    req.headers.set("mtr-address", "192.0.2.9");
    if (ping) req.headers.set("justping", "1");
    req.context = Context::withCancel(Context::background());
    auto resp = s2cMtrRequestHandler(req, e);
    ASSERT_TRUE(resp.stream);
    Lines lines;
    std::thread body([&] { resp.stream(lines); });
    auto queue = probed->recvUntil(realSoon());
    ASSERT_TRUE(queue) << "no probe sent";
    // While the body runs the queue must be alive, otherwise the later check would prove nothing.
    EXPECT_FALSE(queue->expired());
    // The program never answers and the clock stands still, so cancelling is what ends the body.
    req.context->cancel();
    body.join();
    EXPECT_TRUE(lines.next());
    // Drops the stream closure, which may hold the queue too; after this only the driver could.
    resp = net::Response{};
    EXPECT_TRUE(queue->expired()) << "the driver still holds the request's reply queue";
  }
  // The program still runs, so the queue was released by the request's end and not by the driver
  // shutting down.
  EXPECT_FALSE((*sender)->dead());
}

// The request's end (the server closing its connection) ends the
// collection.
TEST_F(MtrHandler, TheRequestsEndEndsTheCollection) {
  start("192.0.2.9", false);
  Probe p = driver_.next();
  answer(p, "ttl-expired", "198.51.100.1", 1ms);
  ASSERT_TRUE(lines_.next());
  ctx_->cancel();
  auto final = lines_.next();
  ASSERT_TRUE(final);
  // Cancelling still produces the closing line, with the reply collected so far.
  EXPECT_EQ(filled(slotsOf(*final)), 1u);
  ASSERT_TRUE(ends());
}

// Three kinds of slot: a reply with an address, one without, whose IP is an empty string, and no
// reply at all, which is null. 5120 us is written as 5120000.
TEST(MtrHops, JSONOfTheSlots) {
  std::vector<std::optional<Reply>> hops(kMtrHops);
  hops[0] = Reply{5, "reply", IPAddr::parse("192.0.2.9"), 5120us};
  hops[1] = Reply{6, "no-reply", std::nullopt, Duration(0)};
  hops[2] = Reply{7, "reply", IPAddr::parse("2001:db8::1"), 1ns};
  std::string want = R"([{"ID":5,"Type":"reply","IP":"192.0.2.9","RTT":5120000},)"
                     R"({"ID":6,"Type":"no-reply","IP":"","RTT":0},)"
                     R"({"ID":7,"Type":"reply","IP":"2001:db8::1","RTT":1})";
  for (size_t i = 3; i < kMtrHops; i++) want += ",null";
  want += "]\n";
  EXPECT_EQ(hopsLine(hops), want);
}

}  // namespace
}  // namespace qv::diag
