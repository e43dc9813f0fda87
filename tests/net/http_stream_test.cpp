// Streamed answers: a handler's body reaches the client write by write
// (chunks for HTTP/1.1, up to the close for HTTP/1.0), on a task per
// connection and from the pool alike, and our client hands such a body over
// as it arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/channel.hpp"
#include "core/pipe.hpp"
#include "core/tcp.hpp"
#include "mux/session.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

TimePoint soon() { return std::chrono::steady_clock::now() + 10s; }

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

enum class Mode { taskPerConnection, poolOverTCP, poolOverStreams };

std::string modeName(const ::testing::TestParamInfo<Mode>& i) {
  switch (i.param) {
    case Mode::taskPerConnection: return "TaskPerConnection";
    case Mode::poolOverTCP: return "PoolOverTCP";
    case Mode::poolOverStreams: return "PoolOverMuxStreams";
  }
  return "?";
}

// Our server on loopback TCP or on the agent's side of a multiplexer
// session; connections to it are opened by dial().
class StreamServer {
 public:
  StreamServer(Mode mode, HTTPHandler h) : mode_(mode) {
    HTTPServerOptions o;
    o.writeTimeout = 120s;
    if (mode != Mode::taskPerConnection) {
      o.workers = 2;
      o.maxRequests = 8;
    }
    server_ = std::make_unique<HTTPServer>(std::move(h), o);
    ListenerPtr l;
    if (mode == Mode::poolOverStreams) {
      auto [a, s] = makePipe(1 << 20);
      agent_ = mux::Session::client(a);
      service_ = mux::Session::server(s);
      auto sess = agent_;
      l = funcListener(
          [sess]() -> Result<ConnPtr> {
            auto st = sess->acceptStream();
            if (!st) return fail(st.error());
            return ConnPtr(*st);
          },
          [sess] { (void)sess->close(); });
    } else {
      tcp_ = std::shared_ptr<TCPListener>(TCPListener::listen("127.0.0.1:0")->release());
      l = tcpListener(tcp_);
    }
    serving_ = std::async(std::launch::async, [this, l] { return server_->serve(l); });
  }
  ~StreamServer() {
    server_->close();
    serving_.wait();
    if (service_) (void)service_->close();
    if (agent_) (void)agent_->close();
    server_.reset();
  }

  Result<ConnPtr> dial() {
    if (mode_ == Mode::poolOverStreams) {
      auto st = service_->openStream();
      if (!st) return fail(st.error());
      return ConnPtr(*st);
    }
    auto c = dialTCP("127.0.0.1:" + std::to_string(tcp_->port()), Context::background());
    if (!c) return fail(c.error());
    return ConnPtr(*c);
  }
  HTTPClient client() {
    HTTPTransportOptions t;
    t.dial = [this](const DialTarget&, const ContextPtr&) { return dial(); };
    HTTPClientOptions o;
    o.timeout = 20s;
    return HTTPClient(std::make_shared<HTTPTransport>(t), o);
  }
  HTTPServer& server() { return *server_; }
  bool pooled() const { return mode_ != Mode::taskPerConnection; }

 private:
  Mode mode_;
  std::unique_ptr<HTTPServer> server_;
  std::shared_ptr<TCPListener> tcp_;
  std::shared_ptr<mux::Session> agent_, service_;
  std::future<Error> serving_;
};

// Collects what onBody hands over, for the test's thread to wait on.
struct Pieces {
  std::shared_ptr<Channel<std::string>> ch = std::make_shared<Channel<std::string>>(64);
  std::string got;
  std::function<void(std::string_view)> sink() {
    auto c = ch;
    return [c](std::string_view s) { c->trySend(std::string(s)); };
  }
  // Waits (bounded) until the bytes so far end with `text`.
  bool waitFor(const std::string& text) {
    while (!got.ends_with(text)) {
      auto p = ch->recvUntil(soon());
      if (!p) return false;
      got += *p;
    }
    return true;
  }
};

class HTTPStream : public ::testing::TestWithParam<Mode> {};

