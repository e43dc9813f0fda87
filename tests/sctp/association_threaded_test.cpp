// The threaded driver: Client and Server over an in-memory packet
// connection with the real clock, reads blocking in their own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <thread>

#include "packet_pipe.hpp"
#include "sctp/socket/association.hpp"
#include "sctp/socket/batch_buffer.hpp"
#include "sctp/packet/chunk/abort.hpp"
#include "sctp/packet/packet.hpp"
#include "sctp/common/util.hpp"
#include "sim_pair.hpp"

namespace qv::sctp::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One side's packet connection with switches the tests flip: a silent side
// swallows what it writes (the peer hears nothing, yet nothing fails), a
// side whose writes fail ends its association's write loop. It remembers
// the verification tag of the last packet it passed on (the one its peer
// expects), so a test can speak to the peer as this side, and the TSN of
// each packet it passed on that starts with a DATA chunk or a SACK (the
// cumulative TSN acknowledged).
class TapConn final : public qv::Conn {
 public:
  explicit TapConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }
  // Notes each read's deadline; a finite one passes at once, as if nothing
  // had come by then.
  Error readMessagesUntil(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes,
                          TimePoint deadline) override {
    {
      std::lock_guard lk(mu_);
      deadlines.push_back(deadline);
    }
    if (deadline != kNoDeadline) return qv::ErrTimeout;
    return inner_->readMessagesUntil(buf, maxEach, sizes, deadline);
  }
  std::vector<TimePoint> readDeadlines() const {
    std::lock_guard lk(mu_);
    return deadlines;
  }
  Result<size_t> write(std::span<const uint8_t> buf) override {
    if (failWrites) return fail(qv::ErrClosed);
    if (silent) return buf.size();
    note(buf);
    return inner_->write(buf);
  }
  // A batch written at once when the pipe has room, through the same
  // switches; refuseTryWrites makes every such write wait for the loop.
  TryWrite tryWriteMessages(std::span<const std::span<const uint8_t>> msgs) override {
    if (refuseTryWrites) return {true, {}};
    if (failWrites) return {false, qv::ErrClosed};
    if (silent) return {};
    // Counted before the packets leave: once the peer has seen them (say,
    // the handshake's last packet), the count includes them.
    tryWrites.fetch_add(1);
    auto r = inner_->tryWriteMessages(msgs);
    if (!r.wouldWait && !r.err) {
      for (auto m : msgs) note(m);
    } else {
      tryWrites.fetch_sub(1);
    }
    return r;
  }
  std::vector<uint32_t> sacksSent() const {
    std::lock_guard lk(mu_);
    return sacks;
  }
  std::vector<uint32_t> dataSent() const {
    std::lock_guard lk(mu_);
    return data;
  }
  // Sends a packet past the switches.
  void inject(std::span<const uint8_t> b) { (void)inner_->write(b); }
  Error close() override { return inner_->close(); }
  Error setReadDeadline(TimePoint) override { return {}; }
  Error setWriteDeadline(TimePoint) override { return {}; }
  Addr localAddr() const override { return inner_->localAddr(); }
  Addr remoteAddr() const override { return inner_->remoteAddr(); }

  std::atomic<bool> silent{false}, failWrites{false}, refuseTryWrites{false};
  std::atomic<uint32_t> lastTag{0};
  std::atomic<int> tryWrites{0};  // batches taken by tryWriteMessages

 private:
  void note(std::span<const uint8_t> buf) {
    if (buf.size() >= 8) lastTag = getU32(buf.data() + 4);
    if (buf.size() >= 20 && (buf[12] == ctPayloadData || buf[12] == ctSack)) {
      std::lock_guard lk(mu_);
      (buf[12] == ctSack ? sacks : data).push_back(getU32(buf.data() + 16));
    }
  }
  ConnPtr inner_;
  mutable std::mutex mu_;
  std::vector<uint32_t> sacks, data;
  std::vector<TimePoint> deadlines;
};

// Runs f on a thread of its own and says whether it returned within `bound`.
// A call that hangs is left behind (detached), so the test fails instead of
// hanging the run; f must therefore own what it touches.
bool finishesWithin(Duration bound, std::function<void()> f) {
  auto done = std::make_shared<qv::Event>();
  std::thread([f = std::move(f), done] {
    f();
    done->fire();
  }).detach();
  return done->waitUntil(std::chrono::steady_clock::now() + bound);
}

