// HTTP/1.1 client (synchronous, on Beast; Beast and zlib stay in the .cpp).
//
// An HTTPTransport owns the dial function, TLS settings and the pool of idle
// kept-alive connections; HTTPClients share a transport and add a time limit
// per request, a redirect policy and a body cap. Responses are read whole
// into memory (up to the cap) before do_() returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/conn.hpp"
#include "core/context.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"

namespace qv::net {

// Failure kinds of the client. Every error that do_() returns reads
// `<Method> "<url>": <cause>` and is also recognisable as its cause
// (ErrTimeout/ErrDeadlineExceeded, ErrTLS, a redirect policy's error, ...).
extern const ErrorKind ErrHTTP;                 // "http"
extern const ErrorKind ErrBodyTooLarge;         // "http: response body too large"
extern const ErrorKind ErrHeaderTooLarge;       // "http: response header too large"
extern const ErrorKind ErrBadResponse;          // "http: malformed response"
extern const ErrorKind ErrGzip;                 // "gzip: invalid data"
extern const ErrorKind ErrTooManyRedirects;     // "stopped after N redirects"
extern const ErrorKind ErrUnsupportedScheme;    // "unsupported protocol scheme"
// Also carried by every failure that came once the response's header was
// in: the body could not be read (cut short, timed out, corrupt).
extern const ErrorKind ErrReadingBody;          // "reading the response body"

// True for failures of reading a response body (too large, corrupt or
// truncated compression, cut short, the time limit reached while reading
// it), which callers report as read failures rather than as failures to
// send the request.
bool isBodyReadError(const Error& e);

struct DialTarget {
  std::string scheme;  // "http" / "https"
  std::string host;    // as in the URL, unresolved
  uint16_t port = 0;
  std::string hostport() const { return joinHostPort(host, port); }
};

// Opens the plain connection for a request (TCP, SOCKS5, a multiplexer
// stream, ...). For "https" the transport runs TLS over what it returns.
// The context bounds the dial.
using DialFunc = std::function<Result<ConnPtr>(const DialTarget&, const ContextPtr&)>;

// The default dial function: TCP to host:port.
DialFunc tcpDialFunc();

struct HTTPTransportOptions {
  DialFunc dial = tcpDialFunc();
  // TLS settings for "https"; serverName is filled in from the URL's host
  // when empty. The TLS context is built once, at the first https request.
  TLSConfig tls;
  // Idle kept-alive connections kept per host:port (0: no keep-alive).
  size_t maxIdleConnsPerHost = 2;
  // An idle connection older than this is not reused (0: no limit).
  Duration idleTimeout = 90s;
  // Ask for gzip ("Accept-Encoding: gzip") when the request does not choose
  // an encoding itself, and decompress the answer.
  bool requestGzip = true;
  // Limit on the response header block.
  size_t maxHeaderBytes = 1 << 20;
};

class HTTPTransport {
 public:
  explicit HTTPTransport(HTTPTransportOptions opts = {});
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // One request/response round trip, no redirects; the whole body is read
  // (bounded by maxBody). ctx bounds everything.
  Result<Response> roundTrip(const Request& req, const ContextPtr& ctx, size_t maxBody);
  // Makes the TLS context of https requests now instead of at the first
  // one (loading the trusted roots is the slow part); safe from any task.
  void prepareTLS();
  // Closes every idle connection.
  void closeIdleConnections();
  size_t idleConnectionCount() const;
  const HTTPTransportOptions& options() const { return opts_; }

  struct Pool;

 private:
  HTTPTransportOptions opts_;
  std::unique_ptr<Pool> pool_;
};

// Decides on a redirect: `next` is the request about to be sent, `via`
// holds the requests made so far (oldest first). A non-empty error stops
// and becomes the request's error.
using RedirectPolicy = std::function<Error(const Request& next, const std::vector<Request>& via)>;
// Follows up to n redirects in a row, then fails with ErrTooManyRedirects
// ("stopped after <n> redirects").
RedirectPolicy followRedirects(size_t n = 10);
// Refuses every redirect with `err` (for example "redirects disabled").
RedirectPolicy refuseRedirects(Error err);

struct HTTPClientOptions {
  // The overall time limit per request (connect, send, wait, body,
  // redirects included); 0: none beyond the caller's context.
  Duration timeout = 0s;
  RedirectPolicy checkRedirect = followRedirects(10);
  // Largest response body accepted, after decompression too.
  size_t maxBodyBytes = 16 << 20;
  // Added to requests that do not carry them ("User-Agent" and the like).
  Headers defaultHeaders;
  // The clock of the time limit (tests may pass a manual clock).
  std::shared_ptr<Clock> clock = realClock();
};

class HTTPClient {
 public:
  HTTPClient(std::shared_ptr<HTTPTransport> transport, HTTPClientOptions opts = {});

  // Sends req (req.url absolute) and reads the whole response. The request's
  // time limit runs from here; ctx (may be null) can end it sooner.
  Result<Response> do_(const Request& req, const ContextPtr& ctx = nullptr);
  Result<Response> get(const std::string& url, const ContextPtr& ctx = nullptr);
  Result<Response> post(const std::string& url, const std::string& contentType, std::string body,
                        const ContextPtr& ctx = nullptr);

  const std::shared_ptr<HTTPTransport>& transport() const { return transport_; }
  const HTTPClientOptions& options() const { return opts_; }

 private:
  std::shared_ptr<HTTPTransport> transport_;
  HTTPClientOptions opts_;
};

// Decompresses a gzip body (one or more members). A truncated stream fails
// with ErrUnexpectedEOF, corrupt data with ErrGzip, output beyond maxOut
// with ErrBodyTooLarge.
Result<std::string> gunzip(std::string_view in, size_t maxOut);
// The same for readers that consume the content as a stream and may be done
// before the damage: `out` keeps what was inflated up to the failure.
Error gunzipInto(std::string_view in, size_t maxOut, std::string& out);
// Compresses (tests and servers).
std::string gzipCompress(std::string_view in);

}  // namespace qv::net
