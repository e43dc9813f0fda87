/*
 * Drives one long-running probe program over pipes: requests go to its stdin as text lines, and a
 * reader thread hands each parsed reply from its stdout to the queue registered under the
 * request's identifier. mapLock_ guards the registrations and the request pipe, procMu_ the
 * decision whether the process may still be signalled. When the output ends or the destructor
 * wakes the reader, endOfProgram reaps the child and closes the registered queues, and later
 * requests have their queue closed at once. LazyPacketSender starts the program on first use.
 */
#include "diag/mtr_packet.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "core/log.hpp"
#include "core/strfmt.hpp"

extern char** environ;

namespace qv::diag {

const ErrorKind ErrCantSetupPipe("cannot setup pipe");

namespace {

// How long a request write may wait for room in the pipe before the
// request is dropped. Bounded so that a stalled probe program cannot hold
// mapLock (and with it the reader) for ever.
constexpr int kWriteWaitMillis = 1000;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call harmless and tells writeRequestLocked that the pipe is gone.
  fd = -1;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the
// process: the signal is blocked on this thread for the write and a signal
// the write raised is consumed before unblocking.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = ::write(fd, p, n);
  int saved = errno;
  // A SIGPIPE that was already pending before the write belongs to someone else and is left alone.
  // The zero timeout keeps sigtimedwait from waiting.
  if (w < 0 && saved == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls after the write may change errno, and the caller decides between retrying and
  // dropping by it.
  errno = saved;
  return w;
}

}  // namespace

Result<std::shared_ptr<MTRPacketSender>> NewPacketSender(const ProbeProgram& program) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(ErrCantSetupPipe);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(ErrCantSetupPipe);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return fail(ErrCantSetupPipe);
  }
  // Requests are written without blocking (see writeRequestLocked).
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Closes whatever else the child would inherit, including descriptors opened elsewhere without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<std::string> argvStore;
  argvStore.push_back(program.file);
  argvStore.insert(argvStore.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.file.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(wake);
    return fail(sysError(strprintf("exec %s", quoted(program.file).c_str()), rc));
  }

  std::shared_ptr<MTRPacketSender> s(new MTRPacketSender());
  s->pid_ = pid;
  s->stdinFd_ = in[1];
  s->stdoutFd_ = out[0];
  s->wakeFd_ = wake;
  // Started last, because the reader uses the fields set above. It gets a raw pointer: a shared
  // one would keep the object alive, and the destructor that stops the thread would not run.
  s->reader_ = std::thread([p = s.get()] { p->readerTask(); });
  return s;
}