// Polls pred for up to `bound` (a precondition wait, not a timing check).
bool eventually(const std::function<bool()>& pred, Duration bound = seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

constexpr Duration kHangBound = seconds(30);

struct ThreadedPair {
  AssociationPtr client, server;
  std::shared_ptr<TapConn> clientConn, serverConn;
  std::shared_ptr<PacketConn> serverPipe;  // what the server reads from
  std::shared_ptr<CaptureLogs> logs = std::make_shared<CaptureLogs>(LogLevel::Debug);
  ThreadedPair() {
    auto [pa, pb] = makePacketPipe();
    serverPipe = std::dynamic_pointer_cast<PacketConn>(pb);
    clientConn = std::make_shared<TapConn>(pa);
    serverConn = std::make_shared<TapConn>(pb);
    ConnPtr a = clientConn, b = serverConn;
    auto srv = std::async(std::launch::async, [&, b = b] {
      Config c;
      c.Name = "server";
      c.NetConn = b;
      c.LoggerFactory = logs;
      return Association::Server(c);
    });
    Config c;
    c.Name = "client";
    c.NetConn = a;
    c.LoggerFactory = logs;
    auto cl = Association::Client(c);
    EXPECT_TRUE(cl.has_value());
    auto sv = srv.get();
    EXPECT_TRUE(sv.has_value());
    if (cl) client = *cl;
    if (sv) server = *sv;
  }
};

// The association goes on: a message written on the client's stream `cs`
// reaches the server whole.
void expectAMessageGetsThrough(ThreadedPair& p, const StreamPtr& cs) {
  const Bytes msg(1000, 'x');
  ASSERT_TRUE(cs->Write(msg).has_value());
  auto ss = p.server->AcceptStream();
  ASSERT_TRUE(ss.has_value()) << ss.error().message();
  Bytes buf(2000);
  auto r = (*ss)->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r)), msg);
}

TEST(AssociationThreaded, TransferThenCloseEndsPeerReads) {
  ThreadedPair p;
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(0, PayloadTypeWebRTCString);
  constexpr size_t kTotal = 8 << 20;
  std::thread writer([&] {
    Bytes m(10000);
    for (size_t done = 0; done < kTotal; done += m.size()) {
      for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>((done + i) * 7);
      ASSERT_TRUE(cs->Write(m).has_value());
    }
  });
  auto ss = p.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  size_t got = 0;
  bool same = true;
  Bytes buf(70000);
  while (got < kTotal) {
    auto r = (*ss)->Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (size_t i = 0; i < *r; ++i)
      if (buf[i] != static_cast<uint8_t>((got + i) * 7)) same = false;
    got += *r;
  }
  writer.join();
  EXPECT_TRUE(same);
  EXPECT_EQ((*ss)->defaultPayloadType(), PayloadTypeUnknown);  // a DATA chunk arrived on it

  // A blocked reader on the server ends when the connection goes away.
  std::promise<Error> readEnd;
  std::thread reader([&] {
    auto r = (*ss)->Read(buf);
    readEnd.set_value(r ? Error() : r.error());
  });
  EXPECT_FALSE(p.client->Close());
  EXPECT_EQ(p.client->state(), closed);
  auto err = readEnd.get_future().get();
  reader.join();
  EXPECT_TRUE(err.is(qv::ErrClosed)) << err.message();
  p.server->Close();
  EXPECT_TRUE(p.logs->contains("DEBUG [client] readLoop entered"));
  EXPECT_TRUE(p.logs->contains("DEBUG [client] writeLoop exited"));
  EXPECT_TRUE(p.logs->contains("DEBUG [client] stats nPackets (out) : "));
}

// A writer queueing DATA, and the read loop after a SACK, send in the write
// loop's place when the connection takes the packets without waiting; when
// it would not, what they gathered goes to the write loop, which sends it
// first. Either way every byte arrives in order.
TEST(AssociationThreaded, PacketsGoOutOnTheCallersThreadOrThroughTheWriteLoop) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "connection refuses writes that do not wait" : "connection takes them");
    ThreadedPair p;
    ASSERT_TRUE(p.client && p.server);
    p.clientConn->refuseTryWrites = refuse;
    p.serverConn->refuseTryWrites = refuse;
    const int before = p.clientConn->tryWrites.load(), serverBefore = p.serverConn->tryWrites.load();
    auto cs = *p.client->OpenStream(0, PayloadTypeWebRTCBinary);
    constexpr size_t kTotal = 2 << 20;
    std::thread writer([&] {
      Bytes m(3000);
      for (size_t done = 0; done < kTotal; done += m.size()) {
        for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>((done + i) * 13);
        if (!cs->Write(m)) return;
      }
    });
    auto ss = p.server->AcceptStream();
    ASSERT_TRUE(ss.has_value());
    size_t got = 0, wrong = 0;
    Bytes buf(70000);
    while (got < kTotal) {
      auto r = (*ss)->Read(buf);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      for (size_t i = 0; i < *r; ++i) wrong += buf[i] != static_cast<uint8_t>((got + i) * 13);
      got += *r;
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
    if (refuse) {
      EXPECT_EQ(p.clientConn->tryWrites.load(), before);
      EXPECT_EQ(p.serverConn->tryWrites.load(), serverBefore);
    } else {
      EXPECT_GT(p.clientConn->tryWrites.load(), before);        // DATA from the writer's thread
      EXPECT_GT(p.serverConn->tryWrites.load(), serverBefore);  // SACKs from the read loop
    }
    EXPECT_FALSE(p.client->Close());
    p.server->Close();
  }
}

