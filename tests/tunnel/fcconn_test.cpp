#include "tunnel/fcconn.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "fakes.hpp"

namespace qv::tunnel {
namespace {

using namespace testing;
using std::chrono::seconds;

// A manual clock whose wall clock starts on a whole second, a log capture,
// and helpers to make an FCConn over pipe dialers.
class FCConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<ManualClock>();
    clock->setWall(WallTime(seconds(1'700'000'000)));
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    fc.reset();
    setLogSink(nullptr);
  }

  std::shared_ptr<FCConn> make(std::vector<DialerPtr> ds, std::function<uint64_t(uint64_t)> rnd = nullptr) {
    FCConnOptions o;
    o.clock = clock;
    o.randIntn = rnd ? std::move(rnd) : [](uint64_t) { return uint64_t{0}; };
    o.extremeDebugging = false;
    o.onRedialPause = [this](const Dialer&, Duration d) { pauses.send(d); };
    fc = FCConn::NewFrameConcatConn(std::move(ds), o);
    return fc;
  }

  bool logged(std::string_view needle) {
    std::lock_guard lk(logMu);
    for (auto& l : logs)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  uint64_t wallSecs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<seconds>(clock->wallNow().time_since_epoch()).count());
  }

  // The flow whose connection text names `relay`.
  std::optional<FCConn::FlowInfo> flowOf(std::string_view relay) {
    for (auto& f : fc->flows())
      if (f.connText.find(std::string("R:") + std::string(relay)) != std::string::npos) return f;
    return std::nullopt;
  }

  // Advances one ping period and waits until every relay saw its ping.
  void tick(std::initializer_list<FakeRelay*> relays) {
    std::vector<int> before;
    for (auto* r : relays) before.push_back(r->pings());
    // Every writer task waits for its next tick before time moves.
    ASSERT_TRUE(clock->waitForSleepers(relays.size()));
    clock->advance(seconds(5));
    size_t i = 0;
    for (auto* r : relays) {
      int want = before[i++] + 1;
      ASSERT_TRUE(eventually([&] { return r->pings() >= want || r->ended(); }));
    }
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FCConn> fc;
  Channel<Duration> pauses{64};
  std::mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(FCConnTest, MessagesTravelBothWaysOneFramePerMessage) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  ASSERT_TRUE(relay);

  std::string msg(1228, 'm');
  ASSERT_EQ(fc->write(bytesOf(msg)).value_or(0), msg.size());
  EXPECT_EQ(relay->nextData(), msg);

  relay->send("an SCTP packet, twelve bytes or more");
  uint8_t buf[8192];
  auto n = fc->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(textOf({buf, *n}), "an SCTP packet, twelve bytes or more");
  EXPECT_EQ(fc->localAddr().network, "fcc");
  EXPECT_EQ(fc->remoteAddr().str(), "fcc");
  EXPECT_FALSE(fc->setDeadline(clock->now()));
}

TEST_F(FCConnTest, BatchOfMessagesArrivesAsFramesInOrder) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  ASSERT_TRUE(relay);

  // More than the writer's queue holds at once: the batch goes in as room
  // frees up, nothing lost or reordered.
  std::vector<std::string> msgs;
  for (int i = 0; i < 200; ++i) msgs.push_back(std::string(1228, static_cast<char>('a' + i % 26)) + std::to_string(i));
  std::vector<std::span<const uint8_t>> batch;
  for (auto& m : msgs) batch.push_back(bytesOf(m));
  std::thread reader([&] {
    for (auto& m : msgs) EXPECT_EQ(relay->nextData(), m);
  });
  EXPECT_FALSE(fc->writeMessages(batch));
  reader.join();

  // A message no frame can carry is dropped alone, as with single writes.
  std::vector<uint8_t> oversized(65536, 1);
  const std::span<const uint8_t> mixed[] = {bytesOf("before"), oversized, bytesOf("after")};
  EXPECT_FALSE(fc->writeMessages(mixed));
  EXPECT_EQ(relay->nextData(), "before");
  EXPECT_EQ(relay->nextData(), "after");
  EXPECT_TRUE(logged("attempted to send frame that was bigger than 2^16, frame dropped"));

  fc->close();
  const std::span<const uint8_t> late[] = {bytesOf("x"), bytesOf("y")};
  Error e = fc->writeMessages(late);
  EXPECT_TRUE(e.is(ErrClosed)) << e.message();
}

// What a caller that must not wait uses: the batch goes in whole when the
// chosen backend connection's queue has room for it now, else none of it,
// with no failure counted either way.
TEST_F(FCConnTest, TryWriteTakesABatchWholeOrNotAtAll) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  ASSERT_TRUE(relay);
  const std::span<const uint8_t> three[] = {bytesOf("one"), bytesOf("two"), bytesOf("three")};
  auto r = fc->tryWriteMessages(three);
  EXPECT_FALSE(r.wouldWait);
  EXPECT_FALSE(r.err);
  for (const char* want : {"one", "two", "three"}) EXPECT_EQ(relay->nextData(), want);

