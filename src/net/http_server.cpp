#include "net/http_server.hpp"

#include <openssl/crypto.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <pthread.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "net/beast_stream.hpp"

namespace qv::net {

namespace http = boost::beast::http;

const ErrorKind ErrServerClosed("http: Server closed");
const ErrorKind ErrBodyEnded("http: write after the end of a streamed body");

namespace {

class TCPListenerAdapter final : public Listener {
 public:
  explicit TCPListenerAdapter(std::shared_ptr<TCPListener> l) : l_(std::move(l)) {}
  Result<ConnPtr> accept() override {
    auto c = l_->accept();
    if (!c) return fail(c.error());
    return ConnPtr(*c);
  }
  void close() override { l_->close(); }
  Addr addr() const override { return l_->addr(); }

 private:
  std::shared_ptr<TCPListener> l_;
};

class FuncListener final : public Listener {
 public:
  FuncListener(std::function<Result<ConnPtr>()> a, std::function<void()> c) : a_(std::move(a)), c_(std::move(c)) {}
  Result<ConnPtr> accept() override { return a_(); }
  void close() override {
    if (c_) c_();
  }

 private:
  std::function<Result<ConnPtr>()> a_;
  std::function<void()> c_;
};

class TLSListener final : public Listener {
 public:
  TLSListener(ListenerPtr inner, std::shared_ptr<const TLSContext> ctx) : inner_(std::move(inner)), ctx_(ctx) {}
  Result<ConnPtr> accept() override {
    for (;;) {
      auto c = inner_->accept();
      if (!c) return fail(c.error());
      auto t = TLSConn::server(*c, ctx_);
      if (t) return ConnPtr(*t);
      (*c)->close();
    }
  }
  void close() override { inner_->close(); }
  Addr addr() const override { return inner_->addr(); }

 private:
  ListenerPtr inner_;
  std::shared_ptr<const TLSContext> ctx_;
};

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

ListenerPtr tcpListener(std::shared_ptr<TCPListener> l) { return std::make_shared<TCPListenerAdapter>(std::move(l)); }
ListenerPtr funcListener(std::function<Result<ConnPtr>()> accept, std::function<void()> close) {
  return std::make_shared<FuncListener>(std::move(accept), std::move(close));
}
ListenerPtr tlsListener(ListenerPtr inner, std::shared_ptr<const TLSContext> ctx) {
  return std::make_shared<TLSListener>(std::move(inner), std::move(ctx));
}

struct HTTPServer::State {
  HTTPHandler handler;
  HTTPServerOptions opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;         // no more serving
  bool shuttingDown = false;   // connections end after their current request
  std::set<ListenerPtr> listeners;
  struct ConnInfo {
    ConnPtr conn;
    bool idle = true;
    ContextPtr ctx;
    bool shutClosed = false;  // closed by shutdown() already

    // ---- pool only
    enum class Phase : uint8_t { parked, queued, busy };
    Phase phase = Phase::busy;
    ReadinessConn* ready = nullptr;  // the connection itself, when it can tell
    // Bytes read ahead of a request head, and how far they have been
    // searched for its end.
    std::string pending;
    size_t scanned = 0;
    bool first = true;               // no request seen yet
    TimePoint start = kNoDeadline;   // first byte of the head being read
    TimePoint deadline = kNoDeadline;  // while parked: when waiting ends it
  };
  std::map<uint64_t, ConnInfo> conns;
  uint64_t nextId = 1;
  size_t tasks = 0;  // connection and pool tasks still running

  // ---- pool
  std::condition_variable watchCv;   // the watching task: news, earlier deadlines, close
  std::condition_variable workCv;    // the workers: requests, close
  std::set<std::pair<TimePoint, uint64_t>> deadlines;  // parked connections
  // Parked connections with news, for the watcher: those with bytes first,
  // so that a request is read ahead of a flood of streams that only ended.
  std::deque<uint64_t> dataQ;
  std::deque<uint64_t> readyQ;       // the others (an end, a passed deadline)
  std::deque<uint64_t> requestQ;     // complete heads, for the workers
  TimePoint watchingUntil = kNoDeadline;
  bool watchWake = false;
  bool watcherUp = false;
  bool poolStop = false;             // close(): the pool's tasks end
  size_t workersUp = 0;
  size_t workersStarting = 0;  // started, not yet looking for work
  size_t workersWaiting = 0;   // looking for work
  size_t inProgress = 0;
  size_t parked = 0;

