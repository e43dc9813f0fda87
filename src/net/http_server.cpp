#include "net/http_server.hpp"

#include <openssl/crypto.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "net/beast_stream.hpp"

namespace qv::net {

namespace http = boost::beast::http;

const ErrorKind ErrServerClosed("http: Server closed");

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

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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
  };
  std::map<uint64_t, ConnInfo> conns;
  uint64_t nextId = 1;
  size_t tasks = 0;  // connection tasks still running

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
};

namespace {

TimePoint deadlineAfter(const HTTPServerOptions& o, TimePoint from, Duration d) {
  (void)o;
  return d > 0s ? from + d : kNoDeadline;
}

void serveConn(const std::shared_ptr<HTTPServer::State>& st, uint64_t id, ConnPtr conn, ContextPtr connCtx) {
  const auto& o = st->opts;
  BeastConnStream stream(conn);
  boost::beast::flat_buffer buf;
  bool first = true;
  bool hijacked = false;
  const Duration headerLimit = o.readHeaderTimeout > 0s ? o.readHeaderTimeout : o.readTimeout;
  const Duration idleLimit = o.idleTimeout > 0s ? o.idleTimeout : o.readTimeout;
  for (;;) {
    // Wait for the first byte of the next request (the idle limit on a
    // kept-alive connection), then read the header and the body within
    // their limits.
    Duration waitLimit = first ? headerLimit : idleLimit;
    conn->setReadDeadline(deadlineAfter(o, o.clock->now(), waitLimit));
    if (buf.size() == 0) {
      boost::system::error_code ec;
      size_t n = stream.read_some(buf.prepare(4096), ec);
      if (ec) break;
      buf.commit(n);
    }
    first = false;
    st->setIdle(id, false);
    TimePoint start = o.clock->now();
    conn->setReadDeadline(deadlineAfter(o, start, headerLimit));

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(o.maxBodyBytes);
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    auto reject = [&](http::status s) {
      http::response<http::string_body> r{s, 11};
      r.set(http::field::connection, "close");
      r.set(http::field::content_type, "text/plain; charset=utf-8");
      r.body() = std::string(http::obsolete_reason(s));
      r.prepare_payload();
      conn->setWriteDeadline(o.clock->now() + 5s);
      boost::system::error_code wec;
      http::write(stream, r, wec);
    };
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
    if (st->stopping()) keep = false;

    http::response<http::string_body> bres;
    bres.version(breq.version());
    bres.result(static_cast<unsigned>(resp.status));
    if (!resp.reason.empty()) bres.reason(resp.reason);
    for (const auto& [k, v] : resp.headers.all()) {
      if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
      bres.insert(k, v);
    }
    if (!resp.headers.has("Date")) bres.set(http::field::date, httpDate());
    if (!resp.body.empty() && !resp.headers.has("Content-Type"))
      bres.set(http::field::content_type, "text/plain; charset=utf-8");
    bool noBody = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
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
    if (ec) break;
    if (resp.hijack) {
      std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
      {
        std::lock_guard lk(st->mu);
        st->conns.erase(id);
      }
      hijacked = true;
      resp.hijack(conn, std::move(rest));
      break;
    }
    st->setIdle(id, true);
    if (resp.afterWrite) resp.afterWrite();
    if (!keep) break;
  }
  if (!hijacked) conn->close();
  connCtx->cancel();
}

}  // namespace

HTTPServer::HTTPServer(HTTPHandler handler, HTTPServerOptions opts) : st_(std::make_shared<State>()) {
  st_->handler = std::move(handler);
  st_->opts = std::move(opts);
  if (!st_->opts.clock) st_->opts.clock = realClock();
}

HTTPServer::~HTTPServer() {
  close();
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->tasks == 0; });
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
      st_->conns[id] = State::ConnInfo{conn, true, connCtx};
      st_->tasks++;
    }
    auto st = st_;
    std::thread([st, id, conn, connCtx]() mutable {
      serveConn(st, id, conn, connCtx);
      // Let go of the connection before reporting the task done: the
      // server's owner may tear everything down (or the process may end)
      // as soon as the count reaches zero.
      conn.reset();
      connCtx.reset();
      // This task's OpenSSL state (its random generators) is freed now, not
      // when the thread has ended: that would come after the count, and so
      // possibly after the process has gone on to exit.
      OPENSSL_thread_stop();
      std::lock_guard lk(st->mu);
      st->conns.erase(id);
      st->tasks--;
      st->cv.notify_all();
    }).detach();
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
    for (auto& [id, ci] : st_->conns)
      if (ci.idle) ci.conn->close();
    if (st_->conns.empty()) return {};
    if (ctx && ctx->done()) return ctx->err();
    // Re-check now and then: a connection becomes idle when its answer is out.
    st_->cv.wait_for(lk, std::chrono::milliseconds(20));
  }
}

void HTTPServer::close() {
  std::set<ListenerPtr> ls;
  std::vector<State::ConnInfo> cs;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    ls = st_->listeners;
    for (auto& [id, ci] : st_->conns) cs.push_back(ci);
  }
  for (auto& l : ls) l->close();
  for (auto& ci : cs) {
    ci.conn->close();
    ci.ctx->cancel();
  }
}

size_t HTTPServer::connectionCount() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

}  // namespace qv::net