// Packets that arrive while the read loop is busy are handled as one batch,
// with the wake-ups of the stream's reader and of the write loop held until
// its end: the reader still gets every message, and the SACK due for the
// second packet goes out at once (not when the delayed-acknowledgement
// timer fires), acknowledging the whole batch.
TEST(AssociationThreaded, PacketsReadTogetherAreDeliveredAndAcknowledgedAtOnce) {
  ThreadedPair p;
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(0, PayloadTypeWebRTCString);
  const size_t sacksBefore = p.serverConn->sacksSent().size();
  p.serverPipe->hold();
  std::vector<Bytes> sent;
  for (int i = 0; i < 3; ++i) {
    sent.emplace_back(1000, static_cast<uint8_t>('a' + i));
    ASSERT_TRUE(cs->Write(sent.back()).has_value());
  }
  // The read loop holds the first packet; the other two wait behind it.
  ASSERT_TRUE(eventually([&] { return p.serverPipe->waiting() == 2; }));
  p.serverPipe->release();

  auto ss = p.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  Bytes buf(2000);
  for (const auto& m : sent) {
    auto r = (*ss)->Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r)), m);
  }
  ASSERT_TRUE(eventually([&] { return p.serverConn->sacksSent().size() > sacksBefore; }));
  auto data = p.clientConn->dataSent();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(p.serverConn->sacksSent()[sacksBefore], data.back());
  EXPECT_EQ(p.server->stats().nAckTimeouts.load(), 0u);
  p.client->Close();
  p.server->Close();
}

// A framed link can carry a packet longer than the association reads (a
// peer's bug or a damaged frame): it is lost like any other packet on the
// link, counted, and the association goes on.
TEST(AssociationThreaded, OversizedInboundPacketIsDroppedAndCounted) {
  ThreadedPair p;
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(0, PayloadTypeWebRTCString);
  p.clientConn->inject(Bytes(receiveMTU + 1, 0x55));
  ASSERT_TRUE(eventually([&] { return p.server->stats().nOversizedDropped.load() == 1; }));
  EXPECT_TRUE(p.logs->contains("DEBUG [server] dropped an inbound packet longer than 8192 bytes"));
  expectAMessageGetsThrough(p, cs);
  p.client->Close();
  p.server->Close();
}

// After a batch larger than the read buffer keeps when quiet, the read loop
// waits with the deadline of the buffer's quiet spell; once that passes with
// nothing read, the buffer gives its pages back and the loop waits on
// without a deadline. The association goes on.
TEST(AssociationThreaded, ReadLoopWaitsWithTheQuietSpellsDeadlineAfterALargeBatch) {
  ThreadedPair p;
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(0, PayloadTypeWebRTCString);
  auto finite = [&] {
    auto d = p.serverConn->readDeadlines();
    return std::count_if(d.begin(), d.end(), [](TimePoint t) { return t != kNoDeadline; });
  };
  EXPECT_EQ(finite(), 0);
  // Twenty packets of 1000 bytes (no association takes them) in one batch.
  p.serverPipe->hold();
  for (int i = 0; i < 20; ++i) p.clientConn->inject(Bytes(1000, 0x55));
  ASSERT_TRUE(eventually([&] { return p.serverPipe->waiting() == 19; }));
  const TimePoint before = std::chrono::steady_clock::now();
  p.serverPipe->release();
  ASSERT_TRUE(eventually([&] {
    auto d = p.serverConn->readDeadlines();
    return finite() == 1 && d.back() == kNoDeadline;
  }));
  const TimePoint after = std::chrono::steady_clock::now();
  auto d = p.serverConn->readDeadlines();
  auto due = *std::find_if(d.begin(), d.end(), [](TimePoint t) { return t != kNoDeadline; });
  EXPECT_GE(due, before + BatchBuffer::kQuietTime);
  EXPECT_LE(due, after + BatchBuffer::kQuietTime);

  expectAMessageGetsThrough(p, cs);
  EXPECT_EQ(finite(), 1);  // small batches since: no deadline
  p.client->Close();
  p.server->Close();
}

