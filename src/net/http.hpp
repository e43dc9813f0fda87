// HTTP/1.1 messages and URLs shared by the client and the server helper.
// Plain data: no Beast types here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/conn.hpp"
#include "core/context.hpp"

namespace qv::net {

extern const ErrorKind ErrBadURL;  // "parse"

// An absolute URL, enough for "http"/"https"/"ws"/"wss" requests.
struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // rarely used; kept so String() is faithful
  std::string host;      // without brackets for IPv6
  std::string port;      // "" when not given
  std::string path;      // escaped as given, "" when absent
  std::string rawQuery;  // without the '?'
  std::string fragment;

  // The explicit port, or the scheme's default (80/443).
  uint16_t portOrDefault() const;
  // "host:port" for dialling (IPv6 in brackets, default port filled in).
  std::string hostport() const;
  // The Host header value: host, plus ":port" only when given.
  std::string hostHeader() const;
  // "path?query" for the request line ("/" when the path is empty).
  std::string requestTarget() const;
  std::string str() const;
  // Resolves a (possibly relative) reference against this URL (redirects).
  Result<URL> resolve(std::string_view ref) const;
};
// Parses an absolute URL ("scheme://host[:port][/path][?query][#frag]").
// Errors read: parse "<url>": <reason>.
Result<URL> parseURL(std::string_view s);
// Decodes "a=b&c=d" (with %XX and '+') into pairs in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);
std::string queryEscape(std::string_view s);

// Header fields in order, names compared without regard to case.
class Headers {
 public:
  // Appends a field (a repeated name keeps every value).
  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void del(std::string_view name);
  bool has(std::string_view name) const;
  // The first value, "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response;

// The body of a streamed answer (Response::stream): each write goes out to
// the client at once, as one chunk of a chunked body (HTTP/1.1) or as plain
// bytes up to the connection's end (HTTP/1.0).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `data` now; an empty write sends nothing. Fails once the
  // connection failed (closed, past the server's write limit) or the body
  // was ended.
  virtual Error write(std::string_view data) = 0;
  // Ends the body (the last chunk). Returning from the stream function does
  // the same; later writes fail.
  virtual Error end() = 0;
};

struct Request {
  std::string method = "GET";
  // Client: the absolute URL. Server: the request target as received
  // ("/path?query"); see path()/query().
  std::string url;
  Headers headers;
  std::string body;

  // Client side: when set, the response body is handed over piece by piece
  // as it arrives (a streamed answer is read as it is written) and
  // Response::body stays empty; no gzip is asked for then. With redirects
  // followed, each answer's body comes this way in turn.
  std::function<void(std::string_view)> onBody;
  // Client side: called with the status and header fields of an answer
  // once they are in, before its body is read (interim 1xx answers aside).
  std::function<void(const Response& head)> onHead;

  // Server side only.
  std::string host;        // the Host header
  Addr remoteAddr;         // the connection's peer
  ContextPtr context;      // ends when the connection ends or the server closes

  // Server side: the path and the query of `url`.
  std::string path() const;
  std::string query() const;
  // The first value of query parameter `name` ("" when absent).
  std::string queryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string reason;  // "" means the standard phrase for `status`
  Headers headers;
  std::string body;

  // Client side: the request that got this response (the last one, after
  // redirects), for callers that need its URL.
  std::string requestURL;

  // Server side extras, for handlers that need to act after answering.
  // Runs after the response was written (and flushed) to the connection,
  // or once writing it failed.
  std::function<void()> afterWrite;
  // When set, the server writes the response and then hands the connection
  // over (for protocol upgrades such as websockets); it no longer reads from
  // or closes it. `buffered` holds bytes already read past the request.
  std::function<void(ConnPtr conn, std::string buffered)> hijack;
  // When set, `body` is not used: the server writes the head without a
  // Content-Length (chunked for an HTTP/1.1 request, up to the connection's
  // end for HTTP/1.0) and runs this function, whose writes reach the client
  // at once. It runs after the handler returned (with a pool: on a task of
  // its own, a request in progress until it returns), within the server's
  // write limit; the request's context ends when the server closes. A
  // "Connection: close" header closes the connection afterwards.
  std::function<void(BodyWriter& body)> stream;
};

// "OK", "Not Found", ... ("" for unknown codes).
std::string statusText(int status);

// Header texts: equality and lower case in ASCII, and whether a
// comma-separated value (Connection, Upgrade, ...) lists `token`, ignoring
// case and the spaces around each item.
bool iequals(std::string_view a, std::string_view b);
std::string asciiLower(std::string_view s);
bool hasToken(std::string_view list, std::string_view token);

}  // namespace qv::net
