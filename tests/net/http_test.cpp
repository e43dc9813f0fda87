/*
 * Tests the HTTP client and server over real loopback sockets, TLS and in-memory pipes, plus the
 * URL and gzip helpers they rest on. Client tests run against either LocalServer, which puts the
 * real server behind a connection counter, or RawServer, which reads one request header and then
 * lets a script write whatever bytes it likes. Server tests turn this round and send hand-written
 * requests through rawExchange. Connection reuse is proved by counting accepts or dials, and time
 * limits by bounding the elapsed time. Both helper servers run background threads that use their
 * members, so their teardown order matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/channel.hpp"
#include "core/pipe.hpp"
#include "core/tcp.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "test_util.hpp"

namespace qv::net {
namespace {

// Our own server on a loopback port, counting the connections it accepts.
class LocalServer {
 public:
  // Listens and learns the port before serving starts, so url() and port() hold as soon as the
  // constructor returns. A null tls means plain HTTP.
  explicit LocalServer(HTTPHandler h, HTTPServerOptions o = {}, std::shared_ptr<const TLSContext> tls = nullptr)
      : server_(std::move(h), o) {
    tcp_ = std::shared_ptr<TCPListener>(TCPListener::listen("127.0.0.1:0")->release());
    port_ = tcp_->port();
    // Wraps the listener so that each accepted TCP connection is counted. The second function
    // closes the socket, which makes a blocked accept fail and lets serve() return.
    ListenerPtr counted = funcListener(
        [this]() -> Result<ConnPtr> {
          auto c = tcp_->accept();
          if (!c) return fail(c.error());
          accepted_++;
          return ConnPtr(*c);
        },
        [this] { tcp_->close(); });
    // TLS goes outside the counter, so accepted() counts TCP connections whether or not their
    // handshake succeeds.
    if (tls) counted = tlsListener(counted, tls);
    done_ = std::async(std::launch::async, [this, counted] { return server_.serve(counted); });
  }
  // Closing first is what lets done_ finish: the future comes from std::async, so its destructor
  // blocks until serve() has returned.
  ~LocalServer() { server_.close(); }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_; }
  HTTPServer& server() { return server_; }
  std::future<Error>& done() { return done_; }
  uint16_t port() const { return port_; }

 private:
  HTTPServer server_;
  std::shared_ptr<TCPListener> tcp_;
  uint16_t port_;
  std::atomic<int> accepted_{0};
  // Must stay the last member. Members are destroyed in reverse order, so the wait in this future
  // ends before the counter, the listener and the server that the serving thread uses are gone.
  // After a test has called done().get() there is nothing left to wait for, as serve() has already
  // returned.
  std::future<Error> done_;
};

Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HTTPClientOptions timeoutOf(Duration d) {
  HTTPClientOptions o;
  o.timeout = d;
  return o;
}

// Each call makes a transport of its own, so a client from here starts with no idle connections
// and its first request has to dial.
HTTPClient makeClient(HTTPClientOptions o = {}, HTTPTransportOptions t = {}) {
  return HTTPClient(std::make_shared<HTTPTransport>(std::move(t)), std::move(o));
}

TEST(HTTP, RequestsTravelWithHeadersBodiesAndKeepAlive) {
  // Echoes what the server parsed, so one string comparison covers method, decoded path, query,
  // body and headers.
  LocalServer srv([](Request& r) {
    Response resp = text(200, r.method + " " + r.path() + " q=" + r.queryParam("q") + " body=" + r.body +
                                  " ua=" + r.headers.get("User-Agent") + " x=" + r.headers.get("X-Extra"));
    resp.headers.set("X-Answer", "42");
    return resp;
  });
  HTTPClientOptions o;
  o.defaultHeaders.add("X-Extra", "default");
  auto client = makeClient(o);
  auto g = client.get(srv.url("/a%20b?q=x+y"));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->status, 200);
  // The path arrives with %20 decoded and the plus in the query value read as a space. The
  // User-Agent is the client's own default, as the request set none.
  EXPECT_EQ(g->body, "GET /a b q=x y body= ua=Go-http-client/1.1 x=default");
  EXPECT_EQ(g->headers.get("x-answer"), "42");

  Request p;
  p.method = "POST";
  p.url = srv.url("/post");
  p.headers.set("User-Agent", "quorvane agent test");
  // A header set on the request replaces the client's default of the same name; the echo would
  // show if "default" had won instead.
  p.headers.set("X-Extra", "mine");
  p.body = "{\"a\":1}";
  auto r = client.do_(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "POST /post q= body={\"a\":1} ua=quorvane agent test x=mine");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client.get(srv.url("/again")));
  // Five requests have been made by now: one GET, one POST and three more GETs.
  EXPECT_EQ(srv.accepted(), 1);  // one kept-alive connection for all
  EXPECT_EQ(client.transport()->idleConnectionCount(), 1u);
}

TEST(HTTP, UnusualStatusCodesPassThrough) {
  LocalServer srv([](Request& r) { return text(std::stoi(r.path().substr(1)), "x"); });
  auto client = makeClient();
  for (int code : {200, 403, 500, 665}) {
    auto r = client.get(srv.url("/" + std::to_string(code)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, code);
  }
}

TEST(HTTP, GzipAskedForAndDecompressed) {
  // Declared before the server because the handler holds a reference to it and may run until the
  // server is gone.
  std::string big(100000, 'z');
  LocalServer srv([&](Request& r) {
    // The test never sets Accept-Encoding, so a gzip answer here proves that the transport asked
    // for it by itself.
    Response resp = text(200, r.headers.get("Accept-Encoding") == "gzip" ? gzipCompress(big) : "plain");
    if (r.headers.get("Accept-Encoding") == "gzip") resp.headers.set("Content-Encoding", "gzip");
    return resp;
  });
  auto client = makeClient();
  auto r = client.get(srv.url("/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, big);
  // Once the body is decompressed the header would describe it wrongly, so the client has to drop
  // it.
  EXPECT_FALSE(r->headers.has("Content-Encoding"));

  HTTPTransportOptions plain;
  plain.requestGzip = false;
  auto noGzip = makeClient({}, plain);
  auto p = noGzip.get(srv.url("/"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "plain");
}

TEST(HTTP, RedirectPolicies) {
  LocalServer srv([](Request& r) {
    std::string p = r.path();
    Response resp;
    if (p == "/loop") {
      resp.status = 302;
      resp.headers.set("Location", "/loop");
    } else if (p.starts_with("/hop")) {
      // The number counts the hops left: odd ones answer 307, even ones 301. From /hop5 the path
      // is hop4, hop3, hop2, hop1, hop0 and /final, six redirects that mix both codes and stay
      // below the limit of ten.
      int n = std::stoi(p.substr(4));
      resp.status = n % 2 ? 307 : 301;
      resp.headers.set("Location", n == 0 ? "/final" : "/hop" + std::to_string(n - 1));
    } else if (p == "/see-other") {
      resp.status = 303;
      // A relative Location without a slash: resolved against /see-other it gives /final.
      resp.headers.set("Location", "final");
    } else {
      resp.body = "final " + r.method + " body=" + r.body;
    }
    return resp;
  });
  static const ErrorKind disabled("redirects disabled");
  HTTPClientOptions refuse;
  refuse.checkRedirect = refuseRedirects(disabled);
  auto refusing = makeClient(refuse);
  auto r = refusing.get(srv.url("/hop0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(disabled));
  // The message names the redirect's target just as the Location header gave it, not the URL first
  // asked for nor the resolved one.
  EXPECT_EQ(r.error().message(), "Get \"/final\": redirects disabled");

  auto following = makeClient();
  auto f = following.get(srv.url("/hop5"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->body, "final GET body=");
  // requestURL is the full address of the last request, after all hops.
  EXPECT_EQ(f->requestURL, srv.url("/final"));

  auto loop = following.get(srv.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().is(ErrTooManyRedirects));
  EXPECT_EQ(loop.error().message(), "Get \"/loop\": stopped after 10 redirects");

  auto post = following.post(srv.url("/see-other"), "text/plain", "data");
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->body, "final GET body=");  // 303 turns a POST into a GET
}

TEST(HTTP, HttpsOverOurTLS) {
  TLSConfig scfg;
  scfg.certificate = TLSCertificate{testing::testPKI().serverCertPEM, testing::testPKI().serverKeyPEM};
  scfg.alpn = {"http/1.1"};
  LocalServer srv([](Request& r) { return text(200, "secure " + r.host); }, {},
                  *TLSContext::make(scfg, TLSRole::Server));
  HTTPTransportOptions t;
  t.tls.rootCAs = *CertPool::fromPEM(testing::testPKI().caPEM);
  // The server speaks only the first of these protocols, so the handshake has to settle on
  // http/1.1 although the client offers two.
  t.tls.alpn = {"http/1.1", "quorvane"};
  auto client = makeClient({}, t);
  auto r = client.get("https://localhost:" + std::to_string(srv.port()) + "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "secure localhost:" + std::to_string(srv.port()));
  ASSERT_TRUE(client.get("https://localhost:" + std::to_string(srv.port()) + "/"));
  // Checked before the strict client below dials, as its connection is counted even though it is
  // refused.
  EXPECT_EQ(srv.accepted(), 1);

  // Without the test CA the server is not trusted.
  auto strict = makeClient();
  auto bad = strict.get("https://localhost:" + std::to_string(srv.port()) + "/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrTLSVerify)) << bad.error().message();
}

// Connections made by the dial function (an in-memory pipe here, a tunnel
// stream in the agent); the host name is never resolved.
TEST(HTTP, PluggableDialFunction) {
  // Joins the two sides: dial makes a pipe, sends one end here for the server to accept and keeps
  // the other. Closing the channel makes recv fail, which stands for a closed listener.
  Channel<ConnPtr> incoming(4);
  HTTPServer server([](Request& r) { return text(200, "via pipe, host " + r.host + " path " + r.path()); });
  auto serving = std::async(std::launch::async, [&] {
    return server.serve(funcListener(
        [&]() -> Result<ConnPtr> {
          auto c = incoming.recv();
          if (!c) return fail(ErrClosed);
          return *c;
        },
        [&] { incoming.close(); }));
  });
  std::atomic<int> dials{0};
  HTTPTransportOptions t;
  t.dial = [&](const DialTarget& target, const ContextPtr&) -> Result<ConnPtr> {
    EXPECT_EQ(target.host, "blah");
    // The URL names no port, so the target carries the default of the http scheme.
    EXPECT_EQ(target.port, 80);
    dials++;
    auto [a, b] = makePipe();
    incoming.send(b);
    return a;
  };
  auto client = makeClient(timeoutOf(10s), t);
  for (int i = 0; i < 3; i++) {
    auto r = client.get("http://blah/health");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "via pipe, host blah path /health");
  }
  EXPECT_EQ(dials, 1);
  // Has to come before serving.get(), which would otherwise wait for a serve() that has no reason
  // to return.
  server.close();
  EXPECT_TRUE(serving.get().is(ErrServerClosed));
}

// A raw server that answers every connection with a script.
class RawServer {
 public:
  explicit RawServer(std::function<void(SocketConn&)> script) : script_(std::move(script)) {
    l_ = *TCPListener::listen("127.0.0.1:0");
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c) return;
        // Keeps the connection open after its script returns, so a client sees the stream end only
        // if the script closes it. It also lets the destructor close connections whose scripts are
        // still blocked.
        conns_.push_back(*c);
        threads_.emplace_back([this, c = *c] {
          // Read the request header first.
          std::string got;
          uint8_t buf[4096];
          while (got.find("\r\n\r\n") == std::string::npos) {
            auto r = c->read(buf);
            // A client that leaves before its header is complete ends the thread without running
            // the script.
            if (!r) return;
            got.append(reinterpret_cast<char*>(buf), *r);
          }
          script_(*c);
        });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and joining that thread first
  // means nobody still appends to the two vectors, which have no lock. Closing the connections
  // then wakes scripts blocked in a read or write, so that the last joins can finish.
  ~RawServer() {
    l_->close();
    t_.join();
    for (auto& c : conns_) c->close();
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(l_->port()) + "/"; }

 private:
  std::function<void(SocketConn&)> script_;
  std::unique_ptr<TCPListener> l_;
  std::thread t_;
  std::vector<std::shared_ptr<SocketConn>> conns_;
  std::vector<std::thread> threads_;
};

void send(SocketConn& c, std::string_view s) { (void)writeString(c, s); }

TEST(HTTP, BadResponsesEndInErrors) {
  // 20 MiB of one letter shrinks to a small body, so the declared length passes and only the
  // decompressed size can break the cap.
  const std::string bomb = gzipCompress(std::string(20 << 20, 'a'));
  const std::string gz = gzipCompress(std::string(5000, 'q') + "tail");
  struct Case {
    const char* name;
    std::function<void(SocketConn&)> script;
    const ErrorKind* want;
  };
  // The first case declares 17825792 bytes (17 MiB) and sends none of them, so the client must
  // refuse on the length alone.
  std::vector<Case> cases = {
      {"declared body over the cap",
       [](SocketConn& c) { send(c, "HTTP/1.1 200 OK\r\nContent-Length: 17825792\r\n\r\n"); }, &ErrBodyTooLarge},
      {"chunked body over the cap",
       [](SocketConn& c) {
         send(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         // The chunk size is hexadecimal: 100000 is 1048576, the 1 MiB that follows. Forty such
         // chunks would make 40 MiB; the loop stops early once the client hangs up and a write
         // fails.
         std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
         for (int i = 0; i < 40; i++)
           if (!writeString(c, chunk)) return;
       },
       &ErrBodyTooLarge},
      {"body to the end of the stream over the cap",
       [](SocketConn& c) {
         send(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         std::string mb(1 << 20, 'y');
         for (int i = 0; i < 40; i++)
           if (!writeString(c, mb)) return;
       },
       &ErrBodyTooLarge},
      {"gzip bomb",
       [&](SocketConn& c) {
         send(c, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                     "\r\n\r\n" + bomb);
       },
       &ErrBodyTooLarge},
      {"truncated gzip",
       [&](SocketConn& c) {
         // Content-Length matches the halved data, so the HTTP body is whole and the error has to
         // come from the gzip stream ending early.
         std::string half = gz.substr(0, gz.size() / 2);
         send(c, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(half.size()) +
                     "\r\n\r\n" + half);
       },
       &ErrUnexpectedEOF},
      {"corrupt gzip",
       [](SocketConn& c) {
         send(c, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzipped!");
       },
       &ErrGzip},
      {"truncated body",
       [](SocketConn& c) {
         // Nine bytes of the promised hundred, then the close.
         send(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
         c.close();
       },
       &ErrUnexpectedEOF},
      {"not HTTP", [](SocketConn& c) { send(c, "SSH-2.0-OpenSSH\r\n\r\n"); }, &ErrBadResponse},
      {"closed without an answer", [](SocketConn& c) { c.close(); }, &ErrEOF},
      {"header too large",
       [](SocketConn& c) {
         send(c, "HTTP/1.1 200 OK\r\n");
         // Each line is 1009 bytes with its name and line end, so 1100 of them come to about 1.1
         // million bytes, and the blank line that ends a header never arrives.
         std::string h = "X-Pad: " + std::string(1000, 'p') + "\r\n";
         for (int i = 0; i < 1100; i++)
           if (!writeString(c, h)) return;
       },
       &ErrHeaderTooLarge},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer raw(tc.script);
    auto client = makeClient(timeoutOf(10s));
    auto r = client.get(raw.url());
    ASSERT_FALSE(r);
    // Three promises for each failure: the specific kind, the general ErrHTTP kind, and a message
    // that opens with the method and the URL.
    EXPECT_TRUE(r.error().is(*tc.want)) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrHTTP));
    EXPECT_TRUE(r.error().message().starts_with("Get \"" + raw.url() + "\": ")) << r.error().message();
  }
}

TEST(HTTP, OneTimeLimitCoversWaitingAndSlowBodies) {
  struct Case {
    const char* name;
    std::function<void(SocketConn&)> script;
    const char* text;
  };
  // In the first case the script reads with no deadline, so it blocks until the client gives up
  // and closes, and then its thread ends.
  std::vector<Case> cases = {
      {"no answer", [](SocketConn& c) { c.setReadDeadline(kNoDeadline); uint8_t b[1]; (void)c.read(b); },
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"slow drip",
       [](SocketConn& c) {
         send(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
         // A byte every 20 ms would satisfy a limit on single reads, so only a limit on the whole
         // request can stop this. Left alone the drip lasts at least 4 s, which is why the bound
         // of 3 s below shows that the client did not sit it out.
         for (int i = 0; i < 200; i++) {
           if (!writeString(c, "x")) return;
           std::this_thread::sleep_for(20ms);
         }
       },
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer raw(tc.script);
    auto client = makeClient(timeoutOf(300ms));
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.get(raw.url());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
    EXPECT_EQ(r.error().message(), "Get \"" + raw.url() + "\": " + tc.text);
    EXPECT_LT(took, 3s);
  }
}

TEST(HTTP, TimeLimitCoversConnecting) {
  // A dial that hangs until its context ends.
  HTTPTransportOptions t;
  // Returns only when the context ends, so the test finishes only if the client puts its time
  // limit into the context it hands to dial.
  t.dial = [](const DialTarget&, const ContextPtr& ctx) -> Result<ConnPtr> {
    ctx->wait();
    return fail(ctx->err());
  };
  auto client = makeClient(timeoutOf(100ms), t);
  auto r = client.get("http://blah/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().message();
}

TEST(HTTP, StaleKeptAliveConnectionIsRetried) {
  // Counts script runs, one for each connection. Taking it modulo 10 keeps the body at the two
  // bytes that Content-Length declares.
  std::atomic<int> n{0};
  RawServer raw([&](SocketConn& c) {
    // Promises keep-alive, then drops the connection anyway.
    send(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + std::to_string(n++ % 10) + "!");
    std::this_thread::sleep_for(50ms);
    c.close();
  });
  auto client = makeClient();
  auto a = client.get(raw.url());
  ASSERT_TRUE(a) << a.error().message();
  // Longer than the script's 50 ms, so the pooled connection is already closed by the server when
  // the second request starts. The body "1!" then shows that a second connection served it.
  std::this_thread::sleep_for(150ms);
  auto b = client.get(raw.url());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->body, "0!");
  EXPECT_EQ(b->body, "1!");
}

// ------------------------------------------------------------------ server

std::string rawExchange(uint16_t port, const std::string& request, Duration wait = 2s) {
  auto c = *dialTCP("127.0.0.1:" + std::to_string(port), Context::background());
  (void)writeString(*c, request);
  c->setReadDeadline(std::chrono::steady_clock::now() + wait);
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto r = c->read(buf);
    if (!r) break;
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  return got;
}

TEST(HTTPServer, LimitsAndFailuresAnswerWithStatus) {
  HTTPServerOptions o;
  o.maxHeaderBytes = 4096;
  o.maxBodyBytes = 1000;
  LocalServer srv(
      [](Request& r) -> Response {
        if (r.path() == "/throw") throw std::runtime_error("boom");
        return text(200, "ok");
      },
      o);
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  };
  // Each oversized case is just past one limit: 5000 header bytes against 4096, and a 5000 byte
  // body against 1000.
  std::vector<Case> cases = {
      {"fine", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413"},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got = rawExchange(srv.port(), tc.request);
    EXPECT_TRUE(got.starts_with(tc.statusLine)) << got.substr(0, 200);
  }
}

TEST(HTTPServer, HeaderAndIdleLimitsCloseConnections) {
  HTTPServerOptions o;
  o.readHeaderTimeout = 200ms;
  o.idleTimeout = 200ms;
  LocalServer srv([](Request&) { return text(200, "ok"); }, o);
  // A header that never ends: the connection is closed without an answer.
  auto t0 = std::chrono::steady_clock::now();
  // The blank line is missing, so the header stays unfinished. The read would wait 5 s, so
  // returning within 3 s means that the server closed the connection.
  EXPECT_EQ(rawExchange(srv.port(), "GET / HTTP/1.1\r\nHost: x\r\n", 5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // One answer, then the idle connection is closed.
  t0 = std::chrono::steady_clock::now();
  std::string got = rawExchange(srv.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(HTTPServer, AfterWriteHijackAndShutdown) {
  // Both promises are declared before the server because its handler refers to them. A promise can
  // be set only once, so /after and /upgrade may each be requested only once.
  std::promise<void> afterWrite;
  std::promise<std::string> hijacked;
  LocalServer srv([&](Request& r) {
    Response resp = text(200, "Shutting down");
    if (r.path() == "/after") resp.afterWrite = [&] { afterWrite.set_value(); };
    if (r.path() == "/upgrade") {
      resp.status = 101;
      // A 101 answer has no body; text left here would mix with the bytes of the new protocol.
      resp.body.clear();
      resp.headers.set("Upgrade", "echo");
      resp.headers.set("Connection", "Upgrade");
      resp.hijack = [&](ConnPtr c, std::string got) {
        // Bytes sent after the request may already sit in the server's buffer.
        uint8_t b[16];
        // Ten is the length of "hello" plus "world". If "hello" came in with the request, got
        // starts with five bytes and the loop reads only the rest.
        while (got.size() < 10) {
          auto r = c->read(b);
          if (!r) break;
          got.append(reinterpret_cast<char*>(b), *r);
        }
        hijacked.set_value(got);
        c->close();
      };
    }
    return resp;
  });
  auto client = makeClient();
  ASSERT_TRUE(client.get(srv.url("/after")));
  // The client can have its answer before the callback runs, so the test waits for it instead of
  // checking at once.
  EXPECT_EQ(afterWrite.get_future().wait_for(2s), std::future_status::ready);

  auto c = *dialTCP("127.0.0.1:" + std::to_string(srv.port()), Context::background());
  (void)writeString(*c, "GET /upgrade HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello");
  (void)writeString(*c, "world");
  auto f = hijacked.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), "helloworld");

  // Shutdown closes the listener and the idle kept-alive connection.
  EXPECT_FALSE(srv.server().shutdown(Context::withTimeout(Context::background(), 2s)));
  // serve() returns this error for a shutdown on request. Taking the result also leaves the
  // fixture's destructor with no future to wait on.
  EXPECT_TRUE(srv.done().get().is(ErrServerClosed));
  EXPECT_EQ(srv.server().connectionCount(), 0u);
  // A new client has no pooled connection, so it has to dial the closed port.
  auto late = makeClient(timeoutOf(500ms));
  EXPECT_FALSE(late.get(srv.url("/")));
}

TEST(URL, ParseAndResolve) {
  auto u = parseURL("https://user@[2001:db8::1]:8443/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  // The host is stored without the brackets of an IPv6 literal; hostport() puts them back, as the
  // port could not be told apart otherwise.
  EXPECT_EQ(u->host, "2001:db8::1");
  EXPECT_EQ(u->hostport(), "[2001:db8::1]:8443");
  // What goes on the request line: user, host and fragment are left out, while str() gives back
  // the whole URL.
  EXPECT_EQ(u->requestTarget(), "/a/b?x=1");
  EXPECT_EQ(u->str(), "https://user@[2001:db8::1]:8443/a/b?x=1#f");
  EXPECT_EQ(parseURL("http://blah/")->hostport(), "blah:80");
  EXPECT_EQ(parseURL("wss://relay.example/ws")->portOrDefault(), 443);
  struct R {
    const char* ref;
    const char* want;
  };
  // References resolve against the directory /a/b/: "d" replaces the last segment c, "../d" climbs
  // one level to /a/d, and "?z" keeps the path and swaps only the query.
  auto base = *parseURL("http://h/a/b/c?q");
  for (auto r : {R{"/x", "http://h/x"}, R{"d", "http://h/a/b/d"}, R{"../d", "http://h/a/d"},
                 R{"?z", "http://h/a/b/c?z"}, R{"//o:1/p", "http://o:1/p"}, R{"https://s/t", "https://s/t"}}) {
    auto got = base.resolve(r.ref);
    ASSERT_TRUE(got) << r.ref;
    EXPECT_EQ(got->str(), r.want) << r.ref;
  }
  // In turn: no scheme, a port above 65535, a port that is no number, an empty host, and a space
  // in the host.
  for (const char* bad : {"no-scheme", "http://h:99999/", "http://h:x/", "http:///path", "http://a b/"}) {
    auto e = parseURL(bad);
    EXPECT_FALSE(e) << bad;
    if (!e) {
      EXPECT_TRUE(e.error().is(ErrBadURL));
    }
  }
}

TEST(Gzip, MembersTruncationAndCaps) {
  // A gzip stream may be several members one after another, and their contents are joined.
  std::string two = gzipCompress("first ") + gzipCompress("second");
  EXPECT_EQ(*gunzip(two, 100), "first second");
  EXPECT_EQ(*gunzip("", 100), "");
  auto big = gzipCompress(std::string(1000, 'a'));
  // One byte under the real size of 1000, so the cap is tested right at its edge.
  EXPECT_TRUE(gunzip(big, 999).error().is(ErrBodyTooLarge));
  // The last four bytes of a member hold its length, so all the data is present here and only the
  // trailer is cut; that still counts as truncated.
  EXPECT_TRUE(gunzip(big.substr(0, big.size() - 4), 5000).error().is(ErrUnexpectedEOF));
  // Bytes after a complete member must begin another one; they are not ignored.
  EXPECT_TRUE(gunzip(big + "junk", 5000).error().is(ErrGzip));
}

}  // namespace
}  // namespace qv::net
