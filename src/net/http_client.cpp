/*
 * Sends HTTP/1.1 requests through Beast over plain or TLS connections and follows redirects.
 * HTTPClient sets the time limit, adds default headers and calls HTTPTransport::roundTrip once for
 * each hop. roundTrip takes an idle connection from the pool or dials one, writes the request,
 * reads the answer, then puts the connection back or closes it. The pool and its locks are what
 * concurrent requests share; a connection in use is out of the pool and belongs to one call alone.
 */
#include "net/http_client.hpp"

#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>

#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "net/beast_stream.hpp"

namespace qv::net {

namespace http = boost::beast::http;

const ErrorKind ErrHTTP("http");
const ErrorKind ErrBodyTooLarge("http: response body too large");
const ErrorKind ErrHeaderTooLarge("http: response header too large");
const ErrorKind ErrBadResponse("http: malformed response");
const ErrorKind ErrGzip("gzip: invalid data");
const ErrorKind ErrTooManyRedirects("stopped after too many redirects");
const ErrorKind ErrUnsupportedScheme("unsupported protocol scheme");
const ErrorKind ErrReadingBody("reading the response body");

namespace {

constexpr const char* kDefaultUserAgent = "Go-http-client/1.1";

// "Get", "Post": the operation word of request errors.
std::string opWord(const std::string& method) {
  std::string s;
  for (size_t i = 0; i < method.size(); i++)
    s.push_back(i == 0 ? method[i] : static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  return s;
}

Error requestError(const std::string& method, const std::string& url, const Error& cause) {
  return Error::withText(ErrHTTP, opWord(method) + " " + quoted(url) + ": " + cause.message()).also(cause);
}

bool idempotent(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// Why the context ended, in the words of a client time limit.
Error contextError(const ContextPtr& ctx, bool readingBody) {
  Error why = ctx->err();
  if (why.is(ErrDeadlineExceeded)) {
    return Error::withText(ErrDeadlineExceeded,
                           readingBody ? "context deadline exceeded (Client.Timeout or context cancellation "
                                         "while reading body)"
                                       : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                                         "headers)")
        .also(ErrTimeout);
  }
  return why;
}

}  // namespace

DialFunc tcpDialFunc() {
  return [](const DialTarget& t, const ContextPtr& ctx) -> Result<ConnPtr> {
    auto c = dialTCP(t.hostport(), ctx);
    if (!c) return fail(c.error());
    return ConnPtr(*c);
  };
}

// ------------------------------------------------------------------ gzip

Result<std::string> gunzip(std::string_view in, size_t maxOut) {
  std::string out;
  if (auto e = gunzipInto(in, maxOut, out)) return fail(e);
  return out;
}

// Decodes in passes of up to 16384 bytes until the last gzip member ends with no input left. Empty
// input succeeds with empty output; on failure out keeps what was decoded so far.
Error gunzipInto(std::string_view in, size_t maxOut, std::string& out) {
  out.clear();
  if (in.empty()) return {};
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::withDetail(ErrGzip, "cannot start inflate");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  Error err;
  bool ended = false;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // Tested before the append, so out never grows past maxOut: with a limit of 20000, a first
    // pass of 16384 is kept and a second of 5000 is refused, since 21384 is over. Reaching the
    // limit exactly is allowed.
    if (out.size() + got > maxOut) {
      err = ErrBodyTooLarge;
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        ended = true;
        break;
      }
      // Another member follows.
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        err = Error::withText(ErrGzip, "gzip: invalid header");
        break;
      }
      inflateReset(&zs);
      continue;
    }
    // No progress with the input used up means the data stops before its trailer. Z_OK with output
    // isn't the end yet: zlib may still hold decoded bytes, so the loop asks again.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && got == 0)) {
      if (zs.avail_in == 0) {
        err = ErrUnexpectedEOF;
        break;
      }
      continue;
    }
    if (rc != Z_OK) {
      err = Error::withText(ErrGzip, std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
      break;
    }
  }
  inflateEnd(&zs);
  if (err) return err;
  if (!ended) return ErrUnexpectedEOF;
  return {};
}