  // More than the queue ever holds: refused whole, nothing sent.
  std::vector<std::string> msgs(FCConn::kWriteQueueBytes / 1228 + 1, std::string(1228, 'b'));
  std::vector<std::span<const uint8_t>> big;
  for (auto& m : msgs) big.push_back(bytesOf(m));
  r = fc->tryWriteMessages(big);
  EXPECT_TRUE(r.wouldWait);
  ASSERT_TRUE(fc->write(bytesOf("marker")));
  EXPECT_EQ(relay->nextData(), "marker");
  EXPECT_EQ(fc->sendFailureCount(), 0u);

  fc->close();
  r = fc->tryWriteMessages(three);
  EXPECT_FALSE(r.wouldWait);
  EXPECT_TRUE(r.err.is(ErrClosed)) << r.err.message();
}

TEST_F(FCConnTest, PingIsAnsweredOnceAndNotDelivered) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  relay->send("PING");
  relay->send("first data frame after the ping");
  uint8_t buf[8192];
  auto n = fc->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(textOf({buf, *n}), "first data frame after the ping");
  EXPECT_TRUE(eventually([&] { return relay->pongs() == 1; }));
  // A later round trip shows no second answer went out.
  relay->send("second data frame, still one pong");
  ASSERT_TRUE(fc->read(buf));
  ASSERT_EQ(fc->write(bytesOf("a marker sent after the pong")).value_or(0), 28u);
  EXPECT_EQ(relay->nextData(), "a marker sent after the pong");
  EXPECT_EQ(relay->pongs(), 1);
  EXPECT_TRUE(fc->seenPingFromPeer());
}

TEST_F(FCConnTest, ShortReadLosesOnlyThatFrame) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  relay->send(std::string(100, 'L'));
  relay->send("the frame after the long one");
  uint8_t small[50];
  auto r = fc->read(small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrShortRead));
  EXPECT_EQ(r.error().message(), "short read due to small buffer");
  auto n = fc->read(small);
  ASSERT_TRUE(n);
  EXPECT_EQ(textOf({small, *n}), "the frame after the long one");
}

// The association's read loop takes every waiting frame at once; the rules
// of read hold per frame.
TEST_F(FCConnTest, ReadMessagesHandsOverWaitingFramesInOrder) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  for (auto m : {"one", "two", "three"}) relay->send(m);
  relay->send(std::string(100, 'L'));
  relay->send("after the long one");
  uint8_t buf[8192];
  std::vector<size_t> sizes;
  std::vector<std::string> got;
  Error shortRead;
  while (got.size() < 4) {
    Error e = fc->readMessages(buf, 50, sizes);
    if (e) {
      ASSERT_TRUE(e.is(ErrShortRead)) << e.message();
      shortRead = e;
      continue;
    }
    ASSERT_FALSE(sizes.empty());
    size_t at = 0;
    for (size_t n : sizes) {
      got.push_back(textOf({buf + at, n}));
      at += n;
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "after the long one"}));
  EXPECT_TRUE(shortRead.is(ErrShortRead));
  fc->close();
  EXPECT_TRUE(fc->readMessages(buf, 50, sizes).is(ErrClosed));
}