  void setIdle(uint64_t id, bool idle) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.idle = idle;
    cv.notify_all();
  }
  bool stopping() const {
    std::lock_guard lk(mu);
    return closed || shuttingDown;
  }
  bool pooled() const { return opts.workers > 0; }
  bool startTask(std::function<void()> fn) {
    return opts.startTask ? opts.startTask(std::move(fn)) : startDetachedTask(std::move(fn));
  }
  // A parked connection has news (called under the connection's own lock:
  // only hands the news on).
  void onReadable(uint64_t id, bool hasData) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it == conns.end() || it->second.phase != ConnInfo::Phase::parked) return;
    deadlines.erase({it->second.deadline, id});
    it->second.phase = ConnInfo::Phase::queued;
    parked--;
    (hasData ? dataQ : readyQ).push_back(id);
    watchCv.notify_one();
  }
};

namespace {

using State = HTTPServer::State;
using ConnInfo = State::ConnInfo;

// Takes a connection off the books. Its record goes after the lock is let
// go: the last handle of a connection may take the connection's own lock,
// under which the connection reports news back to the server.
void forget(const std::shared_ptr<State>& st, uint64_t id) {
  decltype(st->conns)::node_type node;
  std::lock_guard lk(st->mu);
  node = st->conns.extract(id);
  st->cv.notify_all();
}

TimePoint deadlineAfter(const HTTPServerOptions& o, TimePoint from, Duration d) {
  (void)o;
  return d > 0s ? from + d : kNoDeadline;
}

Duration headerLimitOf(const HTTPServerOptions& o) {
  return o.readHeaderTimeout > 0s ? o.readHeaderTimeout : o.readTimeout;
}
Duration idleLimitOf(const HTTPServerOptions& o) { return o.idleTimeout > 0s ? o.idleTimeout : o.readTimeout; }

// A short plain answer that ends the connection (malformed or refused
// requests).
void writeReject(BeastConnStream& stream, const ConnPtr& conn, const HTTPServerOptions& o, http::status s) {
  http::response<http::string_body> r{s, 11};
  r.set(http::field::connection, "close");
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::string(http::obsolete_reason(s));
  r.prepare_payload();
  conn->setWriteDeadline(o.clock->now() + 5s);
  boost::system::error_code wec;
  http::write(stream, r, wec);
}

// How serveRequests left the connection.
struct Served {
  enum class How { ended, park, hijacked, streamed } how = How::ended;
  // park: bytes of the next request already read; hijacked, streamed: the
  // function to run and the bytes read past the request.
  std::string rest;
  std::function<void(ConnPtr, std::string)> hijack;
  // streamed: the head is out; the body is the stream function's.
  std::function<void(BodyWriter&)> stream;
  std::function<void()> afterWrite;
  bool chunked = false;  // HTTP/1.1: chunks; HTTP/1.0: up to the close
  bool keep = false;     // the connection serves on after the body
};

// The status line and the handler's header fields (its framing ones aside:
// the server frames the body itself), with a Date unless it set one.
template <class Body>
void putHead(http::response<Body>& m, const Response& resp, unsigned version) {
  m.version(version);
  m.result(static_cast<unsigned>(resp.status));
  if (!resp.reason.empty()) m.reason(resp.reason);
  for (const auto& [k, v] : resp.headers.all()) {
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
    m.insert(k, v);
  }
  if (!resp.headers.has("Date")) m.set(http::field::date, httpDate());
}

// Statuses whose answers never carry a body.
bool statusHasNoBody(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// Whether the handler asked for the connection to end after its answer.
bool asksClose(const Headers& h) {
  for (const auto& v : h.values("Connection"))
    if (hasToken(v, "close")) return true;
  return false;
}

// The body of a streamed answer, straight onto the connection: every write
// is one write of the connection, so nothing waits in a buffer.
class ConnBodyWriter final : public BodyWriter {
 public:
  ConnBodyWriter(ConnPtr conn, bool chunked) : conn_(std::move(conn)), chunked_(chunked) {}
  Error write(std::string_view data) override {
    if (ended_) return err_ ? err_ : Error(ErrBodyEnded);
    if (err_ || data.empty()) return err_;
    std::string out;
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      out.reserve(data.size() + 16);
      out += size;
      out += data;
      out += "\r\n";
    } else {
      out.assign(data);
    }
    if (auto r = writeString(*conn_, out); !r) err_ = r.error();
    return err_;
  }
  Error end() override {
    if (ended_) return err_;
    ended_ = true;
    if (!err_ && chunked_) {
      if (auto r = writeString(*conn_, "0\r\n\r\n"); !r) err_ = r.error();
    }
    return err_;
  }
  // A body cut short (the stream function failed): the client must not
  // take it for whole, so no last chunk follows.
  void abandon() {
    ended_ = true;
    if (!err_) err_ = ErrBodyEnded;
  }
  bool ok() const { return !err_; }

 private:
  ConnPtr conn_;
  bool chunked_;
  bool ended_ = false;
  Error err_;
};

// Serves the requests of one connection in turn. `initial` holds bytes
// already read of the next request (its first byte arrived at `start`);
// with `canPark` the function returns (park) instead of waiting for the
// first byte of a next request. Closes the connection unless it parks or is
// hijacked (then it is off the books already).
Served serveRequests(const std::shared_ptr<State>& st, uint64_t id, const ConnPtr& conn, const ContextPtr& connCtx,
                     std::string initial, TimePoint start, bool first, bool canPark) {
  const auto& o = st->opts;
  BeastConnStream stream(conn);
  boost::beast::flat_buffer buf;
  if (!initial.empty()) {
    auto b = buf.prepare(initial.size());
    std::memcpy(b.data(), initial.data(), initial.size());
    buf.commit(initial.size());
  }
  Served out;
  const Duration headerLimit = headerLimitOf(o);
  const Duration idleLimit = idleLimitOf(o);
  bool preRead = !initial.empty() || start != kNoDeadline;
  for (;;) {
    // Wait for the first byte of the next request (the idle limit on a
    // kept-alive connection), then read the header and the body within
    // their limits.
    if (preRead) {
      preRead = false;
    } else {
      if (buf.size() == 0 && canPark && !first) {
        out.how = Served::How::park;
        return out;
      }
      Duration waitLimit = first ? headerLimit : idleLimit;
      conn->setReadDeadline(deadlineAfter(o, o.clock->now(), waitLimit));
      if (buf.size() == 0) {
        boost::system::error_code ec;
        size_t n = stream.read_some(buf.prepare(4096), ec);
        if (ec) break;
        buf.commit(n);
      } else if (canPark) {
        // Part of a next request is here: the watcher waits for the rest.
        out.rest.assign(static_cast<const char*>(buf.data().data()), buf.size());
        out.how = Served::How::park;
        return out;
      }
      start = o.clock->now();
    }
    first = false;
    st->setIdle(id, false);
    conn->setReadDeadline(deadlineAfter(o, start, headerLimit));

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(o.maxBodyBytes);
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    auto reject = [&](http::status s) { writeReject(stream, conn, o, s); };
    if (ec) {
      if (ec == http::error::header_limit) reject(http::status::request_header_fields_too_large);
      else if (ec == http::error::body_limit) reject(http::status::payload_too_large);
      else if (ec != http::error::end_of_stream && !stream.lastError()) reject(http::status::bad_request);
      break;
    }
    TimePoint headerEnd = o.clock->now();
    conn->setWriteDeadline(deadlineAfter(o, headerEnd, o.writeTimeout));
    if (iequals(std::string(parser.get()[http::field::expect]), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(stream, cont, ec);
      if (ec) break;
    }
    conn->setReadDeadline(deadlineAfter(o, start, o.readTimeout));
    http::read(stream, buf, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit) reject(http::status::payload_too_large);
      break;
    }
    conn->setReadDeadline(kNoDeadline);
    auto& breq = parser.get();

    Request req;
    req.method = std::string(breq.method_string());
    req.url = std::string(breq.target());
    for (const auto& f : breq) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.host = std::string(breq[http::field::host]);
    req.body = std::move(breq.body());
    req.remoteAddr = conn->remoteAddr();
    req.context = connCtx;
    bool keep = breq.keep_alive();

    Response resp;
    bool failed = false;
    try {
      resp = st->handler(req);
    } catch (const std::exception& e) {
      logf("http: panic serving %s: %s", req.remoteAddr.address.c_str(), e.what());
      failed = true;
    } catch (...) {
      failed = true;
    }
    if (failed) {
      resp = Response{};
      resp.status = 500;
      resp.body = "Internal Server Error";
      keep = false;
    }
    if (st->stopping() || asksClose(resp.headers)) keep = false;

    if (resp.stream && !resp.hijack) {
      // The head now, without a length: the body follows as the stream
      // function writes it, under the write limit set above.
      http::response<http::empty_body> head;
      putHead(head, resp, breq.version());
      if (!resp.headers.has("Content-Type")) head.set(http::field::content_type, "text/plain; charset=utf-8");
      const bool statusNoBody = statusHasNoBody(resp.status);
      // A HEAD request learns the head a GET would get; the body is not run.
      const bool noBody = statusNoBody || req.method == "HEAD";
      const bool chunked = breq.version() >= 11;
      // HTTP/1.0 has no chunks: the body ends with the connection.
      if (!chunked && !noBody) keep = false;
      if (chunked && !statusNoBody) head.chunked(true);
      head.keep_alive(keep);
      http::response_serializer<http::empty_body> sr{head};
      http::write_header(stream, sr, ec);
      if (ec) {
        // What the handler left for after its answer happens all the same.
        if (resp.afterWrite) resp.afterWrite();
        break;
      }
      if (noBody) {
        conn->setWriteDeadline(kNoDeadline);
        st->setIdle(id, true);
        if (resp.afterWrite) resp.afterWrite();
        if (!keep) break;
        continue;
      }
      out.how = Served::How::streamed;
      out.rest.assign(static_cast<const char*>(buf.data().data()), buf.size());
      out.stream = std::move(resp.stream);
      out.afterWrite = std::move(resp.afterWrite);
      out.chunked = chunked;
      out.keep = keep;
      return out;
    }

    http::response<http::string_body> bres;
    putHead(bres, resp, breq.version());
    if (!resp.body.empty() && !resp.headers.has("Content-Type"))
      bres.set(http::field::content_type, "text/plain; charset=utf-8");
    bool noBody = statusHasNoBody(resp.status);
    if (!noBody) bres.content_length(resp.body.size());
    if (req.method != "HEAD" && !noBody) bres.body() = std::move(resp.body);
    if (!resp.hijack) bres.keep_alive(keep);
    if (req.method == "HEAD") {
      http::response_serializer<http::string_body> sr{bres};
      http::write_header(stream, sr, ec);
    } else {
      http::write(stream, bres, ec);
    }
    conn->setWriteDeadline(kNoDeadline);
    if (ec) {
      // What the handler left for after its answer happens all the same: a
      // client that went away before the answer (a "/shutdown" fired and
      // forgotten) does not undo what it asked for.
      if (resp.afterWrite && !resp.hijack) resp.afterWrite();
      break;
    }
    if (resp.hijack) {
      out.rest.assign(static_cast<const char*>(buf.data().data()), buf.size());
      forget(st, id);
      out.how = Served::How::hijacked;
      out.hijack = std::move(resp.hijack);
      return out;
    }
    st->setIdle(id, true);
    if (resp.afterWrite) resp.afterWrite();
    if (!keep) break;
  }
  conn->close();
  return out;
}

// A task of the server ends: let go of what it holds before the count says
// so (the owner may tear everything down, or the process exit, as soon as
// it reaches zero), and hand back this task's OpenSSL state (its random
// generators) now rather than when the thread has ended, which would come
// after the count.
void taskDone(const std::shared_ptr<State>& st) {
  OPENSSL_thread_stop();
  std::lock_guard lk(st->mu);
  st->tasks--;
  st->cv.notify_all();
}

// Runs a hijack function; one that throws ends its connection, as a
// handler that throws does, never the process.
void runHijack(const std::function<void(ConnPtr, std::string)>& fn, const ConnPtr& conn, std::string rest) {
  try {
    fn(conn, std::move(rest));
  } catch (const std::exception& e) {
    logf("http: panic serving a hijacked connection from %s: %s", conn->remoteAddr().address.c_str(), e.what());
    conn->close();
  } catch (...) {
    conn->close();
  }
}

// Runs the body of a streamed answer, then says how the connection goes on:
// ended (closed), park (back to the watcher, with the bytes of a next
// request), or whatever serving its next requests on this task gives.
Served runStream(const std::shared_ptr<State>& st, uint64_t id, const ConnPtr& conn, const ContextPtr& ctx, Served s,
                 bool canPark) {
  ConnBodyWriter body(conn, s.chunked);
  try {
    s.stream(body);
    (void)body.end();
  } catch (const std::exception& e) {
    logf("http: panic streaming to %s: %s", conn->remoteAddr().address.c_str(), e.what());
    body.abandon();
  } catch (...) {
    body.abandon();
  }
  s.stream = nullptr;
  conn->setWriteDeadline(kNoDeadline);
  if (s.afterWrite) s.afterWrite();
  s.afterWrite = nullptr;
  Served next;
  if (!body.ok() || !s.keep || st->stopping()) {
    conn->close();
    return next;
  }
  st->setIdle(id, true);
  if (canPark) {
    next.how = Served::How::park;
    next.rest = std::move(s.rest);
    return next;
  }
  TimePoint start = s.rest.empty() ? kNoDeadline : st->opts.clock->now();
  return serveRequests(st, id, conn, ctx, std::move(s.rest), start, false, false);
}

// ---- the pool ---------------------------------------------------------------
//
// One watching task keeps the quiet connections: each is a ConnInfo with
// the bytes of a request head so far and a deadline (the header or idle
// limit), and a notifyReadable registered with the connection. When bytes
// or the end arrive, the watcher reads what is there without waiting; once
// a head is complete it hands the connection to the workers, who run the
// request as a task per connection would, then give it back to be parked.
// Nothing of this blocks for a quiet connection.

// `conn` and `ctx` by value: they may be the record's own, which goes here.
void endConn(const std::shared_ptr<State>& st, uint64_t id, ConnPtr conn, ContextPtr ctx) {
  conn->close();
  ctx->cancel();
  forget(st, id);
}

void rejectBusy(const std::shared_ptr<State>& st, const ConnPtr& conn) {
  BeastConnStream stream(conn);
  writeReject(stream, conn, st->opts, http::status::service_unavailable);
}

// Parks a connection that the caller owns until it has news or its deadline
// passes. `ci` is not touched after the lock is let go: once parked, the
// connection belongs to whoever takes it next.
void park(const std::shared_ptr<State>& st, uint64_t id, TimePoint deadline) {
  ConnPtr keep;
  ReadinessConn* rc;
  {
    std::lock_guard lk(st->mu);
    auto it = st->conns.find(id);
    if (it == st->conns.end()) return;
    ConnInfo& ci = it->second;
    ci.phase = ConnInfo::Phase::parked;
    ci.idle = ci.pending.empty();
    ci.deadline = deadline;
    st->deadlines.insert({deadline, id});
    st->parked++;
    if (deadline < st->watchingUntil) {
      st->watchWake = true;
      st->watchCv.notify_one();
    }
    st->cv.notify_all();  // shutdown() closes idle connections
    keep = ci.conn;
    rc = ci.ready;
  }
  std::weak_ptr<State> weak = st;
  rc->notifyReadable([weak, id](bool hasData) {
    if (auto s = weak.lock()) s->onReadable(id, hasData);
  });
}

// The end of a request's head, searched from where the last search stopped.
bool headComplete(ConnInfo& ci) {
  size_t from = ci.scanned >= 3 ? ci.scanned - 3 : 0;
  bool found = ci.pending.find("\r\n\r\n", from) != std::string::npos;
  ci.scanned = ci.pending.size();
  return found;
}

void workerLoop(const std::shared_ptr<State>& st);
void watchLoop(const std::shared_ptr<State>& st);

// Starts the watcher when it is missing, and a worker when there is none or
// when more requests wait than workers are free to take them, up to the
// pool's size (a start refused earlier is tried again at the next
// connection or request). An idle server thus costs two tasks, and a burst
// of requests grows the pool only as far as it needs. Lock not held.
void topUpPool(const std::shared_ptr<State>& st) {
  for (;;) {
    bool watcher;
    {
      std::lock_guard lk(st->mu);
      if (st->closed) return;
      const size_t free = st->workersWaiting + st->workersStarting;
      if (!st->watcherUp) {
        watcher = true;
      } else if (st->workersUp < st->opts.workers && (st->workersUp == 0 || st->requestQ.size() > free)) {
        watcher = false;
      } else {
        return;
      }
      // Counted before the start, so that no second start is tried for the
      // same place meanwhile.
      if (watcher) {
        st->watcherUp = true;
      } else {
        st->workersUp++;
        st->workersStarting++;
      }
      st->tasks++;
    }
    bool ok = watcher ? st->startTask([st] {
      pthread_setname_np(pthread_self(), "http-watch");
      watchLoop(st);
    })
                      : st->startTask([st] {
                          pthread_setname_np(pthread_self(), "http-work");
                          workerLoop(st);
                        });
    if (!ok) {
      std::lock_guard lk(st->mu);
      if (watcher) {
        st->watcherUp = false;
      } else {
        st->workersUp--;
        st->workersStarting--;
      }
      st->tasks--;
      st->cv.notify_all();
      logf("http: cannot start a %s task", watcher ? "watching" : "worker");
      return;
    }
  }
}

// A complete head (or a connection that ended part way, or one past the
// header size): to the workers, unless too many requests are in progress.
void handOff(const std::shared_ptr<State>& st, uint64_t id, ConnInfo& ci) {
  ConnPtr conn;
  ContextPtr ctx;
  {
    std::lock_guard lk(st->mu);
    bool busy = (st->opts.maxRequests > 0 && st->inProgress >= st->opts.maxRequests) || st->workersUp == 0;
    if (busy) {
      conn = ci.conn;
      ctx = ci.ctx;
    } else {
      st->inProgress++;
      ci.phase = ConnInfo::Phase::busy;
      ci.idle = false;
      st->requestQ.push_back(id);
      st->workCv.notify_one();
    }
  }
  if (!conn) {
    topUpPool(st);
    return;
  }
  rejectBusy(st, conn);
  endConn(st, id, conn, ctx);
}

// Reads what a connection has without waiting (the watcher owns it).
void checkConn(const std::shared_ptr<State>& st, uint64_t id, ConnInfo& ci) {
  const auto& o = st->opts;
  uint8_t chunk[4096];
  bool ended = false;
  // Bytes not searched yet: a pipelined request left by the last answer.
  bool complete = ci.scanned < ci.pending.size() && headComplete(ci);
  while (!complete) {
    auto r = ci.ready->readAvailable(chunk);
    if (!r) {
      ended = true;
      break;
    }
    if (*r == 0) break;
    if (ci.start == kNoDeadline) {
      // The first byte of a head: the header limit runs from here.
      ci.start = o.clock->now();
      ci.deadline = deadlineAfter(o, ci.start, headerLimitOf(o));
    }
    ci.pending.append(reinterpret_cast<const char*>(chunk), *r);
    if (headComplete(ci) || ci.pending.size() >= o.maxHeaderBytes) {
      complete = true;
      break;
    }
  }
  if (complete || (ended && !ci.pending.empty())) {
    // The request (or the connection's end part way through one) is the
    // workers' to answer as a task per connection would.
    handOff(st, id, ci);
    return;
  }
  if (ended || (ci.deadline != kNoDeadline && o.clock->now() >= ci.deadline)) {
    endConn(st, id, ci.conn, ci.ctx);
    return;
  }
  park(st, id, ci.deadline);
}

void watchLoop(const std::shared_ptr<State>& st) {
  const auto& clock = st->opts.clock;
  std::unique_lock lk(st->mu);
  while (!st->poolStop) {
    TimePoint now = clock->now();
    while (!st->deadlines.empty() && st->deadlines.begin()->first <= now) {
      uint64_t id = st->deadlines.begin()->second;
      st->deadlines.erase(st->deadlines.begin());
      auto it = st->conns.find(id);
      if (it == st->conns.end() || it->second.phase != ConnInfo::Phase::parked) continue;
      it->second.phase = ConnInfo::Phase::queued;
      st->parked--;
      st->readyQ.push_back(id);
    }
    if (st->dataQ.empty() && st->readyQ.empty()) {
      TimePoint until = st->deadlines.empty() ? kNoDeadline : st->deadlines.begin()->first;
      st->watchingUntil = until;
      st->watchWake = false;
      clock->waitUntil(st->watchCv, lk, until, [&] {
        return st->poolStop || !st->dataQ.empty() || !st->readyQ.empty() || st->watchWake;
      });
      st->watchingUntil = kNoDeadline;
      continue;
    }
    auto& q = st->dataQ.empty() ? st->readyQ : st->dataQ;
    uint64_t id = q.front();
    q.pop_front();
    auto it = st->conns.find(id);
    if (it == st->conns.end()) continue;
    // Queued, so this task owns it; map nodes stay put.
    ConnInfo& ci = it->second;
    lk.unlock();
    checkConn(st, id, ci);
    lk.lock();
  }
  lk.unlock();
  taskDone(st);
}

// The request that a worker (or a streamed answer's task) served is over
// and its connection stays: back to the watcher, parked or with the bytes of
// a next request to look at. Lock not held.
void backToWatcher(const std::shared_ptr<State>& st, uint64_t id, std::string rest) {
  std::unique_lock lk(st->mu);
  st->inProgress--;
  auto again = st->conns.find(id);
  if (again == st->conns.end()) return;
  ConnInfo& c = again->second;
  c.first = false;
  c.pending = std::move(rest);
  c.scanned = 0;
  TimePoint now = st->opts.clock->now();
  // Part of a next request: its header limit runs; none: the idle limit.
  c.start = c.pending.empty() ? kNoDeadline : now;
  TimePoint dl = deadlineAfter(st->opts, now, c.pending.empty() ? idleLimitOf(st->opts) : headerLimitOf(st->opts));
  if (!c.pending.empty()) {
    // The watcher looks at the rest at once (it may be whole already).
    c.phase = ConnInfo::Phase::queued;
    c.deadline = dl;
    st->dataQ.push_front(id);
    st->watchCv.notify_one();
    return;
  }
  lk.unlock();
  park(st, id, dl);
}

// The connection is done with: off the books, its request no longer in
// progress. Handles go before the lock is taken (see forget()).
void endServed(const std::shared_ptr<State>& st, uint64_t id, ConnPtr conn, ContextPtr ctx) {
  conn->close();
  ctx->cancel();
  conn.reset();
  ctx.reset();
  forget(st, id);
  std::lock_guard lk(st->mu);
  st->inProgress--;
}

void settle(const std::shared_ptr<State>& st, uint64_t id, ConnPtr conn, ContextPtr ctx, Served s, bool canPark);

// A long-lived connection: a task of its own, still a request in progress
// (so their number stays within the limit).
void startHijacked(const std::shared_ptr<State>& st, ConnPtr conn, ContextPtr ctx, Served s) {
  {
    std::lock_guard g(st->mu);
    st->tasks++;
  }
  bool ok = st->startTask([st, conn, ctx, fn = std::move(s.hijack), rest = std::move(s.rest)]() mutable {
    runHijack(fn, conn, std::move(rest));
    ctx->cancel();
    conn.reset();
    ctx.reset();
    fn = nullptr;
    {
      std::lock_guard g(st->mu);
      st->inProgress--;
    }
    taskDone(st);
  });
  if (!ok) {
    logf("http: cannot start a task for a hijacked connection; closing it");
    conn->close();
    ctx->cancel();
    std::lock_guard g(st->mu);
    st->tasks--;
    st->inProgress--;
    st->cv.notify_all();
  }
}

// A streamed answer may last long: its body runs on a task of its own, a
// request in progress until it returns; the connection stays on the books
// meanwhile, so that closing the server ends it.
void startStreamed(const std::shared_ptr<State>& st, uint64_t id, ConnPtr conn, ContextPtr ctx, Served s,
                   bool canPark) {
  {
    std::lock_guard g(st->mu);
    st->tasks++;
  }
  bool ok = st->startTask([st, id, conn, ctx, s = std::move(s), canPark]() mutable {
    pthread_setname_np(pthread_self(), "http-stream");
    Served next = runStream(st, id, conn, ctx, std::move(s), canPark);
    settle(st, id, std::move(conn), std::move(ctx), std::move(next), canPark);
    taskDone(st);
  });
  if (!ok) {
    logf("http: cannot start a task for a streamed answer; closing its connection");
    {
      std::lock_guard g(st->mu);
      st->tasks--;
      st->cv.notify_all();
    }
    endServed(st, id, std::move(conn), std::move(ctx));
  }
}

// Carries on after serveRequests (or a streamed body) on a pool task. Lock
// not held.
void settle(const std::shared_ptr<State>& st, uint64_t id, ConnPtr conn, ContextPtr ctx, Served s, bool canPark) {
  switch (s.how) {
    case Served::How::park:
      conn.reset();
      ctx.reset();
      backToWatcher(st, id, std::move(s.rest));
      return;
    case Served::How::hijacked:
      startHijacked(st, std::move(conn), std::move(ctx), std::move(s));
      return;
    case Served::How::streamed:
      startStreamed(st, id, std::move(conn), std::move(ctx), std::move(s), canPark);
      return;
    case Served::How::ended:
      endServed(st, id, std::move(conn), std::move(ctx));
      return;
  }
}

void workerLoop(const std::shared_ptr<State>& st) {
  std::unique_lock lk(st->mu);
  st->workersStarting--;
  const Duration idleExit = st->opts.workerIdleExit;
  for (;;) {
    st->workersWaiting++;
    auto work = [&] { return st->poolStop || !st->requestQ.empty(); };
    bool got = idleExit > 0s ? st->workCv.wait_for(lk, idleExit, work) : (st->workCv.wait(lk, work), true);
    st->workersWaiting--;
    if (!got && st->workersUp > 1) {
      st->workersUp--;  // a quiet spell: the pool shrinks back
      break;
    }
    if (!got) continue;
    if (st->poolStop) break;
    uint64_t id = st->requestQ.front();
    st->requestQ.pop_front();
    auto it = st->conns.find(id);
    if (it == st->conns.end()) {
      st->inProgress--;
      continue;
    }
    ConnInfo& ci = it->second;
    ConnPtr conn = ci.conn;
    ContextPtr ctx = ci.ctx;
    std::string initial = std::move(ci.pending);
    ci.pending.clear();
    ci.scanned = 0;
    TimePoint start = ci.start;
    bool first = ci.first;
    const bool canPark = ci.ready != nullptr;
    lk.unlock();

    Served s = serveRequests(st, id, conn, ctx, std::move(initial), start, first, canPark);
    settle(st, id, std::move(conn), std::move(ctx), std::move(s), canPark);
    lk.lock();
  }
  lk.unlock();
  taskDone(st);
}

}  // namespace