std::string gzipCompress(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the stream's settings, so it comes after the init. It covers the worst
  // case, which lets a single deflate call with Z_FINISH do all the work.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// -------------------------------------------------------------- transport

namespace {

struct PersistConn {
  ConnPtr conn;
  BeastConnStream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the last response
  TimePoint idleSince{};
  explicit PersistConn(ConnPtr c) : conn(c), stream(std::move(c)) {}
};

}  // namespace

// mu guards idle and the three tls fields. prepareTLS takes tlsMu first and then mu; taking them
// the other way round elsewhere could deadlock. Connections are added and taken at the back of a
// queue, so the latest used goes first.
struct HTTPTransport::Pool {
  mutable std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<PersistConn>>> idle;
  std::mutex tlsMu;  // held while the TLS context is being made
  std::shared_ptr<const TLSContext> tls;  // made at the first https request (or prepareTLS)
  Error tlsErr;
  bool tlsMade = false;
};

HTTPTransport::HTTPTransport(HTTPTransportOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  if (!opts_.dial) opts_.dial = tcpDialFunc();
}

HTTPTransport::~HTTPTransport() { closeIdleConnections(); }

void HTTPTransport::prepareTLS() {
  // Made outside the pool's lock, so idle connections stay usable meanwhile;
  // tlsMu lets only one task make it.
  std::lock_guard once(pool_->tlsMu);
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->tlsMade) return;
  }
  auto made = TLSContext::make(opts_.tls, TLSRole::Client);
  std::lock_guard lk(pool_->mu);
  if (made)
    pool_->tls = *made;
  else
    pool_->tlsErr = made.error();
  // Set after a failure as well: tlsErr is kept, no later call tries again, and later https
  // requests that get as far as TLS fail with it.
  pool_->tlsMade = true;
}

void HTTPTransport::closeIdleConnections() {
  // The queues are swapped out under the lock and closed after its release, so a slow close holds
  // up no request waiting for the pool.
  std::map<std::string, std::deque<std::unique_ptr<PersistConn>>> idle;
  {
    std::lock_guard lk(pool_->mu);
    idle.swap(pool_->idle);
  }
  for (auto& [k, q] : idle)
    for (auto& pc : q) pc->conn->close();
}

size_t HTTPTransport::idleConnectionCount() const {
  std::lock_guard lk(pool_->mu);
  size_t n = 0;
  for (auto& [k, q] : pool_->idle) n += q.size();
  return n;
}

