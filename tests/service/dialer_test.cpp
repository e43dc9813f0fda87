/*
 * Checks which route the backup dialer takes: an override address that replaces the production
 * host, a plain direct dial, or a SOCKS5 proxy tried after a failed direct dial when a marker file
 * is present. The tests write the override and marker files below a temporary root, point the
 * process-wide settings at local listeners, and judge the route by connection counts, the target
 * the proxy recorded and the kind of error. Because those settings are shared, the fixture saves
 * them before a test and restores them afterwards. Time limits are tested on a manual clock
 * against a listener whose queue is full.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/tcp.hpp"
#include "fixtures.hpp"
#include "net/socks5.hpp"
#include "service/http_client.hpp"
#include "service/settings.hpp"

namespace qv {
namespace {

using testing::eventually;
using testing::TempDir;

// Counts the connections that reach an address.
class CountingListener {
 public:
  explicit CountingListener(std::unique_ptr<TCPListener> l) : l_(std::move(l)) {
    // The thread starts in the constructor body, after every member is initialised; count_ is
    // declared after t_ and must exist before the loop increments it.
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c) return;
        ++count_;
        (*c)->close();
      }
    });
  }
  // Closing comes first because it makes accept() fail, which is the loop's only way out; joining
  // first would wait forever.
  ~CountingListener() {
    l_->close();
    t_.join();
  }
  // Returns null when the address cannot be bound, which lets a test skip instead of fail.
  static std::unique_ptr<CountingListener> on(const std::string& hostport) {
    auto l = TCPListener::listen(hostport);
    if (!l) return nullptr;
    return std::make_unique<CountingListener>(std::move(*l));
  }
  // The count rises only after accept() returns on the other thread, so a client can be connected
  // before it shows here; tests poll for an expected value.
  int count() const { return count_; }
  uint16_t port() const { return l_->port(); }

 private:
  std::unique_ptr<TCPListener> l_;
  std::thread t_;
  std::atomic<int> count_{0};
};

// A SOCKS5 proxy that checks the user name and password, remembers the
// target it was asked for (as sent: a name stays a name), answers success
// and then echoes.
class FakeSocks {
 public:
  FakeSocks() : l_(std::move(*TCPListener::listen("127.0.0.1:0"))) {
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->accept();
        if (!c) return;
        // Clients are served one after another on this thread, so a client's echo loop must end
        // before the next one is accepted or the destructor's join can return.
        serve(**c);
        (*c)->close();
      }
    });
  }
  ~FakeSocks() {
    l_->close();
    t_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(l_->port()); }
  std::string target() const {
    std::lock_guard lk(mu_);
    return target_;
  }
  int connections() const { return connections_; }

 private:
  void serve(Conn& c) {
    ++connections_;
    // Reads exactly n bytes; an error or an early end gives an empty string, which the length
    // check on the greeting turns into a return.
    auto get = [&](size_t n) {
      std::string s(n, '\0');
      if (readFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n))) return std::string();
      return s;
    };
    std::string hello = get(2);
    if (hello.size() != 2) return;
    get(static_cast<uint8_t>(hello[1]));
    // Picks method 2, user name and password, whatever methods the client listed.
    writeString(c, std::string("\x05\x02", 2));
    std::string ver = get(2);
    // The login message is a version byte, a length and the user name, then a length and the
    // password, so each length has to be read before its field.
    std::string user = get(static_cast<uint8_t>(ver[1]));
    std::string plen = get(1);
    std::string pass = get(static_cast<uint8_t>(plen[0]));
    bool ok = user == "Vunk" && pass == "vunk";
    writeString(c, std::string("\x01", 1) + (ok ? '\0' : '\x01'));
    if (!ok) return;
    std::string req = get(4);
    std::string host;
    // Address type 3 is a name with a length byte in front, type 1 is four raw IPv4 bytes. The
    // name is kept as received, which lets a test see whether the dialer resolved it.
    if (req[3] == 3) {
      host = get(static_cast<uint8_t>(get(1)[0]));
    } else if (req[3] == 1) {
      std::string a = get(4);
      host = std::to_string(uint8_t(a[0])) + "." + std::to_string(uint8_t(a[1])) + "." + std::to_string(uint8_t(a[2])) +
             "." + std::to_string(uint8_t(a[3]));
    }
    std::string port = get(2);
    {
      // The target is stored before the success reply goes out, so a test whose dial has returned
      // can read it without polling.
      std::lock_guard lk(mu_);
      // The port arrives high byte first: bytes 31 and 144 give 31 * 256 + 144 = 8080.
      target_ = host + ":" + std::to_string(uint8_t(port[0]) * 256 + uint8_t(port[1]));
    }
    writeString(c, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x01", 10));
    uint8_t buf[256];
    for (;;) {
      auto n = c.read(buf);
      if (!n || !c.write(std::span<const uint8_t>(buf, *n))) return;
    }
  }

  std::unique_ptr<TCPListener> l_;
  std::thread t_;
  mutable std::mutex mu_;
  std::string target_;
  std::atomic<int> connections_{0};
};

// Gives each test a private root directory and its own proxy, with neither override nor marker
// present until the test writes them. TearDown puts back the whole settings object, so a test may
// change any setting freely.
class BackupDialer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = serviceSettings();
    serviceSettings().pathRoot = dir_.path();
    serviceSettings().socks5Address = socks_.address();
  }
  void TearDown() override { serviceSettings() = saved_; }
  void allowSocks() { dir_.write("etc/QUORVANE-ALLOW-SOCKS5", ""); }
  void override(const std::string& text) { dir_.write("etc/quorvane-addr-override", text); }
  // With 4 s in total, a direct dial that hangs is cut off after 2 s, which leaves the other half
  // for the proxy.
  Result<ConnPtr> dial(const std::string& address) {
    return backupDialer(Context::withTimeout(Context::background(), std::chrono::seconds(4)), "tcp", address);
  }
  // The lab build's production site is https://localhost:7443/, so its
  // service host on port 443 is "localhost:443".
  const std::string production_ = "localhost:443";

  TempDir dir_;
  FakeSocks socks_;
  ServiceSettings saved_;
};

// Binding port 443 on a loopback address needs root.
std::unique_ptr<CountingListener> overrideTarget() { return CountingListener::on("127.0.0.7:443"); }

TEST_F(BackupDialer, OverrideFileRedirectsTheProductionHostAndDisablesTheProxy) {
  auto target = overrideTarget();
  if (!target) GTEST_SKIP() << "cannot listen on 127.0.0.7:443";
  // The blanks, tab and CRLF around the address check that surrounding white space is ignored.
  override("  \t127.0.0.7\r\n");
  allowSocks();
  auto c = dial(production_);
  ASSERT_TRUE(c) << c.error().message();
  // Only the host is replaced; the port of the requested address stays.
  EXPECT_EQ((*c)->remoteAddr().address, "127.0.0.7:443");
  EXPECT_TRUE(eventually([&] { return target->count() == 1; }));

  // With nothing at the override address, the failure is final even though
  // the marker allows the proxy.
  target.reset();
  auto failed = dial(production_);
  ASSERT_FALSE(failed);
  // Two checks rule out the proxy: the error is not a SOCKS one, and the proxy saw no connection.
  EXPECT_FALSE(failed.error().is(net::ErrSOCKS)) << failed.error().message();
  EXPECT_EQ(socks_.connections(), 0);
}

TEST_F(BackupDialer, StagingAndOtherAddressesNeverUseTheOverride) {
  auto target = overrideTarget();
  if (!target) GTEST_SKIP() << "cannot listen on 127.0.0.7:443";
  override("127.0.0.7\n");
  auto other = CountingListener::on("127.0.0.1:0");
  // Near misses of "localhost:443": another port, another host, and "0443", which is the same
  // number but different text and so must not match. The dial results are ignored, as only the
  // listeners' counts matter.
  for (std::string addr : {std::string("localhost:8443"), "127.0.0.1:" + std::to_string(other->port()),
                           std::string("localhost:0443")}) {
    (void)dial(addr);
  }
  EXPECT_EQ(target->count(), 0);
  // Shows that the dial to the second address really went out, to its own listener.
  EXPECT_TRUE(eventually([&] { return other->count() == 1; }));
}

TEST_F(BackupDialer, InvalidOverrideKeepsTheHostNameAndTheProxyFallback) {
  override("not-an-address\n");
  allowSocks();
  // Nothing listens at the target directly, so the proxy is asked for the
  // same host name, unresolved.
  auto closed = CountingListener::on("127.0.0.1:0");
  std::string addr = "localhost:" + std::to_string(closed->port());
  closed.reset();
  auto c = dial(addr);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(socks_.target(), addr);
  // The echo shows that the dialer consumed the whole proxy reply and handed over a clean stream;
  // leftover reply bytes would come back ahead of "ping".
  ASSERT_TRUE(writeString(**c, "ping"));
  uint8_t buf[4];
  // readFull returns an error value, so false means that all four bytes arrived.
  ASSERT_FALSE(readFull(**c, buf));
}

// The proxy address is configured here too; only the marker is absent, so the failed direct dial
// must be the end of it.
TEST_F(BackupDialer, WithoutTheMarkerThereIsNoProxy) {
  auto closed = CountingListener::on("127.0.0.1:0");
  std::string addr = "127.0.0.1:" + std::to_string(closed->port());
  closed.reset();
  auto c = dial(addr);
  ASSERT_FALSE(c);
  EXPECT_EQ(socks_.connections(), 0);
}

// A loopback listener that never accepts and whose queue is full, so that
// new connections hang in the handshake.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 0);
    // Port 0 let the system choose; getsockname writes the real port back into sa, which the
    // filler connections below then use.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Opens non-blocking connections until one is still pending after 200 ms. After 16 attempts
    // without that, full_ stays false and the test skips. The sockets stay open until the
    // destructor.
    for (int i = 0; i < 16 && !full_; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      full_ = ::poll(&p, 1, 200) == 0;  // still connecting: the queue is full
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool full() const { return full_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// The direct dial gets half of the time left before the caller's deadline,
// or 3 s without one (on the caller's clock).
TEST_F(BackupDialer, DirectDialGetsHalfTheTimeLeft) {
  FullListener hung;
  if (!hung.full()) GTEST_SKIP() << "could not fill a listen queue";
  struct Case {
    std::optional<Duration> deadline;
    Duration expectedLimit;
  } cases[] = {
      {std::chrono::seconds(5), std::chrono::milliseconds(2500)},
      {std::nullopt, std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    // Time on this clock moves only through advance(), so the limit can be checked exactly without
    // waiting for it.
    auto clock = std::make_shared<ManualClock>();
    auto ctx = c.deadline ? Context::withTimeout(backgroundOn(clock), *c.deadline) : backgroundOn(clock);
    // A context with a deadline may already hold a timer, so the test waits for one more than this
    // baseline. Advancing before the dial has set its own timer would start the limit from the
    // later time.
    size_t timersBefore = clock->pendingTimers();
    auto dialing = std::async(std::launch::async, [&] { return backupDialer(ctx, "tcp", hung.address()); });
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() == timersBefore + 1; }));
    // Stops 100 ms short of the limit, at 2400 of 2500 ms in the first case; the dial must still
    // be pending, and the last 100 ms must end it. The wait_for calls run on real time.
    clock->advance(c.expectedLimit - std::chrono::milliseconds(100));
    EXPECT_EQ(dialing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(100));
    ASSERT_EQ(dialing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = dialing.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
  }
}

// The real proxy program with the agent's default credentials: the
// fallback authenticates and hands over the request; a wrong password is
// refused.
class BackupDialerMicrosocks : public BackupDialer {
 protected:
  void SetUp() override {
    // The base goes first: it saves the original settings and sets the fake proxy's address, which
    // is replaced further down.
    BackupDialer::SetUp();
    if (testing::runCommand("command -v microsocks").second != 0) GTEST_SKIP() << "microsocks not installed";
    // Finds a free port by binding and releasing it, so that the child can be told which one to
    // use.
    auto probe = TCPListener::listen("127.0.0.1:0");
    port_ = (*probe)->port();
    (*probe)->close();
    probe->reset();
    pid_ = fork();
    if (pid_ == 0) {
      std::string p = std::to_string(port_);
      execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), "-u", "Vunk", "-P", "vunk", nullptr);
      // Reached only if exec fails; _exit ends the child without running the test program's exit
      // handlers.
      _exit(127);
    }
    serviceSettings().socks5Address = "127.0.0.1:" + std::to_string(port_);
    // fork() returns before the proxy is listening, so connections are tried until one succeeds.
    ASSERT_TRUE(eventually([&] {
      return dialTCP(serviceSettings().socks5Address, Context::withTimeout(Context::background(), 1s)).has_value();
    }));
  }
  void TearDown() override {
    // After a skip pid_ is still -1, and kill(-1, ...) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    BackupDialer::TearDown();
  }
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(BackupDialerMicrosocks, FallbackGoesThroughTheRealProxy) {
  allowSocks();
  auto echo = CountingListener::on("127.0.0.1:0");
  uint16_t open = echo->port();
  auto closed = CountingListener::on("127.0.0.1:0");
  std::string closedAddr = "localhost:" + std::to_string(closed->port());
  closed.reset();

  // The direct dial fails and so does the proxy's own attempt: the error is
  // the proxy's, which shows the fallback authenticated and asked.
  auto viaProxy = dial(closedAddr);
  ASSERT_FALSE(viaProxy);
  EXPECT_TRUE(viaProxy.error().is(net::ErrSOCKS)) << viaProxy.error().message();
  EXPECT_FALSE(viaProxy.error().is(net::ErrSOCKSAuth)) << viaProxy.error().message();

  // Changed between two dials, so the dialer has to read the password anew for each one.
  serviceSettings().socks5Password = "wrong";
  auto refused = dial(closedAddr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(net::ErrSOCKSAuth)) << refused.error().message();

  // A direct dial that works never touches the proxy.
  auto direct = dial("127.0.0.1:" + std::to_string(open));
  ASSERT_TRUE(direct) << direct.error().message();
  // The peer is the target itself and not the proxy's address, which proves the direct route.
  EXPECT_EQ((*direct)->remoteAddr().address, "127.0.0.1:" + std::to_string(open));
}

}  // namespace
}  // namespace qv
