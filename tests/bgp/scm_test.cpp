// Handing a router's socket to a worker over a Unix-domain socket.
#include "bgp/scm.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "relay_support.hpp"

namespace qv::bgp {
namespace {

using namespace testing;

// The directory iterator holds a descriptor of its own while it counts, so the result is one too
// high each time. It is good for comparing two counts, not as an absolute number.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ScmTest : public ::testing::Test {
 protected:
  std::string sock() const { return dir.path() + "/w"; }
  // ReadFD takes a point in time, not a duration, so this is worked out anew at each call. It
  // keeps a lost message from hanging the test.
  TimePoint soon() const { return realClock()->now() + std::chrono::seconds(10); }
  LogLines log_;
  TempDir dir;
};

TEST_F(ScmTest, HandsOverAWorkingRouterSocketWithItsFirstBytes) {
  struct Case {
    size_t bytes;
    size_t expected;  // what arrives
  };
  // Nothing read goes as one zero byte: a descriptor needs a byte to ride on.
  const Case cases[] = {{0, 1}, {100, 100}, {2000, 2000}, {2001, 2001}, {2048, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto l = listenSCM(sock());
    ASSERT_TRUE(l) << l.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(sock().c_str(), &st), 0);
    // On Linux, connecting to a Unix socket needs write permission on its file, so mode 0600 keeps
    // out other ordinary users before Accept looks at anyone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto rp = makeRouter();
    Bytes data(c.bytes);
    // The values run 1, 8, 15 and so on, and repeat only after 256 bytes because 7 and 256 share
    // no factor. A dropped or shifted byte therefore shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    // Sender and receiver have to run side by side. The task uses data and rp by reference; the
    // future is declared after them and waits for the task when destroyed, so they outlive it even
    // if an ASSERT leaves early.
    auto sent = std::async(std::launch::async, [&] { return sendSocket(sock(), data, *rp.agent); });
    auto conn = (*l)->Accept();
    ASSERT_TRUE(conn) << conn.error().message();
    auto got = (*conn)->ReadFD(soon());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(sent.get());
    ASSERT_EQ(got->data.size(), c.expected);
    // With nothing read, the filler byte arrives while data is empty, so there is only the size to
    // check.
    if (c.bytes) {
      EXPECT_EQ(got->data, data);
    }

    // The received descriptor is the router's connection: both ways work,
    // even after the sender's copy is gone.
    rp.agent.reset();
    SocketConn handed(got->fd, "tcp");
    ASSERT_TRUE(writeString(handed, "to router"));
    EXPECT_EQ(readAtLeast(*rp.router, 9), "to router");
    ASSERT_TRUE(writeString(*rp.router, "to worker"));
    EXPECT_EQ(readAtLeast(handed, 9), "to worker");
  }
}

TEST_F(ScmTest, RefusesMessagesWithoutExactlyOneDescriptor) {
  struct Case {
    const char* name;
    int fds;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {"no descriptor", 0, &errInvalidCmsgCount},
      {"two descriptors", 2, &errInvalidFdCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = listenSCM(sock());
    ASSERT_TRUE(l);
    std::vector<int> fds;
    // Opened before the count is taken and closed after it is compared, so the test's own
    // descriptors are in both numbers and cancel out.
    for (int i = 0; i < c.fds; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int before = openDescriptors();
    std::thread sender([&] { sendWithDescriptors(sock(), "OPEN", fds); });
    auto conn = (*l)->Accept();
    ASSERT_TRUE(conn);
    auto got = (*conn)->ReadFD(soon());
    // The sender is joined, and the accepted connection dropped below, before descriptors are
    // counted again. Otherwise the count would depend on how far the sender had got and would
    // include the connection.
    sender.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*c.want)) << got.error().message();
    conn->reset();
    // The descriptors that came along were closed again.
    EXPECT_EQ(openDescriptors(), before);
    for (int fd : fds) ::close(fd);
  }
  EXPECT_STREQ(errInvalidCmsgCount.text, "invalid number of cmsgs received");
  EXPECT_STREQ(errInvalidFdCount.text, "invalid number of fds received");
}

// Control bytes laid out as the kernel writes them: each message a cmsghdr
// with its data, padded to the next header.
struct Cmsg {
  // The defaults describe a valid message for passing descriptors, so a case names only the field
  // in which it differs.
  int level = SOL_SOCKET;
  int type = SCM_RIGHTS;
  std::vector<int> fds;
};
// CMSG_LEN covers header and data, CMSG_SPACE adds the padding up to the next header. With a
// 16-byte header, one descriptor gives a length of 20 in 24 bytes of space; two fill all 24.
Bytes controlBytes(const std::vector<Cmsg>& msgs) {
  Bytes out;
  for (const Cmsg& m : msgs) {
    const size_t at = out.size();
    out.resize(at + CMSG_SPACE(m.fds.size() * sizeof(int)));
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(m.fds.size() * sizeof(int));
    h.cmsg_level = m.level;
    h.cmsg_type = m.type;
    std::memcpy(out.data() + at, &h, sizeof h);
    if (!m.fds.empty()) std::memcpy(out.data() + at + CMSG_LEN(0), m.fds.data(), m.fds.size() * sizeof(int));
  }
  return out;
}

TEST(HandoffControlTest, ParsesExactlyOneDescriptorAndNothingElse) {
  // A header whose length does not fit the bytes it stands in.
  auto withLength = [](Bytes b, size_t len) {
    // The length is the first member of cmsghdr and a size_t on Linux, so overwriting the first
    // bytes changes nothing else. The array is passed by value, which leaves the shared sample
    // intact.
    std::memcpy(b.data(), &len, sizeof len);
    return b;
  };
  const Bytes one = controlBytes({{.fds = {7}}});
  struct Case {
    const char* name;
    Bytes control;
    const ErrorKind* want;  // null: accepted
    std::vector<int> fds;   // every descriptor found, also on an error
  };
  // Numbers in a message of another type or level are not descriptors, so none are reported for
  // them. Taking the 24-byte sample, the bad lengths are 15, one less than the header, then 25,
  // one past the end, and SIZE_MAX, which would wrap around if it were rounded up. The final stub
  // cannot hold a header, so it counts as no message at all and not as a malformed one.
  const Case cases[] = {
      {"one descriptor", one, nullptr, {7}},
      {"no control message", {}, &errInvalidCmsgCount, {}},
      {"two descriptors", controlBytes({{.fds = {7, 8}}}), &errInvalidFdCount, {7, 8}},
      {"no descriptor", controlBytes({{}}), &errInvalidFdCount, {}},
      {"two messages", controlBytes({{.fds = {7}}, {.fds = {8}}}), &errInvalidCmsgCount, {7, 8}},
      {"credentials, not rights", controlBytes({{.type = SCM_CREDENTIALS, .fds = {7, 8, 9}}}), &errnoKind(EINVAL), {}},
      {"another level", controlBytes({{.level = SOL_IP, .fds = {7}}}), &errnoKind(EINVAL), {}},
      {"length shorter than its header", withLength(one, CMSG_LEN(0) - 1), &errnoKind(EINVAL), {}},
      {"length past the end", withLength(one, one.size() + 1), &errnoKind(EINVAL), {}},
      {"length of the largest size", withLength(one, SIZE_MAX), &errnoKind(EINVAL), {}},
      {"a stub too short for a header", Bytes(sizeof(cmsghdr) - 1, 0xff), &errInvalidCmsgCount, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed from an odd address too: the bytes need no alignment.
    Bytes shifted(c.control.size() + 1);
    std::copy(c.control.begin(), c.control.end(), shifted.begin() + 1);
    for (std::span<const uint8_t> bytes : {std::span<const uint8_t>(c.control), std::span<const uint8_t>(shifted).subspan(1)}) {
      HandoffControl got = parseHandoffControl(bytes);
      if (c.want) {
        EXPECT_TRUE(got.err.is(*c.want)) << got.err.message();
      } else {
        EXPECT_FALSE(got.err) << got.err.message();
      }
      // Checked for errors too, because the descriptors are already open in the receiving process
      // and the caller needs their numbers to close them.
      EXPECT_EQ(got.fds, c.fds);
    }
  }
}

TEST_F(ScmTest, AcceptSkipsPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  auto l = listenSCM(sock());
  ASSERT_TRUE(l);
  // Let the other user reach the socket at all.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // With the mode listenSCM sets, the file system would refuse the connect and Accept's own check
  // of the peer would never be reached.
  ASSERT_EQ(::chmod(sock().c_str(), 0666), 0);

  pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first, since giving up root with setuid also gives up the right to
    // call setgid. Each step has its own exit code, and _exit keeps the child from running the
    // parent's cleanup, such as that of the shared directory.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, sock().data(), sock().size());
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    if (::write(s, "intruder", 8) != 8) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  // Connect and write succeed without an Accept, because the kernel queues the connection on the
  // listener. Waiting for the child to finish is what puts it ahead of the sender below.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The intruder is first in line; Accept passes it by and waits for us.
  auto rp = makeRouter();
  auto sent = std::async(std::launch::async, [&] { return sendSocket(sock(), bytes("ours"), *rp.agent); });
  auto conn = (*l)->Accept();
  ASSERT_TRUE(conn);
  auto got = (*conn)->ReadFD(soon());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(str(got->data), "ours");
  ::close(got->fd);
  EXPECT_FALSE(sent.get());
}

TEST_F(ScmTest, CloseWakesAWaitingAccept) {
  auto l = listenSCM(sock());
  ASSERT_TRUE(l);
  // The close may come before or after this thread has begun to wait. Both orders must end in
  // ErrClosed, so no delay is needed between them.
  auto waiting = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  (*l)->close();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClosed));
}

// Nobody listens at the path. The give-up is silent in both ways a caller could notice: the
// returned error is empty and nothing is logged.
TEST_F(ScmTest, SendSocketGivesUpSilentlyAfterTenSecondsWithoutAWorker) {
  auto clock = std::make_shared<ManualClock>();
  auto rp = makeRouter();
  const TimePoint start = clock->now();
  auto sent = std::async(std::launch::async, [&] { return sendSocket(sock(), bytes("OPEN"), *rp.agent, clock); });
  // The manual clock makes the ten seconds pass without real waiting. A wait of zero only asks
  // whether sendSocket has returned, which ends the stepping.
  int steps = stepThroughHandoffTries(
      *clock, start, [&] { return sent.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  // Every 100 ms for just over 10 s.
  EXPECT_EQ(steps, 101);
  EXPECT_TRUE(log_.lines().empty());
  // The router's connection is still the caller's.
  ASSERT_TRUE(writeString(*rp.agent, "x"));
  EXPECT_EQ(readAtLeast(*rp.router, 1), "x");
}

}  // namespace
}  // namespace qv::bgp
