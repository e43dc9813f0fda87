// An in-memory, message-preserving connection pair: every write is one
// packet, every read returns one packet (the shape of the association's
// packet connection). Used to run the threaded driver in tests and benches.
#pragma once

#include <cstring>
#include <deque>

#include "core/channel.hpp"
#include "core/conn.hpp"

namespace qv::sctp::sim {

class PacketConn final : public qv::Conn {
 public:
  using Q = qv::Channel<std::vector<uint8_t>>;
  PacketConn(std::shared_ptr<Q> in, std::shared_ptr<Q> out) : in_(std::move(in)), out_(std::move(out)) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto p = in_->recv();
    if (!p) return fail(qv::ErrClosed);
    size_t n = std::min(buf.size(), p->size());
    std::memcpy(buf.data(), p->data(), n);
    return n;
  }
  Result<size_t> write(std::span<const uint8_t> buf) override {
    if (!out_->send(std::vector<uint8_t>(buf.begin(), buf.end()))) return fail(qv::ErrClosed);
    return buf.size();
  }
  Error close() override {
    in_->close();
    out_->close();
    return {};
  }
  Error setReadDeadline(TimePoint) override { return {}; }
  Error setWriteDeadline(TimePoint) override { return {}; }
  Addr localAddr() const override { return {"packet", "a"}; }
  Addr remoteAddr() const override { return {"packet", "b"}; }

 private:
  std::shared_ptr<Q> in_, out_;
};

inline std::pair<ConnPtr, ConnPtr> makePacketPipe(size_t depth = 4096) {
  auto ab = std::make_shared<PacketConn::Q>(depth), ba = std::make_shared<PacketConn::Q>(depth);
  return {std::make_shared<PacketConn>(ba, ab), std::make_shared<PacketConn>(ab, ba)};
}

}  // namespace qv::sctp::sim