TEST_P(HTTPStream, ChunksArriveOneAtATime) {
  Event sawOne;
  std::atomic<bool> wroteTwo{false};
  StreamServer srv(GetParam(), [&](Request& req) {
    Response r;
    if (req.path() != "/stream") {
      r.body = "plain";
      return r;
    }
    r.headers.set("X-Kind", "lines");
    r.stream = [&](BodyWriter& body) {
      EXPECT_FALSE(body.write("one\n"));
      EXPECT_TRUE(sawOne.waitUntil(soon()));
      wroteTwo = true;
      EXPECT_FALSE(body.write("two\n"));
    };
    return r;
  });
  auto client = srv.client();
  Pieces pieces;
  Request req;
  req.url = "http://blah/stream";
  req.onBody = pieces.sink();
  std::optional<Response> head;
  req.onHead = [&](const Response& h) {
    EXPECT_TRUE(pieces.ch->size() == 0 && pieces.got.empty());
    head = h;
  };
  auto answer = std::async(std::launch::async, [&] { return client.do_(req); });

  ASSERT_TRUE(pieces.waitFor("one\n")) << pieces.got;
  EXPECT_EQ(pieces.got, "one\n");
  // The head came before the body.
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("X-Kind"), "lines");
  EXPECT_FALSE(wroteTwo.load());
  if (srv.pooled()) {
    EXPECT_EQ(srv.server().requestsInProgress(), 1u);
  }
  sawOne.fire();
  ASSERT_TRUE(pieces.waitFor("two\n")) << pieces.got;
  EXPECT_EQ(pieces.got, "one\ntwo\n");

  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r->headers.has("Content-Length"));
  EXPECT_EQ(r->headers.get("X-Kind"), "lines");
  EXPECT_EQ(r->body, "");

  // The connection serves on after the last chunk.
  auto plain = client.get("http://blah/plain");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->body, "plain");
  if (GetParam() == Mode::poolOverStreams) {
    // A stream waiting for its next request is no request in progress (a
    // TCP connection, which cannot be watched, keeps its worker).
    for (int i = 0; i < 1000 && srv.server().requestsInProgress() != 0; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(srv.server().requestsInProgress(), 0u);
  }
}

