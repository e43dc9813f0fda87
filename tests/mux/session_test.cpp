#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <future>
#include <random>
#include <thread>

#include "support/process.hpp"
#include "core/pipe.hpp"
#include "mux/listener.hpp"
#include "mux/session.hpp"

namespace qv::mux {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

Bytes sha256(std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

using testsupport::threadCount;

// Reads until the stream ends; the error that ended it goes to *end.
std::string readToEnd(Conn& c, Error* end = nullptr) {
  std::string s;
  uint8_t buf[16384];
  for (;;) {
    auto r = c.read(buf);
    if (!r) {
      if (end) *end = r.error();
      return s;
    }
    s.append(reinterpret_cast<char*>(buf), *r);
  }
}

// Polls a condition that other tasks make true (bounded: 10 s).
template <class F>
bool waitUntilTrue(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

struct SessionPair {
  std::shared_ptr<Session> client, server;
};
SessionPair makeSessions(size_t pipeCapacity = 256 * 1024, std::shared_ptr<Clock> clock = realClock()) {
  auto [a, b] = makePipe(pipeCapacity);
  return {Session::client(a, {}, clock), Session::server(b, {}, clock)};
}

// A session on one end of a pipe, raw bytes on the other.
struct RawPeer {
  std::shared_ptr<Session> session;
  ConnPtr raw;
  Bytes readBytes(size_t n) {
    Bytes b(n);
    if (Error e = readFull(*raw, b)) ADD_FAILURE() << e.message();
    return b;
  }
  void send(const Bytes& b) { ASSERT_TRUE(raw->write(b)); }
};
RawPeer rawPeer(Role role, size_t pipeCapacity = 256 * 1024, std::shared_ptr<Clock> clock = realClock()) {
  auto [a, b] = makePipe(pipeCapacity);
  auto s = role == Role::client ? Session::client(a, {}, clock) : Session::server(a, {}, clock);
  return {s, b};
}

// Records the size of every write that reaches the connection, and the
// task that made it.
class RecordingConn final : public Conn {
 public:
  explicit RecordingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> b) override { return inner_->read(b); }
  bool canWriteWithoutWaiting(size_t n) const override { return inner_->canWriteWithoutWaiting(n); }
  Result<size_t> write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      writes_.push_back(b.size());
      writers_.push_back(std::this_thread::get_id());
    }
    return inner_->write(b);
  }
  Error close() override { return inner_->close(); }
  Error setReadDeadline(TimePoint t) override { return inner_->setReadDeadline(t); }
  Error setWriteDeadline(TimePoint t) override { return inner_->setWriteDeadline(t); }
  Addr localAddr() const override { return inner_->localAddr(); }
  Addr remoteAddr() const override { return inner_->remoteAddr(); }
  std::vector<size_t> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::vector<std::thread::id> writers() {
    std::lock_guard lk(mu_);
    return writers_;
  }

 private:
  ConnPtr inner_;
  std::mutex mu_;
  std::vector<size_t> writes_;
  std::vector<std::thread::id> writers_;
};

// Sessions over a pipe whose client side records its writes, with one
// stream opened by the client.
struct RecordedStream {
  std::shared_ptr<RecordingConn> rec;
  std::shared_ptr<Session> client, server;
  std::shared_ptr<Stream> stream;
};
RecordedStream recordedStream() {
  auto [a, b] = makePipe();
  RecordedStream r;
  r.rec = std::make_shared<RecordingConn>(a);
  r.client = Session::client(r.rec);
  r.server = Session::server(b);
  auto st = r.client->openStream();
  if (!st) ADD_FAILURE() << st.error().message();
  else r.stream = *st;
  return r;
}