HTTPServer::HTTPServer(HTTPHandler handler, HTTPServerOptions opts) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->opts = std::move(opts);
  if (!st_->opts.clock) st_->opts.clock = realClock();
}

HTTPServer::~HTTPServer() {
  close();
  decltype(st_->conns) rest;
  {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->tasks == 0; });
    rest.swap(st_->conns);
  }
  // The records left (parked connections) go here, outside every lock: a
  // notification still under way may hold the last reference to the
  // server's state, under the connection's own lock.
  rest.clear();
}

Error HTTPServer::serve(ListenerPtr listener) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return ErrServerClosed;
    st_->listeners.insert(listener);
  }
  for (;;) {
    auto c = listener->accept();
    if (!c) {
      std::lock_guard lk(st_->mu);
      st_->listeners.erase(listener);
      if (st_->closed) return ErrServerClosed;
      return c.error();
    }
    ConnPtr conn = *c;
    uint64_t id;
    ContextPtr connCtx = Context::withCancel(Context::background());
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) {
        conn->close();
        st_->listeners.erase(listener);
        return ErrServerClosed;
      }
      id = st_->nextId++;
      State::ConnInfo& ci = st_->conns[id];
      ci.conn = conn;
      ci.ctx = connCtx;
      st_->tasks++;
    }
    auto st = st_;
    if (st->pooled()) {
      topUpPool(st);
      bool serving, queued = false;
      {
        std::lock_guard lk(st->mu);
        serving = st->watcherUp && st->workersUp > 0;
        auto& ci = st->conns[id];
        ci.ready = dynamic_cast<ReadinessConn*>(conn.get());
        ci.phase = State::ConnInfo::Phase::busy;
        st->tasks--;  // no task of its own
        if (serving && !ci.ready) {
          // It cannot tell when it has data: a worker waits for its first
          // request as a task per connection would.
          st->inProgress++;
          ci.idle = false;
          st->requestQ.push_back(id);
          st->workCv.notify_one();
          queued = true;
        }
      }
      if (queued) {
        topUpPool(st);
        continue;
      }
      if (!serving) {
        rejectBusy(st, conn);
        endConn(st, id, conn, connCtx);
        continue;
      }
      park(st, id, deadlineAfter(st->opts, st->opts.clock->now(), headerLimitOf(st->opts)));
      continue;
    }
    bool started = st->startTask([st, id, conn, connCtx]() mutable {
      Served s = serveRequests(st, id, conn, connCtx, {}, kNoDeadline, true, false);
      while (s.how == Served::How::streamed) s = runStream(st, id, conn, connCtx, std::move(s), false);
      if (s.how == Served::How::hijacked) runHijack(s.hijack, conn, std::move(s.rest));
      s.hijack = nullptr;
      connCtx->cancel();
      conn.reset();
      connCtx.reset();
      forget(st, id);
      taskDone(st);
    });
    if (!started) {
      logf("http: cannot start a task for a connection; closing it");
      conn->close();
      connCtx->cancel();
      forget(st, id);
      std::lock_guard lk(st->mu);
      st->tasks--;
      st->cv.notify_all();
    }
  }
}

