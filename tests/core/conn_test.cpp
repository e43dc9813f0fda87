#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/pipe.hpp"
#include "core/tcp.hpp"

namespace qv {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(TCP, EchoAndPassedReadDeadline) {
  auto ln = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->addr().str();
  std::thread server([&] {
    auto c = (*ln)->accept();
    ASSERT_TRUE(c);
    uint8_t buf[16];
    auto n = (*c)->read(buf);
    ASSERT_TRUE(n);
    (*c)->write(std::span<const uint8_t>(buf, *n));
  });
  auto c = dialTCP(addr, Context::withTimeout(Context::background(), 5s));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->write(bytes("ping")));
  uint8_t buf[4];
  EXPECT_FALSE(readFull(**c, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  server.join();

  // A deadline already in the past fails at once with a timeout.
  (*c)->setReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto start = std::chrono::steady_clock::now();
  auto r = (*c)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(TCP, CloseUnblocksReaderAndDeadlineChangeWakesIt) {
  auto ln = TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = dialTCP((*ln)->addr().str(), nullptr);
  ASSERT_TRUE(c);
  auto peer = (*ln)->accept();
  ASSERT_TRUE(peer);
  Result<size_t> r1 = 0;
  std::thread t([&] {
    uint8_t b[1];
    r1 = (*c)->read(b);
  });
  std::this_thread::sleep_for(20ms);
  (*c)->setReadDeadline(std::chrono::steady_clock::now());
  t.join();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().is(ErrTimeout));

  (*c)->setReadDeadline(kNoDeadline);
  std::thread t2([&] {
    uint8_t b[1];
    r1 = (*c)->read(b);
  });
  std::this_thread::sleep_for(20ms);
  (*c)->close();
  t2.join();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().is(ErrClosed));
}

TEST(TCP, DialRefusedAndCancelled) {
  // A port nobody listens on: take one and close it.
  uint16_t port;
  {
    auto ln = TCPListener::listen("127.0.0.1:0");
    port = (*ln)->port();
  }
  auto r = dialTCP("127.0.0.1:" + std::to_string(port), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errnoKind(ECONNREFUSED))) << r.error().message();

  auto bad = dialTCP("no-port-here", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrBadAddress));
}

// Name lookups within a context: numeric addresses at once, names on a
// task of their own whose wait the context ends (the answer of a lookup
// given up on is freed when it comes).
TEST(TCP, LookupEndsWithItsContext) {
  struct Case {
    const char* name;
    std::string host;
    int answer;             // what the slow lookup returns
    bool cancel, deadline;  // how the context ends while it runs
    const ErrorKind* kind;  // nullptr: an address is found
  } cases[] = {
      {"numeric", "192.0.2.1", 0, false, false, nullptr},
      {"a name", "relay.example", 0, false, false, nullptr},
      {"an unknown name", "nowhere.example", EAI_NONAME, false, false, &ErrBadAddress},
      {"a name server that does not answer", "slow.example", 0, false, true, &ErrDeadlineExceeded},
      {"cancelled while looking up", "slow.example", 0, true, false, &ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto ctx = Context::withTimeout(backgroundOn(clock), 5s);
    // Shared with the lookup's task, which may outlive the call.
    struct Slow {
      Event release, finished;
      std::atomic<int> calls{0};
    };
    auto slow = std::make_shared<Slow>();
    const bool hangs = c.cancel || c.deadline;
    const int answer = c.answer;
    LookupFunc lookup = [slow, hangs, answer](const char* host, const char* port, const addrinfo* hints,
                                              addrinfo** res) {
      if (hints->ai_flags & AI_NUMERICHOST) return ::getaddrinfo(host, port, hints, res);
      slow->calls++;
      if (hangs) slow->release.waitUntil(std::chrono::steady_clock::now() + 10s);
      int rc = answer;
      if (rc == 0) {
        addrinfo h = *hints;
        h.ai_flags |= AI_NUMERICHOST;
        rc = ::getaddrinfo("127.0.0.1", port, &h, res);
      }
      slow->finished.fire();
      return rc;
    };
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    std::optional<Result<AddrInfoPtr>> got;
    std::thread t([&] { got = lookupHost(c.host, "443", hints, ctx, lookup); });
    if (c.deadline) {
      EXPECT_TRUE(clock->waitForSleepers(1));
      clock->advance(5s);
    }
    if (c.cancel) {
      auto until = std::chrono::steady_clock::now() + 5s;
      while (slow->calls.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      ctx->cancel();
    }
    t.join();
    // A lookup given up on still ends, and its answer is freed.
    slow->release.fire();
    if (c.host != "192.0.2.1") {
      EXPECT_TRUE(slow->finished.waitUntil(std::chrono::steady_clock::now() + 10s));
    }
    ASSERT_TRUE(got);
    if (!c.kind) {
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_NE((**got).get(), nullptr);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(got->error().is(*c.kind)) << got->error().message();
    }
    if (c.answer == EAI_NONAME) {
      EXPECT_EQ(got->error().message(), std::string("lookup nowhere.example: ") + gai_strerror(EAI_NONAME));
    }
    EXPECT_EQ(slow->calls.load(), c.host == "192.0.2.1" ? 0 : 1);
  }
}

TEST(Pipe, BothWaysEofAndDeadlinesOnManualClock) {
  auto clock = std::make_shared<ManualClock>();
  auto [a, b] = makePipe(8, clock);
  std::thread w([&] { ASSERT_TRUE(a->write(bytes("0123456789abcdef"))); a->close(); });
  std::string got;
  uint8_t buf[5];
  for (;;) {
    auto r = b->read(buf);
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrEOF));
      break;
    }
    got.append(buf, buf + *r);
  }
  w.join();
  EXPECT_EQ(got, "0123456789abcdef");

  auto [c, d] = makePipe(8, clock);
  Result<size_t> r = 0;
  std::thread t([&, d = d] { r = d->read(buf); });
  d->setReadDeadline(clock->now() + 3s);
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(3s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout));
}