TEST(AssociationThreaded, ClientFailsWhenConnectionClosesFirst) {
  auto [a, b] = makePacketPipe();
  std::thread closer([b = b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b->close();
  });
  Config c;
  c.NetConn = a;
  auto r = Association::Client(c);
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrAssociationClosedBeforeConn));
}

TEST(AssociationThreaded, ReadDeadline) {
  ThreadedPair p;
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(0, PayloadTypeWebRTCString);
  Bytes buf(100);
  cs->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  auto r = cs->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrReadDeadlineExceeded));
  EXPECT_TRUE(r.error().is(qv::ErrTimeout));
  EXPECT_EQ(r.error().message(), "read deadline exceeded: i/o timeout");
  // Clearing the deadline lets reads wait again; data then arrives.
  cs->SetReadDeadline(kNoDeadline);
  std::thread sender([&] {
    auto ss = *p.server->OpenStream(0, PayloadTypeWebRTCString);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ss->Write(Bytes{1, 2, 3}).has_value());
  });
  auto r2 = cs->Read(buf);
  sender.join();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2, 3u);
  // A deadline in the past expires at once.
  cs->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto r3 = cs->Read(buf);
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(r3.error().is(ErrReadDeadlineExceeded));
  p.client->Close();
  p.server->Close();
}

// Several threads closing one association at once all return, and it ends
// Closed. Rounds repeat the race with different interleavings.
TEST(AssociationThreaded, ConcurrentClosesAllReturn) {
  for (int round = 0; round < 10; ++round) {
    ThreadedPair p;
    ASSERT_TRUE(p.client && p.server);
    auto c = p.client;
    auto s = p.server;
    ASSERT_TRUE(finishesWithin(kHangBound, [c, s] {
      std::latch go(4);
      std::vector<std::thread> ts;
      for (int i = 0; i < 3; ++i)
        ts.emplace_back([&] {
          go.arrive_and_wait();
          (void)c->Close();
        });
      // The peer closing at the same moment ends the client's read loop too.
      ts.emplace_back([&] {
        go.arrive_and_wait();
        (void)s->Close();
      });
      for (auto& t : ts) t.join();
    })) << "round " << round << ": concurrent Close calls did not all return";
    EXPECT_EQ(c->state(), closed);
    EXPECT_TRUE(c->readLoopEnded());
    // A later Close still returns at once.
    EXPECT_TRUE(finishesWithin(kHangBound, [c] { (void)c->Close(); }));
  }
}