Error HTTPServer::shutdown(const ContextPtr& ctx) {
  std::set<ListenerPtr> ls;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->shuttingDown = true;
    ls = st_->listeners;
  }
  for (auto& l : ls) l->close();
  std::unique_lock lk(st_->mu);
  for (;;) {
    // Closed outside the lock: a connection may report its close back to
    // the server (notifyReadable) under its own lock.
    std::vector<ConnPtr> idle;
    for (auto& [id, ci] : st_->conns)
      if (ci.idle && !ci.shutClosed) {
        ci.shutClosed = true;
        idle.push_back(ci.conn);
      }
    if (!idle.empty()) {
      lk.unlock();
      for (auto& c : idle) c->close();
      idle.clear();
      lk.lock();
      continue;
    }
    if (st_->conns.empty()) return {};
    if (ctx && ctx->done()) return ctx->err();
    // Re-check now and then: a connection becomes idle when its answer is out.
    st_->cv.wait_for(lk, std::chrono::milliseconds(20));
  }
}

void HTTPServer::close() {
  std::set<ListenerPtr> ls;
  // Only the handles: the watching task may be reading a request head into
  // a record right now, outside the lock.
  std::vector<std::pair<ConnPtr, ContextPtr>> cs;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->poolStop = true;
    st_->watchCv.notify_all();
    st_->workCv.notify_all();
    ls = st_->listeners;
    for (auto& [id, ci] : st_->conns) cs.emplace_back(ci.conn, ci.ctx);
  }
  for (auto& l : ls) l->close();
  for (auto& [conn, ctx] : cs) {
    conn->close();
    ctx->cancel();
  }
}

size_t HTTPServer::connectionCount() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

size_t HTTPServer::parkedCount() const {
  std::lock_guard lk(st_->mu);
  return st_->parked;
}

size_t HTTPServer::requestsInProgress() const {
  std::lock_guard lk(st_->mu);
  return st_->inProgress;
}

size_t HTTPServer::poolTasks() const {
  std::lock_guard lk(st_->mu);
  return (st_->watcherUp ? 1 : 0) + st_->workersUp;
}

}  // namespace qv::net
