// The driver against stand-in probe programs (small shell scripts), so the
// protocol handling is checked without privileges or mtr-packet itself.
#include "diag/mtr_packet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"

namespace qv::diag {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeProbeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-diag-XXXXXX").string();
    // mkdtemp writes the chosen name into the buffer it is given, so dir_ can only be set
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code form does not throw, so a failed cleanup cannot break the test run.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A stand-in for mtr-packet running `body` under /bin/sh.
  ProbeProgram script(const std::string& body) {
    // One fixed name, so a second call within a test would overwrite the first script.
    fs::path p = dir_ / "fake-mtr-packet";
    // The temporary stream is flushed and closed at the end of this statement. That must come
    // before the program is started, because Linux refuses to execute a file still open for
    // writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return ProbeProgram{p.string(), {}};
  }

  // Rereads the whole file up to 500 times, 10 ms apart, so for about 5 s. It returns the last
  // content even if `ready` never held, and the caller's checks then show what was there.
  std::string readFileWhen(const fs::path& p, const std::function<bool(const std::string&)>& ready) {
    std::string s;
    for (int i = 0; i < 500; ++i) {
      std::ifstream f(p);
      std::stringstream ss;
      ss << f.rdbuf();
      s = ss.str();
      if (ready(s)) break;
      std::this_thread::sleep_for(10ms);
    }
    return s;
  }

  static ReplyQueue queue(size_t cap = 8) { return std::make_shared<Channel<Reply>>(cap); }
  // nullopt stands for a closed queue as well as for a timeout; tests that care which one also
  // look at closed().
  static std::optional<Reply> recv(const ReplyQueue& q) {
    return q->recvUntil(std::chrono::steady_clock::now() + 5s);
  }

  fs::path dir_;
};

IPAddr ip(const char* s) { return IPAddr::parse(s).value(); }

TEST_F(FakeProbeProgram, RequestLinesReachTheProgramWhole) {
  fs::path out = dir_ / "stdin.txt";
  // fd 3 keeps standard output open: its end would stop the driver.
  auto s = NewPacketSender(script("exec 3>&1; exec cat > '" + out.string() + "'"));
  ASSERT_TRUE(s) << s.error().message();
  auto q = queue();
  // Many writers at once: lines must never interleave.
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Thread t uses the identifiers from t * 1000 to t * 1000 + 49, so none of them is 1234, the
      // marker sent last.
      for (uint32_t i = 0; i < 50; ++i)
        (*s)->SendICMPTraceroute(q, t * 1000 + i, ip("192.0.2.9"), ip("192.0.2.2"), 3);
    });
  for (auto& t : ts) t.join();
  (*s)->SendICMPTraceroute(q, 1234, ip("2001:db8::9"), ip("2001:db8::2"), 64);

  // The marker is sent after all writers were joined, so once it is in the file the earlier
  // requests are in front of it.
  std::string got = readFileWhen(out, [](const std::string& s) { return s.find("1234 ") != std::string::npos; });
  std::istringstream lines(got);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    ++n;
    if (line.starts_with("1234 ")) {
      // The address family changes the words as well: ip-6 and local-ip-6 here, ip-4 and
      // local-ip-4 below.
      EXPECT_EQ(line, "1234 send-probe ip-6 2001:db8::9 local-ip-6 2001:db8::2 protocol icmp size 64 ttl 64 timeout 3");
    } else {
      EXPECT_TRUE(line.ends_with(" send-probe ip-4 192.0.2.9 local-ip-4 192.0.2.2 protocol icmp size 64 ttl 3 timeout 3"))
          << line;
    }
  }
  // 4 threads with 50 requests each, and the marker.
  EXPECT_EQ(n, 201u);
}

