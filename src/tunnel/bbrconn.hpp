// bbrconn: a connection wrapper that reads the kernel's TCP information of
// the TCP socket underneath (send queue, round-trip time, BBR state).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "core/conn.hpp"

namespace qv::tunnel {

struct TCPInfo {
  uint32_t SenderMSS = 0;
  std::chrono::microseconds RTT{0};  // smoothed round-trip time
  uint64_t SysSegsOut = 0;           // segments sent
  uint64_t SysTotalRetransSegs = 0;  // segments retransmitted in total
  uint64_t TXQ = 0;                  // segments sent but not yet acknowledged
};

struct BBRInfo {
  uint64_t MaxBW = 0;                   // bytes per second
  std::chrono::microseconds MinRTT{0};  // serialised in microseconds
  uint32_t PacingGain = 0;              // fixed point, 256 = 1.0
  uint32_t CongWindowGain = 0;          // fixed point, 256 = 1.0
};
// {"max_bw":..,"min_rtt":..,"pacing_gain":..,"cwnd_gain":..}
std::string toJSON(const BBRInfo& b);

class bbrconn final : public Conn, public WrappingConn {
 public:
  // Told at Close: bytes written, TCP information, BBR information and the
  // first error met while gathering them.
  using OnClose = std::function<void(uint64_t, const TCPInfo&, const BBRInfo&, const Error&)>;

  // Finds the plain TCP connection beneath c, descending only through layers
  // that expose what they wrap. Fails (naming the type of c) when there is
  // none, or when the TCP socket's options cannot be reached.
  static Result<std::shared_ptr<bbrconn>> Wrap(ConnPtr c, OnClose onClose = nullptr);

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<size_t> write(std::span<const uint8_t> buf) override;
  // Gathers the counters and hands them to the callback, then closes.
  Error close() override;
  Error setReadDeadline(TimePoint t) override { return conn_->setReadDeadline(t); }
  Error setWriteDeadline(TimePoint t) override { return conn_->setWriteDeadline(t); }
  Addr localAddr() const override { return conn_->localAddr(); }
  Addr remoteAddr() const override { return conn_->remoteAddr(); }
  ConnPtr underlying() const override { return conn_; }

  Result<TCPInfo> tcpInfo() const;  // `TCPInfo`
  Result<BBRInfo> bbrInfo() const;  // `BBRInfo`; fails unless the socket uses BBR
  uint64_t BytesWritten() const { return bytesWritten_.load(); }
  uint64_t BytesRead() const { return bytesRead_.load(); }

  bbrconn(ConnPtr conn, int tconn, OnClose onClose);

 private:
  ConnPtr conn_;
  int tconn_;  // the TCP socket whose options are read (owned by conn_)
  std::atomic<uint64_t> bytesWritten_{0}, bytesRead_{0};
  OnClose onClose_;
  std::atomic<bool> closed_{false};
};

extern const ErrorKind ErrNotTCP;  // "bbrconn: no TCP connection beneath"
extern const ErrorKind ErrNotBBR;  // "bbrconn: congestion control is not bbr"

}  // namespace qv::tunnel