// A deadline set while a read or write is already blocked (without one)
// still ends it: the call was waiting before the deadline existed.
TEST(Pipe, DeadlineSetWhileBlockedEndsTheCall) {
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    auto clock = std::make_shared<ManualClock>();
    auto [c, d] = makePipe(4, clock);
    if (!reading) {
      ASSERT_TRUE(d->write(bytes("full")));  // the next write blocks
    }
    Result<size_t> r = 0;
    std::thread t([&, d = d] {
      uint8_t buf[4];
      r = reading ? d->read(buf) : d->write(bytes("more"));
    });
    // Let the call block first; the deadline then turns its wait into a
    // timed one, which the manual clock counts as a sleeper.
    std::this_thread::sleep_for(50ms);
    if (reading) {
      d->setReadDeadline(clock->now() + 3s);
    } else {
      d->setWriteDeadline(clock->now() + 3s);
    }
    bool slept = clock->waitForSleepers(1);
    EXPECT_TRUE(slept);
    if (!slept) d->close();  // never hang on a failure
    clock->advance(3s);
    t.join();
    ASSERT_FALSE(r);
    if (slept) {
      EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
    }
  }
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string in, host, port;
    bool ok;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", true},
      {"[::1]:179", "::1", "179", true},
      {"[fe80::1%veth0]:179", "fe80::1%veth0", "179", true},
      {"example.net:443", "example.net", "443", true},
      {"::1:80", "", "", false},
      {"nohost", "", "", false},
      {"[::1]", "", "", false},
  };
  for (auto& c : cases) {
    auto r = splitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      EXPECT_EQ(joinHostPort(c.host, c.port), c.in);
    }
  }
}

// The text of a socket address is what the BGP session match compares, so
// a link-local peer must carry its interface and a global one must not.
TEST(HostPort, SockaddrTextCarriesTheZoneOfALinkLocalPeer) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const int sock = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct Case {
    const char* ip;
    uint32_t scope;
    std::string want;
  } cases[] = {
      {"fe80::1", lo, "[fe80::1%lo]:179"},
      {"fe80::1", 0, "[fe80::1]:179"},
      {"2001:DB8::0:1", 0, "[2001:db8::1]:179"},
      {"::ffff:192.0.2.1", 0, "[::ffff:192.0.2.1]:179"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(179);
    in6.sin6_scope_id = c.scope;
    ASSERT_EQ(inet_pton(AF_INET6, c.ip, &in6.sin6_addr), 1);
    const std::string got = sockaddrToString(&in6, sizeof in6);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(splitHostPort(got).has_value());
    // Through a socket, the interface is named in the socket's namespace.
    EXPECT_EQ(sockaddrToString(&in6, sizeof in6, sock), c.want);
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(40000);
  in.sin_addr.s_addr = htonl(0xC0000201);
  EXPECT_EQ(sockaddrToString(&in, sizeof in), "192.0.2.1:40000");
  ::close(sock);
}

}  // namespace
}  // namespace qv
