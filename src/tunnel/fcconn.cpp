#include "tunnel/fcconn.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "core/strfmt.hpp"
#include "tunnel/bbrconn.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/settings.hpp"

namespace qv::tunnel {

const ErrorKind ErrShortRead("short read due to small buffer");
const ErrorKind ErrTimeout("unable to find a connection to send that out of");

namespace {

constexpr Duration kPingInterval = std::chrono::seconds(5);
constexpr uint64_t kPongTimeoutSecs = 10;
constexpr uint64_t kFreshSecs = 7;
constexpr Duration kWriteTimeout = std::chrono::seconds(45);
constexpr Duration kEstablishPoll = std::chrono::milliseconds(100);
constexpr Duration kEstablishLimit = std::chrono::seconds(10);
constexpr Duration kLongLived = std::chrono::seconds(60);
constexpr uint64_t kMaxSendFailures = 3;
// A backend writer's buffer kept across idle ticks.
constexpr size_t kIdleWriteBuffer = 16 * 1024;

std::atomic<int64_t> gDialTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

// The platform's error for reading or writing a closed pipe.
Error closedPipe() { return Error::withText(ErrClosed, "io: read/write on closed pipe"); }

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Duration DialTimeout() { return Duration(gDialTimeoutNs.load()); }
void setDialTimeout(Duration d) { gDialTimeoutNs = d.count(); }

bool extremeDebuggingMarker() {
  static const bool on = markerExists(kExtremeDebuggingMarker);
  return on;
}

// One backend connection that is up.
struct FCConn::sendFlow {
  explicit sendFlow(std::shared_ptr<Clock> c) : writeFrame(kWriteQueueBytes, std::move(c)) {}
  // Frames waiting for this connection's writer task.
  FrameQueue writeFrame;
  // Unix seconds of the last "PONG"; 0 until the first.
  std::atomic<uint64_t> lastPong{0};
  // Unacknowledged segments, refreshed with each ping; kUnknownTXQ when it
  // cannot be read; 0 until the first refresh.
  std::atomic<uint64_t> TXQ{0};
  std::string key;
  std::string connText;
  size_t dialer = 0;
};

struct FCConn::DialerCounters {
  std::atomic<uint64_t> connects{0};
  std::atomic<uint64_t> dialFailures{0};
  std::atomic<int64_t> sinceUnix{0};
};

// The end report of one backend connection: its reader or writer task ended,
// or Close woke it.
struct FCConn::Handler {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  // Raised when the connection is being torn down: its tasks stop waiting.
  std::atomic<bool> leaving{false};
  void end() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
};

FCConn::FCConn(std::vector<DialerPtr> dailers, FCConnOptions opts)
    : dailers_(std::move(dailers)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : realClock()),
      extremeDebugging_(opts_.extremeDebugging.value_or(extremeDebuggingMarker())),
      root_(Context::withCancel(backgroundOn(clock_))),
      readFrames_(kReadQueueBytes, clock_) {
  for (size_t i = 0; i < dailers_.size(); ++i) dialerCounters_.push_back(std::make_unique<DialerCounters>());
  std::random_device rd;
  randState_ = (uint64_t{rd()} << 32) ^ rd() ^ static_cast<uint64_t>(clock_->now().time_since_epoch().count());
}

std::shared_ptr<FCConn> FCConn::NewFrameConcatConn(std::vector<DialerPtr> dailers, FCConnOptions opts) {
  std::shared_ptr<FCConn> c(new FCConn(std::move(dailers), std::move(opts)));
  TimePoint start = c->clock_->now();
  for (size_t i = 0; i < c->dailers_.size(); ++i)
    c->reconnectTasks_.emplace_back([self = c.get(), d = c->dailers_[i], i] {
      pthread_setname_np(pthread_self(), "fcc-dial");
      self->dailerReconnectLoop(d, i);
    });
  if (c->dailers_.empty()) return c;
  for (;;) {
    {
      std::unique_lock lk(c->upMu_);
      c->clock_->waitUntil(c->upCv_, lk, c->clock_->now() + kEstablishPoll,
                           [&] { return c->establishedConnections_.load() > 0; });
    }
    if (c->establishedConnections_.load() > 0) return c;
    if (c->clock_->now() - start > kEstablishLimit) {
      // Nobody will use it: stop its tasks rather than leave them dialling.
      c->close();
      return nullptr;
    }
  }
}

FCConn::~FCConn() {
  close();
  for (auto& t : reconnectTasks_) t.join();
}

uint64_t FCConn::unixNow() const {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count();
  return static_cast<uint64_t>(s);
}

uint64_t FCConn::random64() {
  std::lock_guard lk(randMu_);
  // splitmix64: plenty for flow keys and spreading redials.
  uint64_t z = (randState_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t FCConn::randIntn(uint64_t n) {
  if (opts_.randIntn) return opts_.randIntn(n) % n;
  return random64() % n;
}

void FCConn::dailerReconnectLoop(const DialerPtr& d, size_t index) {
  for (;;) {
    TimePoint start = clock_->now();
    dailerConnect(d, index);
    if (closed_.load()) return;
    Duration pause = clock_->now() - start >= kLongLived ? Duration(std::chrono::seconds(1))
                                                         : Duration(std::chrono::seconds(randIntn(10)));
    if (opts_.onRedialPause) opts_.onRedialPause(*d, pause);
    root_->sleep(pause);
    if (closed_.load()) return;
  }
}

void FCConn::dailerConnect(const DialerPtr& d, size_t index) {
  auto ctx = Context::withTimeout(root_, DialTimeout());
  auto c = d->DialContext(ctx);
  ctx->cancel();
  if (!c || !*c) {
    if (!closed_.load()) dialerCounters_[index]->dialFailures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  handleRawConn(*c, index);
}

int FCConn::openMirror() {
  std::string ep = opts_.mirrorEndpoint.empty() ? std::string(buildSettings().debugMirrorEndpoint) : opts_.mirrorEndpoint;
  auto hp = splitHostPort(ep);
  if (!hp) {
    logf("Yeet! %s", hp.error().message().c_str());
    return -1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); rc != 0) {
    logf("Yeet! %s", gai_strerror(rc));
    return -1;
  }
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    logf("Yeet! %s", sysError("dial udp " + ep, errno).message().c_str());
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

void FCConn::handleRawConn(ConnPtr raw, size_t index) {
  auto flow = std::make_shared<sendFlow>(clock_);
  uint64_t k = random64();
  flow->key = hexString(&k, sizeof k);
  flow->dialer = index;
  DialerCounters& counters = *dialerCounters_[index];
  Handler h;
  int mirror = extremeDebugging_ ? openMirror() : -1;

  // Reading the TCP information works only when nothing hides the socket.
  ConnPtr conn = raw;
  if (auto w = bbrconn::Wrap(raw)) conn = *w;
  flow->connText = strprintf("L:%s R:%s", conn->localAddr().str().c_str(), conn->remoteAddr().str().c_str());

  {
    std::lock_guard lk(handlersMu_);
    handlers_.insert(&h);
  }
  if (closed_.load()) h.end();  // Close ran before we could be woken

  // The flow is entered before the connection is counted, so whoever sees
  // the count go up (NewFrameConcatConn) also finds a sender.
  {
    std::lock_guard lk(l_);
    writer_[flow->key] = flow;
  }
  counters.connects.fetch_add(1, std::memory_order_relaxed);
  counters.sinceUnix.store(static_cast<int64_t>(unixNow()), std::memory_order_relaxed);
  establishedConnections_ += 1;
  {
    std::lock_guard lk(upMu_);
    upCv_.notify_all();
  }
  // Two tasks per backend connection. Their number is bounded by the
  // dialers: each keeps at most one backend connection up, and the dialer
  // list is fixed when the tunnel is assembled.
  std::thread reader([&] {
    pthread_setname_np(pthread_self(), "fcc-read");
    backendReader(*conn, *flow, h, mirror);
  });
  std::thread writerTask([&] {
    pthread_setname_np(pthread_self(), "fcc-write");
    backendWriter(*conn, *flow, h, mirror);
  });

  {
    std::unique_lock lk(h.mu);
    h.cv.wait(lk, [&] { return h.ended; });
  }

  {
    std::lock_guard lk(l_);
    writer_.erase(flow->key);
  }
  counters.sinceUnix.store(static_cast<int64_t>(unixNow()), std::memory_order_relaxed);
  establishedConnections_ -= 1;
  conn->close();
  // Release the tasks from every wait: the frame slot, the read queue.
  h.leaving = true;
  flow->writeFrame.close(true);
  readFrames_.kick();
  reader.join();
  writerTask.join();
  {
    std::lock_guard lk(handlersMu_);
    handlers_.erase(&h);
  }
  if (mirror >= 0) ::close(mirror);
}

void FCConn::backendReader(Conn& conn, sendFlow& flow, Handler& h, int mirror) {
  FrameReader fr;
  // The data frames of one read go to Read together: one lock, one wake-up.
  std::vector<std::span<const uint8_t>> data;
  data.reserve(64);
  for (;;) {
    bool stop = false;
    data.clear();
    while (auto p = fr.next()) {
      if (mirror >= 0) [[maybe_unused]] auto r = ::send(mirror, p->data(), p->size(), MSG_DONTWAIT);
      switch (classifyFrame(*p)) {
        case FrameKind::Empty:
          break;
        case FrameKind::Ping:
          seenPingFromPeer_ = true;
          if (flow.writeFrame.push(asBytes(kPong), kNoDeadline, &h.leaving) != FrameQueue::Status::Ok) stop = true;
          break;
        case FrameKind::Pong:
          flow.lastPong = unixNow();
          break;
        case FrameKind::Data:
          data.push_back(*p);
          break;
      }
      if (stop) break;
    }
    size_t queued = 0;
    if (!stop && !data.empty() &&
        readFrames_.pushAll(data, queued, kNoDeadline, &h.leaving) != FrameQueue::Status::Ok)
      stop = true;
    if (stop) break;
    auto n = conn.read(fr.space());
    if (!n) break;
    fr.commit(*n);
  }
  h.end();
}

void FCConn::backendWriter(Conn& conn, sendFlow& flow, Handler& h, int mirror) {
  // Everything that waits in the queue goes out with one write: under load
  // that is many frames per TLS write and per system call.
  FrameBytes out;
  // Writes `out`; false when the connection is no good any more.
  auto send = [&] {
    auto r = conn.write(out);
    if (mirror >= 0) {
      for (size_t at = 0; at + kFrameHeader <= out.size();) {
        size_t len = (size_t{out[at]} << 8) | out[at + 1];
        [[maybe_unused]] auto m = ::send(mirror, out.data() + at + kFrameHeader, len, MSG_DONTWAIT);
        at += kFrameHeader + len;
      }
    }
    if (!r) {
      logf("[%s]breaking out %s", flow.connText.c_str(), r.error().message().c_str());
      return false;
    }
    if (*r < out.size()) {
      logf("[%s]incorrect size frame %s", flow.connText.c_str(), "<nil>");
      return false;
    }
    return true;
  };

  TimePoint nextTick = clock_->now() + kPingInterval;
  for (;;) {
    out.clear();
    auto st = flow.writeFrame.takeAll(out, nextTick);
    if (st == FrameQueue::Status::Closed) break;
    TimePoint now = clock_->now();
    if (now >= nextTick) {
      // A tick, whether the queue ran dry or not: under a steady load it may
      // never be empty when the writer comes back for more, and a tick that
      // waited for that would leave the connection unprobed until it timed
      // out on its own silence. Ticks that passed while we were busy are
      // dropped.
      while (nextTick <= now) nextTick += kPingInterval;
      if (closed_.load()) break;
      uint64_t last = flow.lastPong.load();
      if (seenPingFromPeer_.load() && last != 0 && unixNow() - last > kPongTimeoutSecs) {
        logf("[%s]timeout", flow.connText.c_str());
        conn.close();
        break;
      }
      uint64_t txq = kUnknownTXQ;
      if (auto* b = dynamic_cast<bbrconn*>(&conn)) {
        if (auto ti = b->tcpInfo()) txq = ti->TXQ;
      }
      flow.TXQ = txq;
      if (st == FrameQueue::Status::Timeout) {
        // What a burst made the queues and the write buffer grow to goes
        // back once they are empty; under steady load that costs one
        // regrowth per tick.
        flow.writeFrame.trim();
        readFrames_.trim();
        if (out.capacity() > kIdleWriteBuffer) FrameBytes().swap(out);
      }
      // The writer is the only consumer of its own queue, so the ping goes
      // straight out (behind what was taken) instead of queueing behind
      // itself.
      appendFrame(out, asBytes(kPing));
    } else if (st == FrameQueue::Status::Timeout) {
      continue;  // woken early
    }
    if (!send()) break;
  }
  h.end();
}

std::shared_ptr<FCConn::sendFlow> FCConn::fetchGoodSender() {
  // The list sorted by lastPong, newest first, then the first fresh flow
  // with an empty send queue, else the first fresh one, else the first:
  // that is the newest pong within each of those groups, found in one pass
  // without building the list (this runs for every message).
  std::lock_guard lk(l_);
  uint64_t now = unixNow();
  const std::shared_ptr<sendFlow>*freshIdle = nullptr, *fresh = nullptr, *newest = nullptr;
  auto take = [](const std::shared_ptr<sendFlow>*& best, const std::shared_ptr<sendFlow>& f, uint64_t pong) {
    if (!best || pong > (*best)->lastPong.load()) best = &f;
  };
  for (auto& [k, f] : writer_) {
    uint64_t pong = f->lastPong.load();
    take(newest, f, pong);
    if (now - pong > kFreshSecs) continue;
    take(fresh, f, pong);
    if (f->TXQ.load() == 0) take(freshIdle, f, pong);
  }
  for (auto* p : {freshIdle, fresh, newest})
    if (p) return *p;
  return nullptr;
}

Result<size_t> FCConn::write(std::span<const uint8_t> msg) {
  if (closed_.load()) return fail(closedPipe());
  TimePoint deadline = clock_->now() + kWriteTimeout;
  auto flow = fetchGoodSender();
  if (!flow) {
    logf("FCC: Attempted to send a frame with no bonded connections established");
    if (sendFailureCount_.fetch_add(1) + 1 > kMaxSendFailures) {
      close();
      return fail(Error(ErrTimeout).also(qv::ErrTimeout));
    }
    return msg.size();
  }
  if (msg.size() > kMaxFramePayload) {
    // No frame can carry it; the link drops it like any other loss.
    logf("attempted to send frame that was bigger than 2^16, frame dropped");
    return msg.size();
  }
  if (auto e = pushOutcome(flow->writeFrame.push(msg, deadline))) return fail(e);
  if (extremeDebugging_) logf("FCC debug: wrote %zu to frame write channel", msg.size());
  return msg.size();
}

Error FCConn::pushOutcome(FrameQueue::Status st) {
  switch (st) {
    case FrameQueue::Status::Ok:
    case FrameQueue::Status::Aborted:
    case FrameQueue::Status::ShortBuffer:
      return {};
    case FrameQueue::Status::Timeout:
      if (sendFailureCount_.fetch_add(1) + 1 > kMaxSendFailures) close();
      return Error(ErrTimeout).also(qv::ErrTimeout);
    case FrameQueue::Status::Closed:
      // The chosen connection ended under us: the message is lost like any
      // other on a lossy link, unless the whole connection was closed.
      return closed_.load() ? closedPipe() : Error();
  }
  return {};
}

Error FCConn::writeMessages(std::span<const std::span<const uint8_t>> msgs) {
  if (closed_.load()) return closedPipe();
  std::shared_ptr<sendFlow> flow;
  bool fits = std::all_of(msgs.begin(), msgs.end(), [](auto m) { return m.size() <= kMaxFramePayload; });
  // Without a sender, or with a message no frame can carry, each message
  // takes the single-message path (its accounting and its logs).
  if (fits && msgs.size() > 1) flow = fetchGoodSender();
  if (!flow) return Conn::writeMessages(msgs);
  size_t done = 0;
  if (auto e = pushOutcome(flow->writeFrame.pushAll(msgs, done, clock_->now() + kWriteTimeout))) return e;
  if (extremeDebugging_)
    for (auto m : msgs) logf("FCC debug: wrote %zu to frame write channel", m.size());
  return {};
}

Conn::TryWrite FCConn::tryWriteMessages(std::span<const std::span<const uint8_t>> msgs) {
  if (closed_.load()) return {false, closedPipe()};
  bool fits = std::all_of(msgs.begin(), msgs.end(), [](auto m) { return m.size() <= kMaxFramePayload; });
  // Without a sender, or with a message no frame can carry, the waiting
  // path has the accounting and the logs.
  std::shared_ptr<sendFlow> flow = fits ? fetchGoodSender() : nullptr;
  if (!flow) return {true, {}};
  auto st = flow->writeFrame.tryPushAll(msgs);
  if (st == FrameQueue::Status::Timeout) return {true, {}};
  if (st == FrameQueue::Status::Ok && extremeDebugging_)
    for (auto m : msgs) logf("FCC debug: wrote %zu to frame write channel", m.size());
  return {false, pushOutcome(st)};
}

Result<size_t> FCConn::read(std::span<uint8_t> buf) {
  if (closed_.load()) return fail(closedPipe());
  size_t n = 0;
  auto st = readFrames_.pop(buf, n, kNoDeadline);
  if (st != FrameQueue::Status::Ok && st != FrameQueue::Status::ShortBuffer) return fail(closedPipe());
  if (extremeDebugging_) {
    logf("%zu", buf.size());
    logf("FCC debug: read %zu bytes into the read channel", n);
  }
  if (st == FrameQueue::Status::ShortBuffer) return fail(Error(ErrShortRead).also(ErrShortBuffer));
  return n;
}

Error FCConn::readMessagesUntil(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes,
                                TimePoint deadline) {
  if (closed_.load()) return closedPipe();
  auto st = readFrames_.popMany(buf, maxEach, sizes, deadline);
  // The wait timed out (qv::ErrTimeout), not the tunnel's ErrTimeout for writes.
  if (st == FrameQueue::Status::Timeout) return qv::ErrTimeout;
  if (st != FrameQueue::Status::Ok && st != FrameQueue::Status::ShortBuffer) return closedPipe();
  if (extremeDebugging_)
    for (size_t n : sizes) logf("FCC debug: read %zu bytes into the read channel", n);
  if (st == FrameQueue::Status::ShortBuffer) return Error(ErrShortRead).also(ErrShortBuffer);
  return {};
}

Error FCConn::close() {
  if (closed_.exchange(1)) return {};
  // Nothing arrives after Close: a waiting Read ends with the closed error.
  readFrames_.close(true);
  {
    std::lock_guard lk(handlersMu_);
    for (auto* h : handlers_) h->end();
  }
  root_->cancel();
  return {};
}

std::vector<FCConn::FlowInfo> FCConn::flows() const {
  std::lock_guard lk(l_);
  std::vector<FlowInfo> out;
  for (auto& [k, f] : writer_) out.push_back({k, f->connText, f->lastPong.load(), f->TXQ.load()});
  return out;
}

std::vector<FCConn::BackendInfo> FCConn::backends() const {
  std::vector<BackendInfo> out(dailers_.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].dialer = i;
    out[i].connects = dialerCounters_[i]->connects.load(std::memory_order_relaxed);
    out[i].dialFailures = dialerCounters_[i]->dialFailures.load(std::memory_order_relaxed);
    out[i].sinceUnix = dialerCounters_[i]->sinceUnix.load(std::memory_order_relaxed);
  }
  std::lock_guard lk(l_);
  for (auto& [k, f] : writer_) {
    if (f->dialer >= out.size()) continue;
    BackendInfo& b = out[f->dialer];
    b.up = true;
    b.connText = f->connText;
    b.lastPong = f->lastPong.load();
    b.TXQ = f->TXQ.load();
  }
  return out;
}

}  // namespace qv::tunnel