// A bounded wait for frames: nothing by the deadline is a timeout, and the
// connection goes on; a frame waiting is taken whatever the deadline.
TEST_F(FCConnTest, ReadMessagesUntilGivesUpAtItsDeadline) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  uint8_t buf[8192];
  std::vector<size_t> sizes;
  EXPECT_TRUE(fc->readMessagesUntil(buf, sizeof buf, sizes, clock->now()).is(qv::ErrTimeout));
  EXPECT_TRUE(sizes.empty());
  // A reader waiting until a second from now ends when that second passes.
  const TimePoint due = clock->now() + seconds(1);
  auto waited = std::async(std::launch::async, [&] {
    std::vector<size_t> got;
    return fc->readMessagesUntil(buf, sizeof buf, got, due);
  });
  ASSERT_TRUE(clock->waitForSleeperUntil(due));
  clock->advance(seconds(1));
  EXPECT_TRUE(waited.get().is(qv::ErrTimeout));
  // A frame that comes within the wait is taken.
  relay->send("late");
  ASSERT_FALSE(fc->readMessagesUntil(buf, sizeof buf, sizes, clock->now() + seconds(1)));
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(textOf({buf, sizes[0]}), "late");
  relay->send("waiting");
  ASSERT_TRUE(eventually([&] { return !fc->readMessagesUntil(buf, sizeof buf, sizes, clock->now()); }));
  EXPECT_EQ(textOf({buf, sizes[0]}), "waiting");
  fc->close();
  EXPECT_TRUE(fc->readMessagesUntil(buf, sizeof buf, sizes, clock->now()).is(ErrClosed));
}

TEST_F(FCConnTest, EmptyFramesAreSkippedAndLargestFrameArrivesWhole) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  relay->send("");
  relay->send(std::string(65535, 'x'));
  std::vector<uint8_t> buf(70000);
  auto n = fc->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 65535u);
  // A message too long for a frame is dropped by the writer, not sent.
  ASSERT_TRUE(fc->write(std::vector<uint8_t>(65536, 1)));
  ASSERT_TRUE(fc->write(bytesOf("after the oversized one")));
  EXPECT_EQ(relay->nextData(), "after the oversized one");
  EXPECT_TRUE(logged("attempted to send frame that was bigger than 2^16, frame dropped"));
}