// Makes one exchange without following redirects; an error status such as 404 is still a success
// here. It blocks until the body is read. maxBody bounds the body both as received and after
// gunzip, but not one handed to onBody.
Result<Response> HTTPTransport::roundTrip(const Request& req, const ContextPtr& ctxIn, size_t maxBody) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::background();
  auto u = parseURL(req.url);
  if (!u) return fail(u.error());
  if (u->scheme != "http" && u->scheme != "https")
    return fail(Error::withText(ErrUnsupportedScheme, "unsupported protocol scheme " + quoted(u->scheme)));
  const std::string key = u->scheme + "://" + u->hostport();
  // gzip is asked for only where it can be undone unseen: a caller's own Accept-Encoding means it
  // handles the coding itself, a range may cut compressed data, HEAD has no body, and onBody gets
  // its pieces undecoded.
  const bool useGzip = opts_.requestGzip && !req.headers.has("Accept-Encoding") && !req.headers.has("Range") &&
                       req.method != "HEAD" && !req.onBody;

  // The request as Beast writes it; the body is written from the caller's
  // request, not copied (an upload can be megabytes).
  http::request<http::span_body<const char>> breq;
  breq.version(11);
  breq.method_string(req.method);
  breq.target(u->requestTarget());
  breq.set(http::field::host, req.headers.has("Host") ? req.headers.get("Host") : u->hostHeader());
  for (const auto& [k, v] : req.headers.all()) {
    // Host is set already, and the length is taken from the real body below, so the caller's
    // framing headers could contradict it. insert, unlike set, keeps repeated fields.
    if (iequals(k, "Host") || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
    breq.insert(k, v);
  }
  if (!req.headers.has("User-Agent")) breq.set(http::field::user_agent, kDefaultUserAgent);
  if (useGzip) breq.set(http::field::accept_encoding, "gzip");
  if (opts_.maxIdleConnsPerHost == 0) breq.set(http::field::connection, "close");
  breq.body() = boost::beast::span<const char>(req.body.data(), req.body.size());
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    breq.content_length(req.body.size());

  // Goes round again only from the retry test below, at attempts 0, 1 and 2, so there are at most
  // four tries. Each takes an idle connection if one is left and dials otherwise.
  for (int attempt = 0;; attempt++) {
    if (ctx->done()) return fail(contextError(ctx, false));
    // An idle connection, or a new one.
    std::unique_ptr<PersistConn> pc;
    bool reused = false;
    {
      std::lock_guard lk(pool_->mu);
      auto it = pool_->idle.find(key);
      while (it != pool_->idle.end() && !it->second.empty()) {
        auto cand = std::move(it->second.back());
        it->second.pop_back();
        if (opts_.idleTimeout > 0s && std::chrono::steady_clock::now() - cand->idleSince > opts_.idleTimeout) {
          cand->conn->close();
          continue;
        }
        pc = std::move(cand);
        reused = true;
        break;
      }
    }
    if (!pc) {
      DialTarget t{u->scheme, u->host, u->portOrDefault()};
      auto raw = opts_.dial(t, ctx);
      if (!raw) return fail(ctx->done() ? contextError(ctx, false).also(raw.error()) : raw.error());
      ConnPtr conn = *raw;
      if (u->scheme == "https") {
        prepareTLS();
        std::shared_ptr<const TLSContext> tctx;
        {
          std::lock_guard lk(pool_->mu);
          tctx = pool_->tls;
          if (!tctx) {
            conn->close();
            return fail(pool_->tlsErr);
          }
        }
        auto tc = tlsClient(conn, tctx, ctx, opts_.tls.serverName.empty() ? u->host : "");
        if (!tc) return fail(ctx->done() ? contextError(ctx, false).also(tc.error()) : tc.error());
        conn = *tc;
      }
      pc = std::make_unique<PersistConn>(conn);
    }

    // The context ends the request by closing its connection.
    ConnPtr conn = pc->conn;
    // The hook holds its own reference to the connection. Unhook runs however this pass ends, a
    // retry included, so no hook stays behind on a context that outlives the request.
    uint64_t hook = ctx->onCancel([conn] { conn->close(); });
    struct Unhook {
      ContextPtr ctx;
      uint64_t id;
      ~Unhook() { ctx->removeOnCancel(id); }
    } unhook{ctx, hook};

    // The counters run over the connection's whole life, so for a reused one only the difference
    // belongs to this request.
    const uint64_t readBefore = pc->stream.bytesRead();
    const uint64_t wroteBefore = pc->stream.bytesWritten();
    boost::system::error_code ec;
    http::write(pc->stream, breq, ec);
    bool headerDone = false;
    std::optional<http::response_parser<http::string_body>> parser;
    if (!ec) {
      for (;;) {
        // A parser takes one message, so each answer gets a new one; pc->buffer is kept, as it may
        // already hold the next answer's start.
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts_.maxHeaderBytes, UINT32_MAX)));
        if (req.onBody) {
          parser->body_limit(boost::none);
        } else {
          parser->body_limit(maxBody);
        }
        // A HEAD answer may state a Content-Length yet has no body; without skip the read would
        // wait for bytes that never come.
        if (req.method == "HEAD") parser->skip(true);
        http::read_header(pc->stream, pc->buffer, *parser, ec);
        if (ec) break;
        headerDone = true;
        int status = static_cast<int>(parser->get().result_int());
        // 101 is final, as the protocol changes after it. Others, such as 100, are read and
        // dropped, and headerDone is reset so a later failure counts as waiting for the header.
        if (status >= 100 && status < 200 && status != 101) {
          // An interim answer: the real one follows.
          http::read(pc->stream, pc->buffer, *parser, ec);
          if (ec) break;
          headerDone = false;
          continue;
        }
        if (req.onHead) {
          Response head;
          head.status = status;
          head.reason = std::string(parser->get().reason());
          for (const auto& f : parser->get()) head.headers.add(std::string(f.name_string()), std::string(f.value()));
          head.requestURL = req.url;
          req.onHead(head);
        }
        if (req.onBody) {
          // Handed over as it comes: a streamed answer may last minutes.
          while (!parser->is_done()) {
            http::read_some(pc->stream, pc->buffer, *parser, ec);
            auto& got = parser->get().body();
            // Clearing each piece keeps memory flat. It is handed over before ec is tested, so
            // bytes ahead of a failure still reach the caller.
            if (!got.empty()) {
              req.onBody(got);
              got.clear();
            }
            if (ec) break;
          }
        } else {
          http::read(pc->stream, pc->buffer, *parser, ec);
        }
        break;
      }
    }
    if (ec) {
      pc->conn->close();
      // A kept-alive connection the server had already dropped: try again on
      // a new one when the request cannot have been acted upon.
      bool nothingBack = pc->stream.bytesRead() == readBefore;
      bool nothingSent = pc->stream.bytesWritten() == wroteBefore;
      // With no byte back, a request that never left may be repeated whatever its method; once
      // bytes went out, only an idempotent one may. So a GET sent into a dropped connection is
      // retried, but a POST of which 200 bytes left is not.
      if (!ctx->done() && reused && nothingBack && (nothingSent || idempotent(req.method)) && attempt < 3) continue;
      auto why = [&]() -> Error {
        if (ctx->done()) return contextError(ctx, headerDone);
        if (ec == http::error::body_limit)
          return Error::withDetail(ErrBodyTooLarge, "over " + std::to_string(maxBody) + " bytes");
        if (ec == http::error::header_limit) return ErrHeaderTooLarge;
        // end_of_stream means no byte of an answer came, partial_message that it broke off midway.
        // Both are tested ahead of lastError(), which would show the same end of stream for
        // either.
        if (ec == http::error::end_of_stream) return ErrEOF;
        if (ec == http::error::partial_message) return ErrUnexpectedEOF;
        if (pc->stream.lastError()) return pc->stream.lastError();
        return Error::withDetail(ErrBadResponse, ec.message());
      }();
      return fail(headerDone ? why.also(ErrReadingBody) : why);
    }

    auto& bres = parser->get();
    Response resp;
    resp.status = static_cast<int>(bres.result_int());
    resp.reason = std::string(bres.reason());
    for (const auto& f : bres) resp.headers.add(std::string(f.name_string()), std::string(f.value()));
    resp.body = std::move(bres.body());
    resp.requestURL = req.url;
    // need_eof() marks a body that ends with the connection itself, so nothing is left to reuse;
    // after a 101 the connection no longer speaks HTTP.
    bool keep = bres.keep_alive() && !parser->need_eof() && opts_.maxIdleConnsPerHost > 0 && resp.status != 101;

    if (useGzip && iequals(resp.headers.get("Content-Encoding"), "gzip")) {
      auto plain = gunzip(resp.body, maxBody);
      if (!plain) {
        pc->conn->close();
        if (plain.error().is(ErrBodyTooLarge))
          return fail(Error::withDetail(ErrBodyTooLarge, "over " + std::to_string(maxBody) + " bytes")
                          .also(ErrReadingBody));
        return fail(plain.error().also(ErrReadingBody));
      }
      resp.body = std::move(*plain);
      resp.headers.del("Content-Encoding");
      resp.headers.del("Content-Length");
    }

    // The hook goes before the connection is pooled; otherwise a late cancel of this context would
    // close it under another request. done() is read after the removal, so a cancel that came just
    // before isn't missed.
    ctx->removeOnCancel(hook);
    unhook.id = 0;
    if (ctx->done()) keep = false;  // the hook may have closed it
    if (keep) {
      pc->idleSince = std::chrono::steady_clock::now();
      std::lock_guard lk(pool_->mu);
      auto& q = pool_->idle[key];
      if (q.size() < opts_.maxIdleConnsPerHost) {
        q.push_back(std::move(pc));
      } else {
        pc->conn->close();
      }
    } else {
      pc->conn->close();
    }
    return resp;
  }
}