TEST_F(FakeProbeProgram, ReplyWithOnlyAnIdAndAWord) {
  auto s = NewPacketSender(script("while read -r id rest; do echo \"$id reply\"; done"));
  ASSERT_TRUE(s) << s.error().message();
  auto q = queue();
  (*s)->SendICMPTraceroute(q, 77, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  auto r = recv(q);
  ASSERT_TRUE(r);
  // The reply has neither address nor time, which gives no IP and an RTT of zero rather than a
  // rejected line.
  EXPECT_EQ(*r, (Reply{77, "reply", std::nullopt, Duration(0)}));
}

TEST_F(FakeProbeProgram, OverlappingIdsGoToTheLastRegisteredQueue) {
  // Both requests are read before anything is echoed, so the second registration of 7 is in place
  // when its reply comes. The reply for 8 has no queue waiting and must do no harm.
  auto s = NewPacketSender(script(
      "read -r a; read -r b\n"
      "echo '7 reply ip-4 192.0.2.9 round-trip-time 5120'\n"
      "echo '8 reply'\n"
      "exec cat >/dev/null"));
  ASSERT_TRUE(s) << s.error().message();
  auto first = queue(), second = queue();
  (*s)->SendICMPTraceroute(first, 7, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  (*s)->SendICMPTraceroute(second, 7, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  auto r = recv(second);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Reply{7, "reply", IPAddr::parse("192.0.2.9"), std::chrono::microseconds(5120)}));
  // Needs no wait: the single reply for 7 has already come out of the other queue.
  EXPECT_FALSE(first->tryRecv());
}

// Lines of any shape are skipped without stopping the reader; a full queue
// loses the reply instead of blocking the reader.
TEST_F(FakeProbeProgram, BadLinesAndBusyQueuesNeverStopTheReader) {
  std::vector<std::string> logged;
  // The sink can be called from a thread other than the test's, so `logged` is used under this
  // lock.
  std::mutex logMu;
  setLogSink([&](std::string_view l) {
    std::lock_guard lk(logMu);
    logged.emplace_back(l);
  });
  auto s = NewPacketSender(script(
      "read -r a; read -r b\n"
      "echo 'garbage here'\n"
      "echo ''\n"
      "echo '99999999999999999999999 reply'\n"
      "echo '5'\n"
      "echo '5 reply ip-4'\n"
      "head -c 200000 /dev/zero | tr '\\0' 'x'; echo\n"
      "echo '5 reply round-trip-time 1'\n"
      "echo '5 reply round-trip-time 2'\n"
      "echo '6 reply round-trip-time 3'\n"
      "exec cat >/dev/null"));
  ASSERT_TRUE(s) << s.error().message();
  // Room for a single reply, so the second and third replies for 5 find it full.
  auto busy = queue(1), other = queue();
  (*s)->SendICMPTraceroute(busy, 5, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  (*s)->SendICMPTraceroute(other, 6, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  // The line for 6 is the last one echoed, so its arrival shows that the reader got through all
  // the lines before it; the checks below need no waiting.
  auto r = recv(other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RTT, std::chrono::microseconds(3));
  // "5 reply ip-4" took the only place; the later replies for 5 were dropped.
  auto b = busy->tryRecv();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Reply{5, "reply", std::nullopt, Duration(0)}));
  EXPECT_FALSE(busy->tryRecv());
  // Just one line is counted here, although others were reported as bad and two replies for 5 were
  // lost to the full queue.
  EXPECT_EQ((*s)->droppedLines(), 1u);
  // The sink refers to locals of this test, so it is removed before they go out of scope.
  setLogSink(nullptr);
  std::lock_guard lk(logMu);
  bool sawGarbage = false, sawHuge = false;
  for (const auto& l : logged) {
    // A bad line is logged split into its words, each in quotes.
    sawGarbage |= l.find(R"(bad reply-message from mtr-packet []string{"garbage", "here"})") != std::string::npos;
    sawHuge |= l.find(R"(bad reply-message from mtr-packet []string{"99999999999999999999999", "reply"})") !=
               std::string::npos;
  }
  EXPECT_TRUE(sawGarbage);
  EXPECT_TRUE(sawHuge);
}

TEST_F(FakeProbeProgram, EndOfProgramClosesEveryQueueOnce) {
  // One read for each of the three requests below, so the program ends only when all of them are
  // registered.
  auto s = NewPacketSender(script("read -r a; read -r b; read -r c; exit 0"));
  ASSERT_TRUE(s) << s.error().message();
  // `shared` is registered under two identifiers, yet the end of the program must close it only
  // once.
  auto shared = queue(), single = queue();
  (*s)->SendICMPTraceroute(shared, 1, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  (*s)->SendICMPTraceroute(shared, 2, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  (*s)->SendICMPTraceroute(single, 3, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  EXPECT_FALSE(recv(shared));
  EXPECT_FALSE(recv(single));
  EXPECT_TRUE(shared->closed());
  // The queues may be closed a little before the driver reports itself dead, hence the polling for
  // up to 5 s.
  for (int i = 0; i < 500 && !(*s)->dead(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*s)->dead());
  // Signal 0 only asks whether the process exists; a zombie would still give 0.
  EXPECT_EQ(::kill((*s)->pid(), 0), -1);  // reaped, not a zombie

  // Writing to the dead program neither raises SIGPIPE nor leaves a
  // requester waiting for ever.
  auto late = queue();
  (*s)->SendICMPTraceroute(late, 4, ip("192.0.2.9"), ip("192.0.2.2"), 3);
  EXPECT_FALSE(recv(late));
}

TEST_F(FakeProbeProgram, MissingProgram) {
  auto s = NewPacketSender(ProbeProgram{"qv-no-such-probe-program", {}});
  // A program that cannot be started is reported by NewPacketSender itself, not by a later
  // request.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("qv-no-such-probe-program"), std::string::npos) << s.error().message();

  // The default program is looked up in PATH only.
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now holds just the empty test directory, so the default program cannot be found even
  // where it is installed.
  auto d = NewPacketSender();
  ::setenv("PATH", oldPath.c_str(), 1);
  // PATH has been restored by now, so a failure here does not leave it changed for other tests.
  ASSERT_FALSE(d);
  EXPECT_EQ(sysErrno(d.error()), ENOENT) << d.error().message();
}

TEST_F(FakeProbeProgram, DestroyingTheDriverStopsTheProgram) {
  pid_t pid;
  {
    // With exec the shell becomes sleep, so the pid taken below is that of the program itself.
    auto s = NewPacketSender(script("exec sleep 30"));
    ASSERT_TRUE(s) << s.error().message();
    pid = (*s)->pid();
  }
  // The last reference went with the block. The pid must be gone already, long before the 30 s are
  // over, so the destructor both stops and reaps the program.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(SharedPacketSender, CreatedOnceUnderALock) {
  std::atomic<int> made{0};
  std::atomic<bool> failNext{true};
  LazyPacketSender lazy([&]() -> Result<std::shared_ptr<MTRPacketSender>> {
    ++made;
    // exchange returns true on the first call only: that creation fails and each later one would
    // succeed.
    if (failNext.exchange(false)) return fail(ErrCantSetupPipe);
    return NewPacketSender(ProbeProgram{"/bin/cat", {}});
  });
  // A failed creation is reported and tried again next time.
  auto first = lazy.get();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrCantSetupPipe));
  EXPECT_EQ(first.error().message(), "cannot setup pipe");

  std::vector<std::thread> ts;
  // Sized in advance, and each thread writes only its own element, so no lock is needed.
  std::vector<MTRPacketSender*> got(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto s = lazy.get();
      got[i] = s ? s->get() : nullptr;
    });
  for (auto& t : ts) t.join();
  // One failed creation and one successful one; the eight threads together caused only the second.
  EXPECT_EQ(made.load(), 2);
  for (auto* p : got) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
  }
}

TEST(OutboundIP, LocalAddressTowardsTheResolver) {
  EXPECT_EQ(getOutboundIPVia(IPAddr::v4(192, 0, 2, 1), "127.0.0.1:53", "[::1]:53"), IPAddr::v4(127, 0, 0, 1));
  auto v6 = getOutboundIPVia(*IPAddr::parse("2001:db8::1"), "127.0.0.1:53", "[::1]:53");
  if (v6) {  // hosts without IPv6 loopback give nothing
    EXPECT_EQ(v6->str(), "::1");
  }
  // Malformed or mismatched resolver settings give no answer.
  EXPECT_FALSE(getOutboundIPVia(IPAddr::v4(192, 0, 2, 1), "127.0.0.1", "[::1]:53"));
  // An IPv6 resolver in the IPv4 place does not match the target.
  EXPECT_FALSE(getOutboundIPVia(IPAddr::v4(192, 0, 2, 1), "[::1]:53", "[::1]:53"));
  // 99999 is above 65535, the highest port.
  EXPECT_FALSE(getOutboundIPVia(IPAddr::v4(192, 0, 2, 1), "127.0.0.1:99999", "[::1]:53"));
}

}  // namespace
}  // namespace qv::diag
