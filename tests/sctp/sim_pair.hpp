// Two associations (ours as client, ours as server) on the simulated link,
// driven on one thread: deliveries and timers fire from the manual clock,
// and after every step both sides' outbound packets are gathered and sent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "sctp/socket/association.hpp"
#include "sim_network.hpp"

namespace qv::sctp::sim {

// A logger factory that keeps the lines (tests assert on them). Its loggers
// share ownership of it, so a thread left behind by a failed test may still
// log. Always held by a shared_ptr.
class CaptureLogs : public LoggerFactory, public std::enable_shared_from_this<CaptureLogs> {
 public:
  explicit CaptureLogs(LogLevel threshold) : threshold_(threshold) {}
  std::shared_ptr<LeveledLogger> newLogger(std::string_view scope) override;
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) const;
  size_t count(std::string_view needle) const;
  void add(std::string line) {
    std::lock_guard lk(mu_);
    if (lines_.size() < 200000) lines_.push_back(std::move(line));
  }
  LogLevel threshold() const { return threshold_; }

 private:
  LogLevel threshold_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct PairOptions {
  uint64_t seed = 1;
  LinkConfig link{};
  LogLevel logLevel = LogLevel::Warn;
  uint32_t clientRecvBuf = 0, serverRecvBuf = 0;
  bool zeroChecksum = false;  // EnableZeroChecksum on both sides
};

class SimPair {
 public:
  explicit SimPair(PairOptions o);
  ~SimPair();

  // Starts the client's handshake (the server waits passively).
  void start();
  // Gathers and sends both sides' packets until neither has any.
  void pump();
  // Runs until pred() holds or `limit` of simulated time passed; each step
  // also runs `app` (reads and writes of the test) before pumping.
  bool runUntil(const std::function<bool()>& pred, Duration limit, const std::function<void()>& app = nullptr);
  bool bothEstablished() const;

  std::shared_ptr<ManualClock> clock;
  Network net;
  std::shared_ptr<CaptureLogs> logs;
  AssociationPtr client;  // side 0
  AssociationPtr server;  // side 1
  bool gatherOk[2] = {true, true};
};

// Hex SHA-256 of bytes fed incrementally.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void update(const uint8_t* p, size_t n);
  std::string hex();

 private:
  void* ctx_;
};

}  // namespace qv::sctp::sim