// Whatever ends the association wakes everyone waiting on it: a reader
// blocked in Read, a writer held back by the buffered amount, callers
// waiting in AcceptStream. The peer is silent throughout, so nothing but
// the end can release them.
TEST(AssociationThreaded, EndWakesEveryWaiter) {
  struct Outcome {
    std::mutex mu;
    std::vector<std::pair<std::string, Error>> results;  // (waiter, error)
    void add(std::string who, Error e) {
      std::lock_guard lk(mu);
      results.emplace_back(std::move(who), std::move(e));
    }
  };
  struct Case {
    const char* name;
    std::function<void(ThreadedPair&, uint32_t clientTag)> end;
    const qv::ErrorKind* readErr;  // what the blocked reader gets
  };
  const Case cases[] = {
      {"Close", [](ThreadedPair& p, uint32_t) { (void)p.client->Close(); }, &qv::ErrClosed},
      {"peer ABORT",
       [](ThreadedPair& p, uint32_t tag) {
         packet a;
         a.sourcePort = a.destinationPort = defaultSCTPSrcDstPort;
         a.verificationTag = tag;
         a.chunks.push_back(std::make_shared<chunkAbort>());
         p.serverConn->inject(*a.marshal(true));
       },
       &ErrChunk},
      {"connection lost", [](ThreadedPair& p, uint32_t) { (void)p.serverConn->close(); }, &qv::ErrClosed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ThreadedPair p;
    ASSERT_TRUE(p.client && p.server);
    auto c = p.client;
    auto rs = *c->OpenStream(0, PayloadTypeWebRTCString);
    auto ws = *c->OpenStream(1, PayloadTypeWebRTCBinary);
    // The client has sent; the server's last packet names the client's tag.
    ASSERT_TRUE(ws->Write(Bytes(10, 1)).has_value());
    ASSERT_TRUE(eventually([&] { return p.server->tryAcceptStream() != nullptr; }));
    ASSERT_TRUE(eventually([&] { return c->bufferedAmount() == 0; }));
    uint32_t clientTag = p.serverConn->lastTag.load();
    ASSERT_NE(clientTag, 0u);
    p.serverConn->silent = true;

    auto out = std::make_shared<Outcome>();
    auto left = std::make_shared<std::atomic<int>>(4);
    auto run = [left](std::function<void()> f) {
      std::thread([f = std::move(f), left] {
        f();
        left->fetch_sub(1);
      }).detach();
    };
    run([rs, out] {
      Bytes buf(100);
      auto r = rs->Read(buf);
      out->add("reader", r ? Error() : r.error());
    });
    run([ws, out] {
      Bytes m(65536, 7);
      for (;;) {
        auto r = ws->Write(m);
        if (!r) return out->add("writer", r.error());
      }
    });
    for (int i = 0; i < 2; ++i)
      run([c, out] {
        auto r = c->AcceptStream();
        out->add("accept", r ? Error() : r.error());
      });
    // The writer is held back once the association holds the limit.
    ASSERT_TRUE(eventually([&] { return c->bufferedAmount() >= kWriteBackPressureBytes; }));

    tc.end(p, clientTag);
    EXPECT_TRUE(eventually([&] { return left->load() == 0; }, kHangBound)) << left->load() << " waiters still blocked";
    EXPECT_EQ(c->state(), closed);
    std::lock_guard lk(out->mu);
    for (const auto& [who, err] : out->results) {
      SCOPED_TRACE(who);
      ASSERT_TRUE(err) << "returned without an error";
      const qv::ErrorKind& want = who == "reader" ? *tc.readErr : ErrStreamClosed;
      EXPECT_TRUE(err.is(want)) << err.message();
    }
    EXPECT_TRUE(finishesWithin(kHangBound, [c] { (void)c->Close(); }));
    auto s = p.server;
    EXPECT_TRUE(finishesWithin(kHangBound, [s] { (void)s->Close(); }));
  }
}

// Closing a stream wakes its blocked reader when the stream can no longer
// hear from the peer: the association has died under it (its write failed,
// the read side still waits on a silent peer), or the stream is closed as a
// connection (which promises to unblock reads) while the peer is silent.
TEST(AssociationThreaded, StreamCloseWakesBlockedReaderWhenPeerIsGone) {
  struct Case {
    const char* name;
    bool killAssociation;  // the client's writes fail first
    bool asConn;           // close() of the connection rather than Close()
    const qv::ErrorKind* readErr;
  };
  const Case cases[] = {
      {"Close, association dead", true, false, &ErrStreamClosed},
      {"close, association dead", true, true, &qv::ErrClosed},
      {"close, peer silent", false, true, &qv::ErrClosed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ThreadedPair p;
    ASSERT_TRUE(p.client && p.server);
    auto c = p.client;
    auto cs = *c->OpenStream(0, PayloadTypeWebRTCString);
    p.serverConn->silent = true;
    if (tc.killAssociation) {
      p.clientConn->failWrites = true;
      ASSERT_TRUE(cs->Write(Bytes(10, 1)).has_value());
      ASSERT_TRUE(eventually([&] { return c->state() == closed; }));
      ASSERT_FALSE(c->readLoopEnded());  // the silent peer keeps the read side waiting
    }
    auto result = std::make_shared<std::promise<Error>>();
    auto fut = result->get_future();
    std::thread([cs, result] {
      Bytes buf(100);
      auto r = cs->Read(buf);
      result->set_value(r ? Error() : r.error());
    }).detach();
    Error closeErr = tc.asConn ? cs->close() : cs->Close();
    if (tc.killAssociation) {
      EXPECT_TRUE(closeErr.is(ErrResetPacketInStateNotExist)) << closeErr.message();
    }
    ASSERT_EQ(fut.wait_for(kHangBound), std::future_status::ready) << "the reader stayed blocked";
    Error err = fut.get();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(*tc.readErr)) << err.message();
    EXPECT_EQ(cs->State(), StreamStateClosed);
    // Reads keep failing the same way; writes are refused.
    Bytes buf(100);
    auto again = cs->Read(buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(*tc.readErr));
    EXPECT_FALSE(cs->Write(Bytes(3)).has_value());
    auto s = p.server;
    EXPECT_TRUE(finishesWithin(kHangBound, [c] { (void)c->Close(); }));
    EXPECT_TRUE(finishesWithin(kHangBound, [s] { (void)s->Close(); }));
  }
}

}  // namespace
}  // namespace qv::sctp::sim