MTRPacketSender::~MTRPacketSender() {
  {
    std::lock_guard lk(mapLock_);
    closeFd(stdinFd_);
  }
  {
    std::lock_guard lk(procMu_);
    // Once the reader has reaped the child, its pid may belong to another process, so it must not
    // be signalled.
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The reader polls stdoutFd_ and wakeFd_, so both are closed only after it has ended.
  if (reader_.joinable()) reader_.join();
  closeFd(stdoutFd_);
  closeFd(wakeFd_);
}

void MTRPacketSender::SendICMPTraceroute(const ReplyQueue& queue, uint32_t id, const IPAddr& target,
                                         const std::optional<IPAddr>& local, uint8_t ttl) {
  Request r = icmpRequestTemplate();
  r.Seqence = id;
  r.TargetIP = target;
  r.LocalIP = local ? local : getOutboundIP(target);
  r.TTL = ttl;
  std::string line = formatRequestLine(r);

  std::lock_guard lk(mapLock_);
  if (queuesClosed_) {
    if (queue) queue->close();
    return;
  }
  // Registered before the line is written, so that even an immediate reply finds its queue.
  // Reusing an identifier replaces the earlier queue.
  dispatchMap_[id] = queue;
  writeRequestLocked(line);
}

void MTRPacketSender::forgetQueue(const ReplyQueue& queue) {
  std::lock_guard lk(mapLock_);
  // Removes every identifier that points to this queue; replies that come later find no entry and
  // are dropped.
  std::erase_if(dispatchMap_, [&](const auto& entry) { return entry.second == queue; });
}

void MTRPacketSender::writeRequestLocked(const std::string& line) {
  if (stdinFd_ < 0) return;
  // Request lines are far below PIPE_BUF, so each write is all or nothing:
  // lines never tear even when the pipe is full.
  size_t off = 0;
  int waited = 0;
  while (off < line.size()) {
    ssize_t w = writeNoSigpipe(stdinFd_, line.data() + off, line.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN && waited < kWriteWaitMillis) {
      pollfd pfd{stdinFd_, POLLOUT, 0};
      constexpr int step = 50;
      ::poll(&pfd, 1, step);
      // Each round counts as a full 50 ms even if poll returns early, so a request gets at most
      // 1000 / 50 = 20 waits.
      waited += step;
      continue;
    }
    return;  // program gone or stalled: the request is dropped
  }
}

void MTRPacketSender::readerTask() {
  LineSplitter lines;
  auto onLine = [this](std::string_view l) { handleLine(l); };
  char buf[4096];
  for (;;) {
    pollfd pfds[2] = {{stdoutFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(pfds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the output, so a stop request wins over replies still waiting in the pipe.
    if (pfds[1].revents) break;
    if (!pfds[0].revents) continue;
    ssize_t r = ::read(stdoutFd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    lines.feed(std::string_view(buf, static_cast<size_t>(r)), onLine);
    droppedLines_.store(lines.droppedLines());
  }
  // Gives the splitter its chance to hand over what remains before the queues are closed.
  lines.finish(onLine);
  droppedLines_.store(lines.droppedLines());
  endOfProgram();
}

void MTRPacketSender::handleLine(std::string_view line) {
  auto fields = splitFields(line);
  if (fields.empty()) return;
  auto id = replyID(fields[0]);
  if (!id) {
    logf("bad reply-message from mtr-packet %s", fieldsRepr(fields).c_str());
    return;
  }
  ReplyQueue q;
  {
    std::lock_guard lk(mapLock_);
    auto it = dispatchMap_.find(*id);
    // The copy keeps the queue alive once the lock is released, even if forgetQueue removes the
    // entry meanwhile. The entry itself stays, so a further reply with the same identifier is
    // delivered too.
    if (it != dispatchMap_.end()) q = it->second;
  }
  if (!q) return;
  if (auto reply = parseReply(fields)) q->trySend(std::move(*reply));  // dropped when busy
}

void MTRPacketSender::endOfProgram() {
  {
    std::lock_guard lk(procMu_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      // Set under the same lock as the kill and the wait, so the destructor sees the child either
      // as not yet reaped or as gone.
      reaped_ = true;
    }
  }
  dead_.store(true);
  std::lock_guard lk(mapLock_);
  queuesClosed_ = true;
  std::unordered_set<Channel<Reply>*> seen;
  for (auto& [id, q] : dispatchMap_) {
    // One queue is often registered under many identifiers; the set of seen pointers has it closed
    // once.
    if (q && seen.insert(q.get()).second) q->close();
  }
}

Result<std::shared_ptr<MTRPacketSender>> LazyPacketSender::get() {
  // Held while the program starts, so that simultaneous first callers share one sender. A failure
  // is not stored, and the next call tries again.
  std::lock_guard lk(mu_);
  if (sender_) return sender_;
  auto s = make_();
  if (!s) return s;
  sender_ = *s;
  return sender_;
}

Result<std::shared_ptr<MTRPacketSender>> sharedPacketSender() {
  // Never destroyed: the driver lives as long as the process.
  static auto* mtrPacketSender = new LazyPacketSender([] { return NewPacketSender(); });
  return mtrPacketSender->get();
}

}  // namespace qv::diag