TEST(Session, GoldenBytesOnTheWire) {
  auto p = rawPeer(Role::client);
  auto st = p.session->openStream();
  ASSERT_TRUE(st);
  EXPECT_EQ(p.readBytes(8), (Bytes{0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  ASSERT_TRUE((*st)->write(bytesOf("hi")));
  EXPECT_EQ(p.readBytes(10), (Bytes{0x01, 0x02, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 'h', 'i'}));
  ASSERT_FALSE((*st)->close());
  EXPECT_EQ(p.readBytes(8), (Bytes{0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_TRUE((*st)->close().is(ErrClosed)) << "close frame is sent once";

  auto srv = rawPeer(Role::server);
  auto s2 = srv.session->openStream();
  ASSERT_TRUE(s2);
  EXPECT_EQ(srv.readBytes(8), (Bytes{0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
  // Incoming window update and no-op: applied and ignored, nothing answered.
  srv.send({0x01, 0x04, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});
  srv.send({0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  srv.send({0x01, 0x02, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, '!'});
  uint8_t c;
  ASSERT_EQ((*s2)->read(std::span(&c, 1)).value_or(0), 1u);
  EXPECT_EQ(c, '!');
  auto w = (*s2)->peerWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->consumed, 16u);
  EXPECT_EQ(w->window, 65536u);
}

TEST(Session, PeerReusingAnIdGetsAFreshStream) {
  auto p = rawPeer(Role::server);
  Bytes open3 = {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  p.send(open3);
  auto first = p.session->acceptStream();
  ASSERT_TRUE(first);
  ASSERT_FALSE((*first)->close());
  p.readBytes(8);  // its close frame
  // The peer opens id 3 again while the old handle still lives, then the
  // old handle goes: the new stream must still hear of its data.
  p.send(open3);
  auto second = p.session->acceptStream();
  ASSERT_TRUE(second);
  first->reset();
  auto reading = std::async(std::launch::async, [&] {
    uint8_t b[2];
    Error e = readFull(**second, b);
    return e ? e.message() : str(b);
  });
  p.send({0x01, 0x02, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 'o', 'k'});
  // Without a wake-up the reader would sleep for ever; a passed deadline
  // frees it so that the test can end.
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader was never woken";
    (*second)->setReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  }
  EXPECT_EQ(reading.get(), "ok");
}

TEST(Session, EachFrameIsOneWrite) {
  auto [rec, client, server, st] = recordedStream();
  ASSERT_TRUE(st);
  Bytes data(70000, 'x');
  ASSERT_EQ(st->write(data).value_or(0), data.size());
  ASSERT_FALSE(st->close());
  EXPECT_EQ(rec->writes(), (std::vector<size_t>{8, 8 + 32767, 8 + 32767, 8 + 70000 - 2 * 32767, 8}));
  auto in = server->acceptStream();
  ASSERT_TRUE(in);
  EXPECT_EQ(readToEnd(**in), std::string(70000, 'x'));
}

// A stream's writer without a deadline that finds nobody writing puts its
// frames on the connection itself; with a deadline it leaves them to the
// session's writing task, and so can give up in time.
TEST(Session, WriterWithoutDeadlineWritesItsOwnFrames) {
  auto [rec, client, server, st] = recordedStream();
  ASSERT_TRUE(st);
  auto in = server->acceptStream();
  ASSERT_TRUE(in);
  const auto me = std::this_thread::get_id();
  Bytes data(70000, 'x');
  ASSERT_EQ(st->write(data).value_or(0), data.size());
  auto writers = rec->writers();
  ASSERT_EQ(writers.size(), 4u);  // the open frame, then three data frames
  EXPECT_NE(writers[0], me);
  EXPECT_EQ(std::count(writers.begin() + 1, writers.end(), me), 3);

  st->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_EQ(st->write(data).value_or(0), data.size());
  writers = rec->writers();
  ASSERT_EQ(writers.size(), 7u);
  EXPECT_EQ(std::count(writers.begin() + 4, writers.end(), me), 0);
  ASSERT_FALSE(st->close());
  EXPECT_EQ(readToEnd(**in), std::string(140000, 'x'));
}

// A writer without a deadline whose connection has no room waits where a
// close or a deadline reaches it, and nothing of its stream follows the
// close frame on the wire.
TEST(Session, WriterStuckOnAFullConnectionIsFreedByCloseOrDeadline) {
  for (bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "close" : "deadline");
    auto p = rawPeer(Role::client, 4096);
    auto st = p.session->openStream();
    ASSERT_TRUE(st);
    auto writing = std::async(std::launch::async, [&] {
      auto r = (*st)->write(Bytes(70000, 'x'));
      return r ? Error() : r.error();
    });
    // Give the frames time to fill the connection: the outcome below holds
    // whether or not they did.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::future<Error> closing;
    if (byClose) {
      closing = std::async(std::launch::async, [&] { return (*st)->close(); });
    } else {
      ASSERT_FALSE((*st)->setWriteDeadline(std::chrono::steady_clock::now()));
    }
    if (writing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the writer was not freed";
      (void)p.raw->close();
    }
    Error e = writing.get();
    EXPECT_TRUE(e.is(byClose ? ErrClosed : ErrTimeout)) << e.message();
    if (!byClose) continue;
    // Read what reached the wire: whole frames, and none of the stream's
    // after its close.
    Bytes wire;
    uint8_t buf[65536];
    (void)p.raw->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    for (;;) {
      auto r = p.raw->read(buf);
      if (!r) break;
      wire.insert(wire.end(), buf, buf + *r);
    }
    EXPECT_FALSE(closing.get());
    bool closed = false;
    size_t at = 0;
    while (at + kHeaderSize <= wire.size()) {
      FrameHeader h = decodeHeader(wire.data() + at);
      if (h.streamId == (*st)->id()) {
        EXPECT_FALSE(closed) << "a frame of the stream after its close";
        if (h.command == static_cast<uint8_t>(Command::close)) closed = true;
      }
      at += kHeaderSize + h.length;
    }
    EXPECT_EQ(at, wire.size());
    EXPECT_TRUE(closed);
  }
}

TEST(Session, StreamIdsOfBothRoles) {
  auto p = makeSessions();
  for (uint32_t want : {3u, 5u, 7u}) {
    auto st = p.client->openStream();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->id(), want);
    auto in = p.server->acceptStream();
    ASSERT_TRUE(in);
    EXPECT_EQ((*in)->id(), want);
  }
  for (uint32_t want : {2u, 4u, 6u}) {
    auto st = p.server->openStream();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->id(), want);
    auto in = p.client->acceptStream();
    ASSERT_TRUE(in);
    EXPECT_EQ((*in)->id(), want);
  }
}

TEST(Session, StreamLifecycle) {
  auto p = makeSessions();
  auto out = p.client->openStream();
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->write(bytesOf("hello ")));
  ASSERT_TRUE((*out)->write(bytesOf("world")));
  auto in = p.server->acceptStream();
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->localAddr().str(), "pipe-b");
  EXPECT_EQ((*in)->remoteAddr().str(), "pipe-a");

  // Both ways before any close.
  ASSERT_TRUE((*in)->write(bytesOf("back")));
  uint8_t buf[4];
  ASSERT_FALSE(readFull(**out, buf));
  EXPECT_EQ(str(buf), "back");

  // The peer's close: buffered data first, then end of stream; writes fail.
  ASSERT_FALSE((*out)->close());
  Error end;
  EXPECT_EQ(readToEnd(**in, &end), "hello world");
  EXPECT_TRUE(end.is(ErrEOF));
  auto w = (*in)->write(bytesOf("late"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrBrokenPipe));
  ASSERT_FALSE((*in)->close());

  // Local close: own reads and writes fail with ErrClosed.
  auto r = (*out)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClosed));
  EXPECT_TRUE(waitUntilTrue([&] { return p.client->numStreams() == 0 && p.server->numStreams() == 0; }));
}

// Each stream carries an 8-byte length and a random payload; the receiver
// answers with the SHA-256 of what it got, the sender compares it with its own.
void sendChecked(Stream& st, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t size = 1 + rng() % 400000;
  Bytes payload(size);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(uint64_t{size} >> (8 * i));
  ASSERT_TRUE(st.write(len));
  for (size_t off = 0; off < size;) {
    size_t n = std::min<size_t>(size - off, 1 + rng() % 100000);
    auto w = st.write(std::span(payload).subspan(off, n));
    ASSERT_TRUE(w) << w.error().message();
    off += n;
  }
  Bytes digest(32);
  ASSERT_FALSE(readFull(st, digest));
  EXPECT_EQ(digest, sha256(payload)) << "stream " << st.id() << " seed " << seed;
  st.close();
}

void answerChecked(Stream& st) {
  uint8_t len[8];
  ASSERT_FALSE(readFull(st, len));
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= uint64_t{len[i]} << (8 * i);
  Bytes got(size);
  ASSERT_FALSE(readFull(st, got));
  ASSERT_TRUE(st.write(sha256(got)));
  Error end;
  readToEnd(st, &end);
  EXPECT_TRUE(end.is(ErrEOF)) << end.message();
  st.close();
}

TEST(Session, ConcurrentStreamsBothWaysKeepEveryByte) {
  constexpr int kPerSide = 16;
  auto p = makeSessions();
  std::vector<std::thread> threads;
  for (auto* s : {&p.client, &p.server}) {
    auto sess = *s;
    threads.emplace_back([sess] {
      std::vector<std::thread> handlers;
      for (int i = 0; i < kPerSide; ++i) {
        auto in = sess->acceptStream();
        ASSERT_TRUE(in) << in.error().message();
        handlers.emplace_back([st = *in] { answerChecked(*st); });
      }
      for (auto& h : handlers) h.join();
    });
    for (int i = 0; i < kPerSide; ++i) {
      uint32_t seed = static_cast<uint32_t>(i + (s == &p.client ? 1000 : 2000));
      threads.emplace_back([sess, seed] {
        auto st = sess->openStream();
        ASSERT_TRUE(st) << st.error().message();
        sendChecked(**st, seed);
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(waitUntilTrue([&] { return p.client->numStreams() == 0 && p.server->numStreams() == 0; }));
}

TEST(Session, BadInputEndsTheSessionForEveryone) {
  Bytes dataHeader = {0x01, 0x02, 0x64, 0x00, 0x03, 0x00, 0x00, 0x00};  // 100 bytes announced
  struct Case {
    const char* name;
    Bytes bytes;
    bool thenClose;
    const ErrorKind* kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"bad version", {0x02, 0x02, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 'x'}, false, &ErrInvalidProtocol,
       "invalid protocol: version 2"},
      {"unknown command", {0x01, 0x07, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, false, &ErrInvalidProtocol,
       "invalid protocol: command 7"},
      {"frame cut short", dataHeader, true, &ErrSessionBroken, "session broken: unexpected EOF"},
      {"connection ends", {}, true, &ErrSessionBroken, "session broken: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rawPeer(Role::server);
    p.send({0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b',
            'c'});
    auto st = p.session->acceptStream();
    ASSERT_TRUE(st);
    auto waitingAccept = std::async(std::launch::async, [&] { return p.session->acceptStream(); });
    auto waitingRead = std::async(std::launch::async, [&] {
      uint8_t buf[3];
      if (Error e = readFull(**st, buf)) return e;
      return readToEnd(**st).empty() ? Error() : Error(ErrShortBuffer);
    });
    if (!c.bytes.empty()) p.send(c.bytes);
    if (c.thenClose) p.raw->close();

    auto acc = waitingAccept.get();
    ASSERT_FALSE(acc);
    EXPECT_TRUE(acc.error().is(*c.kind));
    EXPECT_EQ(acc.error().message(), c.text);
    EXPECT_FALSE(waitingRead.get()) << "buffered data is still read";
    Error end;
    readToEnd(**st, &end);
    EXPECT_EQ(end.message(), c.text);
    auto w = (*st)->write(bytesOf("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.text);
    auto o = p.session->openStream();
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), c.text);
    EXPECT_TRUE(p.session->isClosed());
    EXPECT_EQ(p.session->err().message(), c.text);
  }
}

TEST(Session, ReceiveBudgetStopsTheReaderUntilTheApplicationReads) {
  constexpr size_t kBudget = 8'388'352;
  auto p = makeSessions();
  auto a = p.client->openStream();
  ASSERT_TRUE(a);
  Bytes fill(kBudget);
  for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE((*a)->write(fill));  // exactly the budget: the server reads all of it
  auto in = p.server->acceptStream();
  ASSERT_TRUE(in);

  // The budget is used up: an open that follows is not even read ...
  auto b = p.client->openStream();
  ASSERT_TRUE(b);
  auto none = p.server->acceptStream(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrTimeout));
  // ... and data beyond what the pipe holds cannot be written.
  ASSERT_FALSE((*a)->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300)));
  Bytes more(1024 * 1024, 'm');
  auto w = (*a)->write(more);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrTimeout));

  // Reading one byte frees budget: the reader goes on.
  uint8_t first;
  ASSERT_EQ((*in)->read(std::span(&first, 1)).value_or(0), 1u);
  EXPECT_EQ(first, fill[0]);
  auto inB = p.server->acceptStream(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(inB) << inB.error().message();
  EXPECT_EQ((*inB)->id(), (*b)->id());

  Bytes rest(kBudget - 1);
  ASSERT_FALSE(readFull(**in, rest));
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), fill.begin() + 1));
}

TEST(Session, UnreadStreamDoesNotHoldUpOthers) {
  auto p = makeSessions(64 * 1024);
  auto lazy = p.client->openStream();
  ASSERT_TRUE(lazy);
  auto lazyIn = p.server->acceptStream();
  ASSERT_TRUE(lazyIn);
  // Far more than the pipe or one stream's share would hold, nobody reads it.
  Bytes big(3 * 1024 * 1024, 'L');
  ASSERT_TRUE((*lazy)->write(big));
  auto back = p.server->openStream();
  ASSERT_TRUE(back);
  ASSERT_TRUE((*back)->write(big));  // and the other way round

  for (int i = 0; i < 20; ++i) {
    auto st = p.client->openStream();
    ASSERT_TRUE(st);
    auto in = p.server->acceptStream();
    ASSERT_TRUE(in);
    ASSERT_TRUE((*st)->write(bytesOf("ping")));
    uint8_t buf[4];
    ASSERT_FALSE(readFull(**in, buf));
    ASSERT_TRUE((*in)->write(bytesOf("pong")));
    ASSERT_FALSE((*in)->close());
    Error end;
    EXPECT_EQ(readToEnd(**st, &end), "pong");
    EXPECT_TRUE(end.is(ErrEOF)) << "the close frame passed";
    (*st)->close();
  }
  (*lazy)->close();
  EXPECT_EQ(readToEnd(**lazyIn), std::string(big.begin(), big.end()));
  auto backIn = p.client->acceptStream();
  ASSERT_TRUE(backIn);
  (*back)->close();
  EXPECT_EQ(readToEnd(**backIn).size(), big.size());
}

TEST(Session, TwoThousandStreamsLeaveNothingBehind) {
  realClock();  // its timer thread is not ours to count
  size_t before = threadCount();
  {
    auto p = makeSessions();
    EXPECT_EQ(threadCount(), before + 4);
    constexpr int kStreams = 2000;
    std::thread server([&] {
      for (int i = 0; i < kStreams; ++i) {
        auto in = p.server->acceptStream();
        ASSERT_TRUE(in);
        EXPECT_EQ(readToEnd(**in), "0123456789");
        (*in)->close();
      }
    });
    for (int i = 0; i < kStreams; ++i) {
      auto st = p.client->openStream();
      ASSERT_TRUE(st);
      ASSERT_TRUE((*st)->write(bytesOf("0123456789")));
      ASSERT_FALSE((*st)->close());
    }
    server.join();
    EXPECT_TRUE(waitUntilTrue([&] { return p.client->numStreams() == 0 && p.server->numStreams() == 0; }));
    EXPECT_EQ(threadCount(), before + 4);
    EXPECT_FALSE(p.client->close());
    EXPECT_FALSE(p.server->close());
  }
  EXPECT_EQ(threadCount(), before);
}

TEST(Session, PassedDeadlinesFailAtOnce) {
  auto p = makeSessions();
  auto st = p.client->openStream();
  ASSERT_TRUE(st);
  auto in = p.server->acceptStream();
  ASSERT_TRUE(in);
  ASSERT_TRUE((*st)->write(bytesOf("data")));
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  (*in)->setReadDeadline(past);
  (*in)->setWriteDeadline(past);
  uint8_t buf[4];
  auto r = (*in)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout));
  auto w = (*in)->write(bytesOf("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrTimeout));
  // Cleared, the stream works on and lost nothing.
  (*in)->setDeadline(kNoDeadline);
  ASSERT_FALSE(readFull(**in, buf));
  EXPECT_EQ(str(buf), "data");
}

TEST(Session, DeadlinesOnTheSessionClock) {
  auto clock = std::make_shared<ManualClock>();
  // A small pipe and a peer that never reads: the session cannot write.
  auto p = rawPeer(Role::client, 1024, clock);
  auto st = p.session->openStream();
  ASSERT_TRUE(st);
  p.readBytes(8);

  // A read waiting for data ends when its deadline passes.
  (*st)->setReadDeadline(clock->now() + std::chrono::seconds(2));
  auto reading = std::async(std::launch::async, [&] {
    uint8_t b[1];
    return (*st)->read(b);
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(2));
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout));

  // Another stream's write gets the writing task stuck: the peer takes the
  // start of its first frame, then nothing more.
  auto other = p.session->openStream();
  ASSERT_TRUE(other);
  p.readBytes(8);
  Bytes stuck(100000, 's');
  auto stuckWrite = std::async(std::launch::async, [&] { return (*other)->write(stuck); });
  EXPECT_EQ(p.readBytes(12), (Bytes{0x01, 0x02, 0xff, 0x7f, 0x05, 0x00, 0x00, 0x00, 's', 's', 's', 's'}));

  // A write held up by the session ends when its deadline passes.
  (*st)->setWriteDeadline(clock->now() + std::chrono::seconds(5));
  Bytes big(100000, 'w');
  auto writing = std::async(std::launch::async, [&] { return (*st)->write(big); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(5));
  auto w = writing.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrTimeout));

  // Control frames give up after 30 s with "timeout".
  std::atomic<bool> closed{false};
  auto closing = std::async(std::launch::async, [&] {
    Error e = (*st)->close();
    closed = true;
    return e;
  });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(29));
  EXPECT_FALSE(closed.load());
  clock->advance(std::chrono::seconds(1));
  Error e = closing.get();
  EXPECT_EQ(e.message(), "timeout");
  EXPECT_TRUE(e.is(ErrControlTimeout));
  EXPECT_TRUE(e.is(ErrTimeout));

  auto opening = std::async(std::launch::async, [&] { return p.session->openStream(); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(std::chrono::seconds(30));
  auto o = opening.get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "timeout");
  p.session->close();
  EXPECT_FALSE(stuckWrite.get());
}

