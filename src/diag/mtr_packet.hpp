// The driver of the mtr-packet probe program.
//
// One child process, started without a shell, takes probe requests on its
// standard input and answers on its standard output. Requesters register a
// reply queue per probe identifier; a reader task hands each reply to the
// queue registered for its identifier without ever waiting on it. When the
// program's output ends, the program is killed and reaped and every
// registered queue is closed once, so waiting requesters stop waiting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "diag/mtr_protocol.hpp"

namespace qv::diag {

extern const ErrorKind ErrCantSetupPipe;  // "cannot setup pipe"

using ReplyQueue = std::shared_ptr<Channel<Reply>>;

// Which program to run. The default is "mtr-packet" found through PATH;
// tests substitute a script, or "ip netns exec <ns> mtr-packet".
struct ProbeProgram {
  std::string file = "mtr-packet";  // searched in PATH unless it holds a '/'
  std::vector<std::string> args;    // after argv[0]
};

class MTRPacketSender {
 public:
  ~MTRPacketSender();
  MTRPacketSender(const MTRPacketSender&) = delete;
  MTRPacketSender& operator=(const MTRPacketSender&) = delete;

  // Registers `queue` for `id` (replacing an earlier registration of that
  // id) and writes one ICMP probe request; never waits for the reply. With
  // no local address, the one the system would use towards the target.
  // On a dead driver the request goes nowhere and the queue is closed at
  // once, as it would have been had it been registered a moment earlier.
  void SendICMPTraceroute(const ReplyQueue& queue, uint32_t id, const IPAddr& target,
                          const std::optional<IPAddr>& local, uint8_t ttl);

  // Removes every registration of `queue` (an identifier registered again
  // since for another queue keeps that one). For requesters that retire a
  // queue which served many probes, so that the table does not grow with
  // every round of them.
  void forgetQueue(const ReplyQueue& queue);

  // Set once the probe program's output has ended and it was reaped.
  bool dead() const { return dead_.load(); }
  // The probe program's process id (tests kill it).
  pid_t pid() const { return pid_; }
  // Reply lines dropped for being too long (for tests and diagnostics).
  size_t droppedLines() const { return droppedLines_.load(); }

 private:
  friend Result<std::shared_ptr<MTRPacketSender>> NewPacketSender(const ProbeProgram& program);
  MTRPacketSender() = default;

  void readerTask();
  void handleLine(std::string_view line);
  void endOfProgram();
  void writeRequestLocked(const std::string& line);

  pid_t pid_ = -1;        // the running probe program (process)
  int stdinFd_ = -1;      // write end of its standard input (stdin)
  int stdoutFd_ = -1;     // read end of its standard output (stdout)
  int wakeFd_ = -1;       // stops the reader when the driver is destroyed
  std::mutex procMu_;     // guards reaping against the destructor's kill
  bool reaped_ = false;
  // mapLock: guards dispatchMap, queuesClosed_ and the request writes, so
  // request lines never interleave.
  std::mutex mapLock_;
  std::unordered_map<uint32_t, ReplyQueue> dispatchMap_;
  bool queuesClosed_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<size_t> droppedLines_{0};
  std::thread reader_;
};

// Starts the probe program and its reader task. Fails with the start error
// when the program cannot be run (e.g. not installed), or ErrCantSetupPipe.
Result<std::shared_ptr<MTRPacketSender>> NewPacketSender(const ProbeProgram& program = {});

// Creates a driver on first use, once, under a lock; keeps it afterwards,
// also once dead. A failed creation is returned and retried by the next call.
class LazyPacketSender {
 public:
  using Factory = std::function<Result<std::shared_ptr<MTRPacketSender>>()>;
  explicit LazyPacketSender(Factory make) : make_(std::move(make)) {}
  Result<std::shared_ptr<MTRPacketSender>> get();

 private:
  Factory make_;
  std::mutex mu_;
  std::shared_ptr<MTRPacketSender> sender_;
};

// The process-wide driver (mtrPacketSender) shared by the diagnostics and
// the IXP sweeps: only one probe program is ever started per process.
Result<std::shared_ptr<MTRPacketSender>> sharedPacketSender();

// The local address the system would use to reach `target`, learnt by
// connecting (not sending) a UDP socket to port 53 of a public resolver
// of the target's family; nullopt when that connect fails.
std::optional<IPAddr> getOutboundIP(const IPAddr& target);
// The same against explicit resolver addresses ("ip:port", "[ip]:port").
std::optional<IPAddr> getOutboundIPVia(const IPAddr& target, std::string_view resolverV4,
                                       std::string_view resolverV6);

}  // namespace qv::diag
