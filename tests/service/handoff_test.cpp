/*
 * Tests handing an identity over a Unix socket: what the listening side accepts and reports, and
 * when the sending side refuses to speak. The listener runs on its own thread and passes each
 * message with its sender's user id through a channel to the test. The cases across accounts fork
 * a child that gives up root, so they run only as root and otherwise skip.
 */
#include "service/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/channel.hpp"
#include "test_util.hpp"

namespace qv {
namespace {

using testing::TempDir;

constexpr uid_t kNobody = 65534;

// Owns its text, because the handler is given only a string_view, which does not keep the bytes
// alive.
struct Received {
  std::string message;
  uid_t sender;
};

// Runs the listening side on its own thread until the test ends.
class Listener {
 public:
  explicit Listener(const std::string& path) : ctx_(Context::withCancel(Context::background())), got_(8) {
    thread_ = std::thread([this, path] {
      err_ = serveHandoff(path, ctx_, [this](std::string_view m, uid_t u) { got_.trySend({std::string(m), u}); });
      // Fired after err_ is set, so that stop() can wait for it and then read the error without a
      // race.
      stopped_.fire();
    });
    // Ready once the path is a socket open to everyone.
    for (int i = 0; i < 2500; ++i) {
      // Polls for up to 2500 * 2 ms = 5 s. Both type and mode are checked, because neither a stale
      // file at the path nor a socket that other accounts cannot use yet counts as ready.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0777) break;
      usleep(2000);
    }
  }
  ~Listener() {
    ctx_->cancel();
    thread_.join();
  }
  // Empty if nothing arrives within 5 s, so a lost message fails the test instead of hanging it.
  std::optional<Received> next() { return got_.recvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }
  Error stop() {
    ctx_->cancel();
    stopped_.wait();
    return err_;
  }

 private:
  ContextPtr ctx_;
  Channel<Received> got_;
  Event stopped_;
  Error err_;
  std::thread thread_;
};

// Runs `fn` in a child process as user `uid`; returns the child's exit status.
template <class Fn>
int asUser(uid_t uid, Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first: once the user id is no longer root, setgid would be refused.
    // Exit status 90 marks a failure here, apart from the results of fn.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
    // _exit keeps the child from running the exit handlers it inherited from the test program.
    _exit(fn());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Handoff, ListenerReplacesPathOpensItToAllAndReadsOneLine) {
  TempDir dir;
  std::string path = dir.file("prov.sock");
  // An ordinary file already occupies the path, so the listener has to replace it before it can
  // bind.
  dir.write("prov.sock", "stale file");
  Listener l(path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u);

  EXPECT_EQ(sendHandoff(path, "{\"AuthToken\":\"t\"}\nignored", dir.path()), HandoffResult::Sent);
  auto r = l.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sender, ::geteuid());
  // The listener stops at the line feed; whatever follows is not its business.
  EXPECT_EQ(r->message.substr(0, r->message.find('\n')), "{\"AuthToken\":\"t\"}");
  // Ending through cancellation counts as success, not as an error.
  EXPECT_TRUE(l.stop().ok());
}

TEST(Handoff, ListenerSurvivesASilentSenderAndAnOversizedOne) {
  TempDir dir;
  std::string path = dir.file("prov.sock");
  Listener l(path);
  // A connection that sends more than the limit without a line feed.
  auto bigResult = sendHandoff(path, std::string(kHandoffMaxMessage * 2, 'x'), dir.path());
  // Either outcome is valid: the sender may finish writing, or the listener may hang up on it
  // first.
  EXPECT_TRUE(bigResult == HandoffResult::Sent || bigResult == HandoffResult::WriteFailed);
  auto big = l.next();
  ASSERT_TRUE(big);
  // The limit may be overshot by up to 4096 bytes, but the doubled message must not arrive whole.
  EXPECT_LE(big->message.size(), kHandoffMaxMessage + 4096);
  // And the next sender is still served.
  EXPECT_EQ(sendHandoff(path, "second\n", dir.path()), HandoffResult::Sent);
  auto r = l.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "second\n");
}