TEST(Session, CloseEndsEveryStreamAndAccept) {
  auto p = makeSessions();
  auto st = p.client->openStream();
  ASSERT_TRUE(st);
  auto in = p.server->acceptStream();
  ASSERT_TRUE(in);
  auto reading = std::async(std::launch::async, [&] { return readToEnd(**st); });
  auto accepting = std::async(std::launch::async, [&] { return p.client->acceptStream(); });
  ASSERT_FALSE(p.client->close());
  EXPECT_TRUE(p.client->close().is(ErrClosed));
  reading.get();
  auto acc = accepting.get();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(acc.error().is(ErrSessionClosed));
  EXPECT_TRUE(acc.error().is(ErrClosed));
  auto w = (*st)->write(bytesOf("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrClosed));
  // The peer sees its connection end.
  Error end;
  readToEnd(**in, &end);
  EXPECT_TRUE(end.is(ErrSessionBroken)) << end.message();
}

TEST(Session, ListenerAdapter) {
  auto p = makeSessions();
  SmuxListenerToFakeListener ln(p.server);
  auto st = p.client->openStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->write(bytesOf("GET / HTTP/1.1\r\n\r\n")));
  auto c = ln.accept();
  ASSERT_TRUE(c);
  uint8_t buf[5];
  ASSERT_FALSE(readFull(**c, buf));
  EXPECT_EQ(str(buf), "GET /");
  EXPECT_EQ(ln.addr().str(), "pipe-b");

  // Close closes the whole session: the peer's streams and accepts end.
  auto accepting = std::async(std::launch::async, [&] { return ln.accept(); });
  ASSERT_FALSE(ln.close());
  auto acc = accepting.get();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(acc.error().is(ErrClosed));
  Error end;
  readToEnd(**st, &end);
  EXPECT_TRUE(end.is(ErrSessionBroken));
  auto peerAccept = p.client->acceptStream();
  ASSERT_FALSE(peerAccept);
  EXPECT_TRUE(peerAccept.error().is(ErrSessionBroken));
}

TEST(Session, ListenerReturnsTheSessionError) {
  auto p = makeSessions();
  SmuxListenerToFakeListener ln(p.server);
  p.client->close();
  auto c = ln.accept();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "session broken: EOF");
}

}  // namespace
}  // namespace qv::mux