bool isBodyReadError(const Error& e) {
  // A body announced as too large is refused with its header already.
  return e.is(ErrReadingBody) || e.is(ErrBodyTooLarge);
}

// ----------------------------------------------------------------- client

RedirectPolicy followRedirects(size_t n) {
  // via holds the requests already sent, the first included, so with n = 3 two redirects are
  // followed and the third is refused; n = 0 refuses the first.
  return [n](const Request&, const std::vector<Request>& via) -> Error {
    if (via.size() >= n)
      return Error::withText(ErrTooManyRedirects, "stopped after " + std::to_string(n) + " redirects");
    return {};
  };
}

RedirectPolicy refuseRedirects(Error err) {
  return [err](const Request&, const std::vector<Request>&) { return err; };
}

HTTPClient::HTTPClient(std::shared_ptr<HTTPTransport> t, HTTPClientOptions opts)
    : transport_(std::move(t)), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = realClock();
}

Result<Response> HTTPClient::do_(const Request& reqIn, const ContextPtr& parent) {
  // One context spans the whole chain, so the timeout covers all hops and their bodies together,
  // not each by itself. Zero adds no limit, though the parent's still holds.
  ContextPtr base = parent ? parent : backgroundOn(opts_.clock);
  ContextPtr ctx = opts_.timeout > 0s ? Context::withTimeout(base, opts_.timeout) : Context::withCancel(base);
  struct Cancel {
    ContextPtr c;
    ~Cancel() { c->cancel(); }  // releases its timer at once
  } cancelAtEnd{ctx};

  Request req = reqIn;
  for (const auto& [k, v] : opts_.defaultHeaders.all())
    if (!req.headers.has(k)) req.headers.add(k, v);
  std::vector<Request> via;
  for (;;) {
    auto r = transport_->roundTrip(req, ctx, opts_.maxBodyBytes);
    if (!r) return fail(requestError(reqIn.method, req.url, r.error()));
    int st = r->status;
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    std::string loc = r->headers.get("Location");
    if (!redirect || loc.empty()) return r;

    auto cur = parseURL(req.url);
    if (!cur) return fail(requestError(reqIn.method, req.url, cur.error()));
    auto next = cur->resolve(loc);
    if (!next) return fail(requestError(reqIn.method, req.url, next.error()));
    Request nreq = req;
    nreq.url = next->str();
    // A POST answered with 302 goes on as a GET without a body; 307 and 308 repeat method and body
    // unchanged. HEAD stays HEAD.
    if ((st == 301 || st == 302 || st == 303) && req.method != "GET" && req.method != "HEAD") {
      nreq.method = "GET";
      nreq.body.clear();
      nreq.headers.del("Content-Type");
    }
    // An explicit port counts, so "h" and "h:443" differ. Each hop is built from the last, so
    // returning to the first host doesn't bring the removed headers back.
    if (next->hostHeader() != cur->hostHeader()) {
      // Credentials stay with the host they were meant for.
      nreq.headers.del("Authorization");
      nreq.headers.del("Cookie");
    }
    // A Host set by the caller was meant for the earlier URL; without it roundTrip derives the
    // header from the new one.
    nreq.headers.del("Host");
    via.push_back(req);
    if (opts_.checkRedirect) {
      if (auto e = opts_.checkRedirect(nreq, via)) return fail(requestError(reqIn.method, loc, e));
    }
    req = std::move(nreq);
  }
}

Result<Response> HTTPClient::get(const std::string& url, const ContextPtr& ctx) {
  Request r;
  r.method = "GET";
  r.url = url;
  return do_(r, ctx);
}

Result<Response> HTTPClient::post(const std::string& url, const std::string& contentType, std::string body,
                                  const ContextPtr& ctx) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers.set("Content-Type", contentType);
  r.body = std::move(body);
  return do_(r, ctx);
}

}  // namespace qv::net
