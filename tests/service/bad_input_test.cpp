// Answers no well-behaved service gives: each ends in the documented error
// text within the request's time limit, without crashing or holding on to
// unbounded memory.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "service/session.hpp"

namespace qv {
namespace {

using testing::RawTLSServer;

SessionStart beginAgainst(const RawTLSServer& server, std::shared_ptr<net::HTTPClient> client = nullptr) {
  SessionEnv env;
  env.client = client ? client : server.client();
  env.siteURL = server.url();
  env.exit = [](int) { ADD_FAILURE() << "exit called"; };
  return startSession("tok", "uuid", WallTime{}, env);
}

void answer(Conn& c, const std::string& head, std::string_view body = "") {
  RawTLSServer::readRequest(c);
  RawTLSServer::write(c, head);
  if (!body.empty()) RawTLSServer::write(c, body);
}

struct BadCase {
  const char* name;
  RawTLSServer::Handler handler;
  const ErrorKind* kind;       // identity of the startSession error
  const ErrorKind* cause;      // and of its cause (nullptr: not checked)
  std::string prefix;          // start of the message
};

TEST(ServiceBadInput, SessionAnswersEndInTheirErrors) {
  const std::string gz = net::gzipCompress(std::string(4096, '{'));
  const BadCase cases[] = {
      {"huge body",
       [](Conn& c) {
         RawTLSServer::readRequest(c);
         RawTLSServer::write(c, "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n");
         std::string chunk(1 << 20, 'a');
         for (int i = 0; i < 20; ++i)
           if (!writeString(c, chunk)) return;
       },
       &errReadSession, &net::ErrBodyTooLarge, "failed to read session data: "},
      {"huge chunked body",
       [](Conn& c) {
         RawTLSServer::readRequest(c);
         RawTLSServer::write(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
         for (int i = 0; i < 20; ++i)
           if (!writeString(c, chunk)) return;
       },
       &errReadSession, &net::ErrBodyTooLarge, "failed to read session data: "},
      {"truncated gzip",
       [gz](Conn& c) {
         std::string half = gz.substr(0, gz.size() / 2);
         answer(c, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(half.size()) +
                       "\r\n\r\n",
                half);
       },
       &errReadSession, nullptr, "failed to read session data: "},
      {"body cut short",
       [](Conn& c) { answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "{\"Now\":"); },
       &errReadSession, nullptr, "failed to read session data: "},
      {"redirect to itself",
       [](Conn& c) { answer(c, "HTTP/1.1 302 Found\r\nLocation: /agent/v1/begin\r\nContent-Length: 0\r\n\r\n"); },
       &errStartSession, &errRedirectsDisabled, "failed to start session: "},
      {"not HTTP", [](Conn& c) { answer(c, "SSH-2.0-OpenSSH_9.2\r\n\r\n"); }, &errStartSession, nullptr,
       "failed to start session: "},
      {"closed without answer", [](Conn& c) { RawTLSServer::readRequest(c); }, &errStartSession, nullptr,
       "failed to start session: "},
      {"header cut short", [](Conn& c) { answer(c, "HTTP/1.1 200 OK\r\nConte"); }, &errStartSession, nullptr,
       "failed to start session: "},
  };
  for (const auto& c : cases) {
    RawTLSServer server(c.handler);
    // The service client in every respect but its time limit, which these
    // answers are not about (SlowDripEndsAtTheTimeLimit is): 20 MB through
    // TLS can take longer than 5 s in a sanitizer build on a busy machine.
    auto service = server.client();
    net::HTTPClientOptions patient = service->options();
    patient.timeout = std::chrono::seconds(60);
    SessionStart s = beginAgainst(server, std::make_shared<net::HTTPClient>(service->transport(), patient));
    EXPECT_TRUE(s.err.is(*c.kind)) << c.name << ": " << s.err.message();
    if (c.cause) {
      EXPECT_TRUE(s.err.is(*c.cause)) << c.name << ": " << s.err.message();
    }
    EXPECT_EQ(s.err.message().rfind(c.prefix, 0), 0u) << c.name << ": " << s.err.message();
    if (c.kind == &errStartSession && c.cause == &errRedirectsDisabled) {
      EXPECT_NE(s.err.message().find("redirects disabled"), std::string::npos) << s.err.message();
    }
  }
}

// The service client gives up after its 5 s limit however slowly the body
// trickles in.
TEST(ServiceBadInput, SlowDripEndsAtTheTimeLimit) {
  std::atomic<bool> stop{false};
  RawTLSServer server([&](Conn& c) {
    RawTLSServer::readRequest(c);
    RawTLSServer::write(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 200 && !stop; ++i) {
      if (!writeString(c, "a")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto start = std::chrono::steady_clock::now();
  SessionStart s = beginAgainst(server);
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  EXPECT_FALSE(s.err.ok());
  EXPECT_TRUE(s.err.is(ErrTimeout) || s.err.is(ErrDeadlineExceeded)) << s.err.message();
  // The header was in: the body is what could not be read.
  EXPECT_TRUE(s.err.is(errReadSession)) << s.err.message();
  EXPECT_EQ(s.err.message().rfind("failed to read session data: ", 0), 0u) << s.err.message();
  EXPECT_LT(took, std::chrono::seconds(9));
}

// The companion client follows redirects, but not for ever.
TEST(ServiceBadInput, CompanionStopsARedirectLoop) {
  RawTLSServer server([](Conn& c) {
    for (int i = 0; i < 20; ++i) {
      std::string req = RawTLSServer::readRequest(c);
      if (req.empty()) return;
      if (!writeString(c, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")) return;
    }
  });
  auto companion = newCompanionClient(server.client()->transport());
  auto r = companion->get(server.url("start"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(net::ErrTooManyRedirects)) << r.error().message();
  EXPECT_NE(r.error().message().find("stopped after 10 redirects"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace qv