TEST_F(FCConnTest, ReadWaitingAtCloseEndsWithClosedError) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  std::optional<Result<size_t>> got;
  std::thread reader([&] {
    uint8_t buf[100];
    got = fc->read(buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fc->close());
  reader.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().is(ErrClosed));
  EXPECT_TRUE(eventually([&] { return relay->ended(); }));
  auto w = fc->write(bytesOf("after close"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "io: read/write on closed pipe");
  EXPECT_FALSE(fc->close());  // always reports success
}

TEST_F(FCConnTest, FourthFailedSendClosesTheConnection) {
  // With no backend connection every send is dropped and counted; the
  // connection gives up on the fourth.
  ASSERT_TRUE(make({}));
  for (int i = 0; i < 3; ++i) {
    auto w = fc->write(bytesOf("dropped message"));
    ASSERT_TRUE(w) << i;
    EXPECT_EQ(*w, 15u);
  }
  EXPECT_FALSE(fc->isClosed());
  auto w4 = fc->write(bytesOf("fourth"));
  ASSERT_FALSE(w4);
  EXPECT_TRUE(w4.error().is(ErrTimeout));
  EXPECT_EQ(w4.error().message(), "unable to find a connection to send that out of");
  EXPECT_TRUE(fc->isClosed());
  auto w5 = fc->write(bytesOf("fifth"));
  ASSERT_FALSE(w5);
  EXPECT_TRUE(w5.error().is(ErrClosed));
  EXPECT_TRUE(logged("FCC: Attempted to send a frame with no bonded connections established"));
}

TEST_F(FCConnTest, SendThatFindsNoRoomFor45SecondsFails) {
  // The relay never reads: the writer blocks in its write, the connection's
  // send queue fills, and the next Write waits out its 45-second timer.
  auto d = std::make_shared<PipeDialer>("stuck", 64);
  ASSERT_TRUE(make({d}));
  auto relayEnd = d->accepted.recvUntil(std::chrono::steady_clock::now() + seconds(5));
  ASSERT_TRUE(relayEnd);
  std::string msg(200, 's');
  ASSERT_TRUE(fc->write(bytesOf(msg)));  // taken by the writer, stuck in the pipe
  // One byte out of the pipe proves the writer is inside its write (of more
  // than the pipe holds), where it stays.
  uint8_t first[1];
  (*relayEnd)->setReadDeadline(std::chrono::steady_clock::now() + seconds(5));
  ASSERT_EQ((*relayEnd)->read(first).value_or(0), 1u);
  // Later messages wait in the queue until it is full; then one Write waits.
  std::atomic<int> queued{0};
  std::optional<Result<size_t>> got;
  std::thread w([&] {
    for (int i = 0; i < 100000; ++i) {
      auto r = fc->write(bytesOf(msg));
      if (!r) {
        got = r;
        return;
      }
      queued++;
    }
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_GE(queued.load(), 1);
  EXPECT_LE(queued.load() * (msg.size() + 2), FCConn::kWriteQueueBytes);
  clock->advance(seconds(44));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.has_value());
  clock->advance(seconds(1));
  w.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().is(ErrTimeout));
  EXPECT_EQ(fc->sendFailureCount(), 1u);
  EXPECT_FALSE(fc->isClosed());
  (*relayEnd)->close();
}

TEST_F(FCConnTest, NoConnectionWithinTenSecondsGivesNone) {
  auto d = std::make_shared<PipeDialer>("down");
  d->setFailing(true);
  std::shared_ptr<FCConn> got;
  std::atomic<bool> done{false};
  std::thread t([&] {
    got = make({d}, [](uint64_t) { return uint64_t{1}; });
    done = true;
  });
  // Checks happen every 100 ms; up to the tenth second it keeps waiting.
  for (int i = 0; i < 100; ++i) {
    clock->waitForSleepers(1);
    clock->advance(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(done.load());
  // The first check after the tenth second gives up (give the task real
  // time to catch up with the clock).
  for (int i = 0; i < 2000 && !done; ++i) {
    clock->advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_GE(d->dials(), 1);
}

TEST_F(FCConnTest, SenderIsTheNewestFreshPong) {
  auto a = std::make_shared<PipeDialer>("relayA");
  auto b = std::make_shared<PipeDialer>("relayB");
  ASSERT_TRUE(make({a, b}));
  auto ra = a->nextRelay(), rb = b->nextRelay();
  ASSERT_TRUE(eventually([&] { return fc->flows().size() == 2; }));
  uint64_t t0 = wallSecs();

  rb->send("PONG");  // B answers at t0
  ASSERT_TRUE(eventually([&] { return flowOf("relayB")->lastPong == t0; }));
  tick({ra.get(), rb.get()});
  clock->advance(seconds(1));
  ra->send("PONG");  // A answers at t0+6
  ASSERT_TRUE(eventually([&] { return flowOf("relayA")->lastPong == t0 + 6; }));
  clock->advance(seconds(3));  // t0+9: A 3 s ago, B 9 s ago

  ASSERT_TRUE(fc->write(bytesOf("goes to the fresher relay")));
  EXPECT_EQ(ra->nextData(), "goes to the fresher relay");
  EXPECT_EQ(rb->dataQueued(), 0u);

  // A goes quiet for more than 7 seconds while B keeps answering.
  rb->send("PONG");
  ASSERT_TRUE(eventually([&] { return flowOf("relayB")->lastPong == t0 + 9; }));
  tick({ra.get(), rb.get()});  // t0+14, past the ping round at t0+10
  rb->send("PONG");
  ASSERT_TRUE(eventually([&] { return flowOf("relayB")->lastPong == t0 + 14; }));
  ASSERT_TRUE(fc->write(bytesOf("moved to the other relay")));
  EXPECT_EQ(rb->nextData(), "moved to the other relay");
  EXPECT_EQ(ra->dataQueued(), 0u);
  // Neither peer pings, so nobody was timed out by the pong rule.
  EXPECT_EQ(fc->establishedConnections(), 2);
}

TEST_F(FCConnTest, PongFromTheFutureIsNotFresh) {
  auto a = std::make_shared<PipeDialer>("relayA");
  auto b = std::make_shared<PipeDialer>("relayB");
  ASSERT_TRUE(make({a, b}));
  auto ra = a->nextRelay(), rb = b->nextRelay();
  ASSERT_TRUE(eventually([&] { return fc->flows().size() == 2; }));
  WallTime base = clock->wallNow();
  clock->setWall(base + seconds(100));
  ra->send("PONG");
  ASSERT_TRUE(eventually([&] { return flowOf("relayA")->lastPong != 0; }));
  clock->setWall(base);  // the wall clock steps back
  rb->send("PONG");
  ASSERT_TRUE(eventually([&] { return flowOf("relayB")->lastPong != 0; }));
  // A sorts first (newest) but lies in the future; B is the fresh one.
  ASSERT_TRUE(fc->write(bytesOf("to the relay that is really fresh")));
  EXPECT_EQ(rb->nextData(), "to the relay that is really fresh");
}

TEST_F(FCConnTest, WithoutPongsTheFirstSortedFlowSends) {
  auto a = std::make_shared<PipeDialer>("relayA");
  auto b = std::make_shared<PipeDialer>("relayB");
  auto c = std::make_shared<PipeDialer>("relayC");
  ASSERT_TRUE(make({a, b, c}));
  std::map<std::string, std::shared_ptr<FakeRelay>> relays{
      {"relayA", a->nextRelay()}, {"relayB", b->nextRelay()}, {"relayC", c->nextRelay()}};
  ASSERT_TRUE(eventually([&] { return fc->flows().size() == 3; }));
  auto flows = fc->flows();  // in key order: the order the sort keeps for equal pongs
  std::string first = flows.front().connText.substr(flows.front().connText.find("R:") + 2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fc->write(bytesOf("message " + std::to_string(i))));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(relays[first]->nextData(), "message " + std::to_string(i));
  for (auto& [name, r] : relays) {
    if (name != first) {
      EXPECT_EQ(r->dataQueued(), 0u) << name;
    }
  }
}

TEST_F(FCConnTest, PongTimeoutOnlyOncePeerPings) {
  struct Case {
    bool peerPings;
    bool timedOut;
  } cases[] = {{true, true}, {false, false}};
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.peerPings ? "peer pings" : "peer never pings");
    auto d = std::make_shared<PipeDialer>("relay1");
    ASSERT_TRUE(make({d}));
    auto relay = d->nextRelay();
    if (cs.peerPings) {
      relay->send("PING");
      ASSERT_TRUE(eventually([&] { return fc->seenPingFromPeer(); }));
    }
    uint64_t t0 = wallSecs();
    relay->send("PONG");  // one answer, then silence
    ASSERT_TRUE(eventually([&] { return !fc->flows().empty() && fc->flows()[0].lastPong == t0; }));
    tick({relay.get()});  // 5 s since the pong
    tick({relay.get()});  // 10 s: not more than 10 yet
    EXPECT_FALSE(relay->ended());
    clock->advance(seconds(5));  // 15 s
    if (cs.timedOut) {
      EXPECT_TRUE(eventually([&] { return relay->ended(); }));
      EXPECT_TRUE(logged("[L:agent R:relay1]timeout"));
      // Redialled at once (the random pause is 0 here).
      EXPECT_TRUE(d->nextRelay());
    } else {
      ASSERT_TRUE(eventually([&] { return relay->pings() >= 3; }));
      EXPECT_FALSE(relay->ended());
      EXPECT_EQ(d->dials(), 1);
    }
    fc.reset();
  }
}

// A writer that finds frames waiting every time it comes back for more
// still probes every five seconds, so a connection kept busy for longer
// than the pong limit is not timed out by its own silence once it drains.
TEST_F(FCConnTest, PingsGoOutUnderASteadyLoad) {
  auto d = std::make_shared<PipeDialer>("relay1");
  std::shared_ptr<FakeRelay> relay;
  std::atomic<int> rounds{0};
  const std::string ping = [] {
    std::vector<uint8_t> f;
    appendFrame(f, bytesOf(kPing));
    return textOf(f);
  }();
  // Runs on the writer's task after each of its writes: waits for the pong
  // to a ping it just sent, then queues the next message before the writer
  // looks again, and lets a second pass.
  d->setAfterWrite([&](std::span<const uint8_t> wrote) {
    const int k = rounds.load();
    if (k == 0 || k > 16) return;  // not loaded yet, or the load has ended
    if (textOf(wrote).find(ping) != std::string::npos) {
      uint64_t now = wallSecs();
      EXPECT_TRUE(eventually([&] { return !fc->flows().empty() && fc->flows()[0].lastPong == now; }));
    }
    rounds = k + 1;
    if (k == 16) return;  // the load ends
    EXPECT_EQ(fc->write(bytesOf("steady")).value_or(0), 6u);
    clock->advance(seconds(1));
  });
  ASSERT_TRUE(make({d}));
  relay = d->nextRelay(/*answerPings=*/true);
  ASSERT_TRUE(relay);
  relay->send("PING");
  relay->send("PONG");
  ASSERT_TRUE(eventually([&] { return fc->seenPingFromPeer() && fc->flows()[0].lastPong == wallSecs(); }));

  rounds = 1;
  ASSERT_EQ(fc->write(bytesOf("steady")).value_or(0), 6u);
  ASSERT_TRUE(eventually([&] { return rounds.load() > 16; }));
  EXPECT_GE(relay->pings(), 3) << "16 seconds of load, no probe";
  // Drained: the next tick finds the connection well.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(seconds(5));
  ASSERT_TRUE(eventually([&] { return relay->pings() >= 4 || relay->ended(); }));
  EXPECT_FALSE(relay->ended());
  EXPECT_FALSE(logged("timeout"));
  EXPECT_EQ(d->dials(), 1);
}

TEST_F(FCConnTest, RedialPauseDependsOnHowLongTheConnectionLived) {
  struct Case {
    const char* name;
    Duration lived;   // how long the connection stays up
    bool dialFails;   // the redial after it fails fast
    std::vector<Duration> pauses;
  } cases[] = {
      {"up for 60 s", seconds(60), false, {seconds(1)}},
      {"up for 55 s", seconds(55), false, {seconds(7)}},
      {"dial fails fast", seconds(0), true, {seconds(7), seconds(7)}},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto d = std::make_shared<PipeDialer>("relay1");
    ASSERT_TRUE(make({d}, [](uint64_t n) {
      EXPECT_EQ(n, 10u);
      return uint64_t{7};
    }));
    auto relay = d->nextRelay();
    for (Duration t{0}; t < cs.lived; t += seconds(5)) tick({relay.get()});
    if (cs.dialFails) d->setFailing(true);
    relay->close();
    for (auto want : cs.pauses) {
      auto got = pauses.recvUntil(std::chrono::steady_clock::now() + seconds(5));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
      int dials = d->dials();
      ASSERT_TRUE(clock->waitForSleepers(1));
      clock->advance(want - std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(d->dials(), dials);
      clock->advance(std::chrono::milliseconds(1));
      EXPECT_TRUE(eventually([&] { return d->dials() == dials + 1; }));
    }
    fc.reset();
  }
}

TEST_F(FCConnTest, TruncatedFrameCostsOneBackendConnection) {
  auto d = std::make_shared<PipeDialer>("relay1");
  ASSERT_TRUE(make({d}));
  auto relay = d->nextRelay();
  std::vector<uint8_t> partial = {0x03, 0xe8, 'o', 'n', 'l', 'y'};  // promises 1000 bytes
  relay->sendRaw(partial);
  relay->close();
  auto again = d->nextRelay();  // redialled
  ASSERT_TRUE(again);
  again->send("served by the new backend connection");
  uint8_t buf[100];
  auto n = fc->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(textOf({buf, *n}), "served by the new backend connection");
}

TEST_F(FCConnTest, ExtremeDebuggingMirrorsFramesOverUDP) {
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{5, 0};
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  auto d = std::make_shared<PipeDialer>("relay1");
  FCConnOptions o;
  o.clock = clock;
  o.extremeDebugging = true;
  o.mirrorEndpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  fc = FCConn::NewFrameConcatConn({d}, o);
  ASSERT_TRUE(fc);
  auto relay = d->nextRelay();
  ASSERT_TRUE(fc->write(bytesOf("mirrored on the way out")));
  EXPECT_EQ(relay->nextData(), "mirrored on the way out");
  relay->send("mirrored on the way in");
  uint8_t buf[100];
  ASSERT_TRUE(fc->read(buf));
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    char dg[100];
    ssize_t n = ::recv(udp, dg, sizeof dg, 0);
    ASSERT_GT(n, 0);
    seen.insert(std::string(dg, static_cast<size_t>(n)));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"mirrored on the way out", "mirrored on the way in"}));
  EXPECT_TRUE(logged("FCC debug: wrote 23 to frame write channel"));
  EXPECT_TRUE(logged("FCC debug: read 22 bytes into the read channel"));
  ::close(udp);

  // A mirror that cannot be opened is logged and skipped.
  fc.reset();
  o.mirrorEndpoint = "not an endpoint";
  fc = FCConn::NewFrameConcatConn({d}, o);
  ASSERT_TRUE(fc);
  EXPECT_TRUE(logged("Yeet! "));
}

}  // namespace
}  // namespace qv::tunnel