// What goes over the wire, by the request's version and the handler's
// wishes.
TEST_P(HTTPStream, WireFormat) {
  struct Case {
    std::string name, request;
    bool closeAsked;
    std::string body;   // after the head
    bool ends;          // the connection ends after the body
    std::string inHead, notInHead;
  } cases[] = {
      {"HTTP/1.1: chunks, kept", "GET /s HTTP/1.1\r\nHost: x\r\n\r\n", false,
       "4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n", false, "Transfer-Encoding: chunked", "Content-Length"},
      {"HTTP/1.1, the handler asks to close: chunks, then the end", "GET /s HTTP/1.1\r\nHost: x\r\n\r\n", true,
       "4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n", true, "Connection: close", "Content-Length"},
      {"HTTP/1.0: the bytes, then the end", "GET /s HTTP/1.0\r\n\r\n", false, "one\ntwo\n", true, "HTTP/1.0 200",
       "Transfer-Encoding"},
      {"HEAD: the head only", "HEAD /s HTTP/1.1\r\nHost: x\r\n\r\n", false, "", false, "Transfer-Encoding: chunked",
       "Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    StreamServer srv(GetParam(), [&](Request& req) {
      Response r;
      if (req.path() == "/next") {
        r.body = "next";
        return r;
      }
      if (c.closeAsked) r.headers.set("Connection", "close");
      r.stream = [&](BodyWriter& body) {
        runs++;
        (void)body.write("one\n");
        (void)body.write("");
        (void)body.write("two\n");
        EXPECT_FALSE(body.end());
        EXPECT_TRUE(body.write("late").is(ErrBodyEnded));
      };
      return r;
    });
    auto conn = srv.dial();
    ASSERT_TRUE(conn) << conn.error().message();
    ConnPtr cn = *conn;
    (void)cn->setReadDeadline(soon());
    ASSERT_TRUE(writeString(*cn, c.request));
    std::string got;
    uint8_t buf[4096];
    auto head = std::string::npos;
    bool ended = false;
    for (int i = 0; i < 100; i++) {
      head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() >= head + 4 + c.body.size() && !c.ends) break;
      auto n = cn->read(buf);
      if (!n) {
        ended = n.error().is(ErrEOF);
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << got;
    std::string h = got.substr(0, head + 2);
    EXPECT_NE(h.find(c.inHead), std::string::npos) << h;
    EXPECT_EQ(h.find(c.notInHead), std::string::npos) << h;
    EXPECT_EQ(got.substr(head + 4), c.body);
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(runs.load(), c.request.starts_with("HEAD") ? 0 : 1);
    if (!c.ends) {
      // Kept: the next request on the same connection is answered.
      ASSERT_TRUE(writeString(*cn, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string next;
      for (int i = 0; i < 100 && !next.ends_with("next"); i++) {
        auto n = cn->read(buf);
        if (!n) break;
        next.append(reinterpret_cast<char*>(buf), *n);
      }
      EXPECT_TRUE(next.starts_with("HTTP/1.1 200")) << next;
      EXPECT_TRUE(next.ends_with("next")) << next;
    }
    (void)cn->close();
  }
}

// Closing the server ends a stream in progress: the request's context ends
// and the client sees the body cut short.
TEST_P(HTTPStream, ServerCloseEndsTheStream) {
  std::atomic<bool> sawCancel{false};
  Event streamReturned;
  StreamServer srv(GetParam(), [&](Request& req) {
    Response r;
    ContextPtr ctx = req.context;
    r.stream = [&, ctx](BodyWriter& body) {
      (void)body.write("start\n");
      // Bounded: the test closes the server long before.
      sawCancel = !ctx->sleep(10s);
      streamReturned.fire();
    };
    return r;
  });
  auto client = srv.client();
  Pieces pieces;
  Request req;
  req.url = "http://blah/s";
  req.onBody = pieces.sink();
  auto answer = std::async(std::launch::async, [&] { return client.do_(req); });
  ASSERT_TRUE(pieces.waitFor("start\n"));
  srv.server().close();
  ASSERT_TRUE(streamReturned.waitUntil(soon()));
  EXPECT_TRUE(sawCancel.load());
  auto r = answer.get();
  ASSERT_FALSE(r);
  // The body was cut short (over a multiplexer stream the whole session
  // goes, as the listener's close closes it).
  EXPECT_TRUE(r.error().is(ErrUnexpectedEOF) || GetParam() == Mode::poolOverStreams) << r.error().message();
}

// A stream function that fails part way: no last chunk, so the client
// cannot take the body for whole.
TEST_P(HTTPStream, AFailedStreamIsCutShort) {
  StreamServer srv(GetParam(), [&](Request&) {
    Response r;
    r.stream = [](BodyWriter& body) {
      (void)body.write("half");
      throw std::runtime_error("broken");
    };
    return r;
  });
  auto client = srv.client();
  Pieces pieces;
  Request req;
  req.url = "http://blah/s";
  req.onBody = pieces.sink();
  auto r = client.do_(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnexpectedEOF)) << r.error().message();
  EXPECT_TRUE(pieces.waitFor("half"));
}

INSTANTIATE_TEST_SUITE_P(Modes, HTTPStream,
                         ::testing::Values(Mode::taskPerConnection, Mode::poolOverTCP, Mode::poolOverStreams),
                         modeName);

// Our client reads a body that ends with the connection (an HTTP/1.0
// answer without a length) piece by piece.
TEST(HTTPStreamClient, ReadsACloseDelimitedBodyAsItComes) {
  auto l = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::shared_ptr<TCPListener> lis(l->release());
  Event sawOne;
  std::thread peer([&] {
    auto c = lis->accept();
    if (!c) return;
    ConnPtr conn = *c;
    (void)conn->setDeadline(soon());
    uint8_t buf[4096];
    std::string reqText;
    while (reqText.find("\r\n\r\n") == std::string::npos) {
      auto n = conn->read(buf);
      if (!n) return;
      reqText.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)writeAll(*conn, bytesOf("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\none\n"));
    (void)sawOne.waitUntil(soon());
    (void)writeAll(*conn, bytesOf("two\n"));
    (void)conn->close();
  });
  HTTPClient client(std::make_shared<HTTPTransport>());
  Pieces pieces;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(lis->port()) + "/";
  req.onBody = pieces.sink();
  auto answer = std::async(std::launch::async, [&] { return client.do_(req); });
  EXPECT_TRUE(pieces.waitFor("one\n"));
  EXPECT_EQ(pieces.got, "one\n");
  sawOne.fire();
  EXPECT_TRUE(pieces.waitFor("two\n"));
  auto r = answer.get();
  peer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(pieces.got, "one\ntwo\n");
}

}  // namespace
}  // namespace qv::net