namespace qv::mux {
namespace {

// A stream watched instead of read: each kind of news fires the one pending
// notification once (at once when it is already there), and readAvailable
// never waits.
TEST(Session, WatchedStreamTellsWhenAReadWouldNotWait) {
  struct Case {
    const char* name;
    std::function<void(SessionPair&, Stream& agentSide, Stream& serviceSide)> news;
    std::string readable;  // what readAvailable then gives, "" for an error
    bool before;           // the news comes before the watch
  };
  const Case cases[] = {
      {"data", [](SessionPair&, Stream&, Stream& s) { ASSERT_TRUE(s.write(bytesOf("GET / HT"))); }, "GET / HT", false},
      {"data already there", [](SessionPair&, Stream&, Stream& s) { ASSERT_TRUE(s.write(bytesOf("x"))); }, "x", true},
      {"peer's close", [](SessionPair&, Stream&, Stream& s) { ASSERT_FALSE(s.close()); }, "", false},
      {"local close", [](SessionPair&, Stream& a, Stream&) { (void)a.close(); }, "", false},
      {"session ends", [](SessionPair& p, Stream&, Stream&) { (void)p.client->close(); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makeSessions();
    auto out = p.server->openStream();
    ASSERT_TRUE(out);
    auto in = p.client->acceptStream();
    ASSERT_TRUE(in);
    Stream& watched = **in;
    uint8_t buf[64];
    auto none = watched.readAvailable(buf);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);

    std::atomic<int> fired{0};
    std::atomic<bool> hadData{false};
    auto count = [&](bool hasData) {
      hadData = hasData;
      fired++;
    };
    if (c.before) {
      c.news(p, watched, **out);
      // The data is in once a watch fires at once.
      ASSERT_TRUE(waitUntilTrue([&] {
        auto now = std::make_shared<std::atomic<bool>>(false);
        watched.notifyReadable([now](bool) { *now = true; });
        return now->load();
      }));
      watched.notifyReadable(count);
    } else {
      watched.notifyReadable(count);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(fired.load(), 0);
      c.news(p, watched, **out);
    }
    ASSERT_TRUE(waitUntilTrue([&] { return fired.load() == 1; }));
    // The news says whether bytes wait or only an end.
    EXPECT_EQ(hadData.load(), !c.readable.empty());
    auto r = watched.readAvailable(buf);
    if (c.readable.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), c.readable);
    }
    // Once only.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fired.load(), 1);
  }
}

}  // namespace
}  // namespace qv::mux
