// Our connection abstraction adapted, once, to Beast's synchronous stream
// concepts (SyncReadStream / SyncWriteStream), so Beast's HTTP and websocket
// code runs over TCP, TLS, multiplexer and SCTP streams alike.
//
// Include this only from .cpp files: it pulls in Asio and Beast.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "core/conn.hpp"

namespace qv::net {

class BeastConnStream {
 public:
  // Beast's websocket stream names an executor type even in synchronous use.
  using executor_type = boost::asio::system_executor;

  explicit BeastConnStream(ConnPtr c) : conn_(std::move(c)) {}

  executor_type get_executor() noexcept { return {}; }
  const ConnPtr& conn() const { return conn_; }
  // The connection's own error behind the last failed call (Beast only sees
  // an error_code), and whether any byte has been read so far.
  const Error& lastError() const { return last_; }
  uint64_t bytesRead() const { return bytesRead_; }
  uint64_t bytesWritten() const { return bytesWritten_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_->read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!r) {
        ec = toErrorCode(r.error());
        return 0;
      }
      bytesRead_ += *r;
      return *r;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    // Beast hands over a message as many small pieces (start line, each
    // header field, body): sent one by one they would each be a TLS record,
    // a multiplexer frame, an SCTP packet. Pieces that together are not
    // large go out as one write.
    size_t pieces = 0, bytes = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      ++pieces;
      bytes += b.size();
    }
    if (pieces > 1 && bytes <= kGatherLimit) {
      gather_.clear();
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b = *it;
        auto* p = static_cast<const uint8_t*>(b.data());
        gather_.insert(gather_.end(), p, p + b.size());
      }
      auto r = conn_->write(gather_);
      if (!r) {
        ec = toErrorCode(r.error());
        return 0;
      }
      bytesWritten_ += *r;
      return *r;
    }
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_->write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()));
      if (!r) {
        ec = toErrorCode(r.error());
        return total;
      }
      total += *r;
      bytesWritten_ += *r;
    }
    return total;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  boost::system::error_code toErrorCode(const Error& e) {
    last_ = e;
    if (e.is(ErrEOF)) return boost::asio::error::eof;
    if (e.is(ErrTimeout)) return boost::asio::error::timed_out;
    if (e.is(ErrClosed)) return boost::asio::error::operation_aborted;
    return boost::asio::error::connection_reset;
  }

  static constexpr size_t kGatherLimit = 64 * 1024;
  ConnPtr conn_;
  std::vector<uint8_t> gather_;
  Error last_;
  uint64_t bytesRead_ = 0;
  uint64_t bytesWritten_ = 0;
};

// Beast's websocket stream closes its transport through this hook.
inline void teardown(boost::beast::role_type, BeastConnStream& s, boost::system::error_code& ec) {
  ec = {};
  s.conn()->close();
}

}  // namespace qv::net