TEST(Handoff, ListenFailureIsReturned) {
  auto ctx = Context::background();
  Error e = serveHandoff("/nonexistent-dir-qv/prov.sock", ctx, [](std::string_view, uid_t) {});
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("/nonexistent-dir-qv/prov.sock"), std::string::npos) << e.message();
}

TEST(Handoff, SenderOutcomesWithoutListener) {
  TempDir dir;
  // A missing path and a path that exists but accepts no connection are reported as different
  // results.
  EXPECT_EQ(sendHandoff(dir.file("none.sock"), "x\n", dir.path()), HandoffResult::NoListener);
  dir.write("dead.sock", "");
  EXPECT_EQ(sendHandoff(dir.file("dead.sock"), "x\n", dir.path()), HandoffResult::NotConnected);
}

// Cross-account cases need root to run a peer as another user.
class HandoffAcrossUsers : public ::testing::Test {
 protected:
  // The directory is opened to everyone so that the other account can reach sockets in it and
  // create its own.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(dir_.path().c_str(), 0777);
  }
  TempDir dir_;
};

TEST_F(HandoffAcrossUsers, ListenerLogsTheSendersUserId) {
  std::string path = dir_.file("prov.sock");
  Listener l(path);
  int rc = asUser(kNobody, [&] {
    // The home does not exist, so it cannot vouch for anyone; the sender accepts this listener
    // because it runs as root.
    return sendHandoff(path, "from nobody\n", "/nonexistent") == HandoffResult::Sent ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  auto r = l.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sender, kNobody);
}

// A listener run by an untrusted account must not get the secret; once that
// account owns the service home, it may.
TEST_F(HandoffAcrossUsers, SenderGivesTheTokenOnlyToTrustedListeners) {
  std::string path = dir_.file("prov.sock");
  // Created by root and so owned by root at first, which gives the other account no claim to trust
  // yet.
  std::string home = dir_.file("home");
  ::mkdir(home.c_str(), 0755);
  // The child sends one byte on ready once it is listening, and one on result for each connection:
  // 'Y' if data came, 'N' if not.
  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; sa was zeroed, so the path always ends in
    // a zero byte.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) _exit(91);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(92);
    // Two rounds, one for the refused hand-off and one for the accepted one; the child then exits
    // 0.
    for (int i = 0; i < 2; ++i) {
      int conn = accept(fd, nullptr, nullptr);
      char buf[256];
      ssize_t n = read(conn, buf, sizeof buf);  // 0 when the sender hung up without a word
      char got = n > 0 ? 'Y' : 'N';
      if (write(result[1], &got, 1) != 1) _exit(93);
      close(conn);
    }
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  uid_t peer = 0;
  EXPECT_EQ(sendHandoff(path, "secret\n", home, &peer), HandoffResult::Untrusted);
  EXPECT_EQ(peer, kNobody);
  // Asks the listener itself, so the test proves that no byte of the secret left the sender,
  // beyond what the return value says.
  ASSERT_EQ(read(result[0], &c, 1), 1);
  EXPECT_EQ(c, 'N');

  // Ownership of the home is the only thing that changes between the two attempts, so it alone
  // turns the refusal into a delivery.
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(sendHandoff(path, "secret\n", home, &peer), HandoffResult::Sent);
  ASSERT_EQ(read(result[0], &c, 1), 1);
  EXPECT_EQ(c, 'Y');
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int fd : {ready[0], ready[1], result[0], result[1]}) close(fd);
}

TEST(Handoff, TrustedPeers) {
  TempDir dir;
  EXPECT_TRUE(handoffPeerTrusted(0, ""));
  EXPECT_TRUE(handoffPeerTrusted(::geteuid(), ""));
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_TRUE(handoffPeerTrusted(st.st_uid, dir.path()));
  // An id that is neither root, the current user nor the owner of the directory; a home that
  // cannot be found earns it no trust either.
  EXPECT_FALSE(handoffPeerTrusted(54321, dir.path()));
  EXPECT_FALSE(handoffPeerTrusted(54321, "/nonexistent"));
}

}  // namespace
}  // namespace qv
