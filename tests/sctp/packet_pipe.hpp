// An in-memory, message-preserving connection pair: every write is one
// packet, every read returns one packet (the shape of the association's
// packet connection), and readMessages every packet waiting, as FCConn
// does. Used to run the threaded driver in tests and benches.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "core/channel.hpp"
#include "core/conn.hpp"

namespace qv::sctp::sim {

class PacketConn final : public qv::Conn {
 public:
  using Q = qv::Channel<std::vector<uint8_t>>;
  PacketConn(std::shared_ptr<Q> in, std::shared_ptr<Q> out, size_t depth)
      : in_(std::move(in)), out_(std::move(out)), depth_(depth) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto p = in_->recv();
    if (!p) return fail(qv::ErrClosed);
    size_t n = std::min(buf.size(), p->size());
    std::memcpy(buf.data(), p->data(), n);
    return n;
  }
  // As FCConn: a packet longer than `maxEach` (or the buffer) is lost with
  // ErrShortBuffer when it comes first, else left for the next call. The
  // pipe has no timed wait: it waits for the first packet whatever the
  // deadline.
  Error readMessagesUntil(std::span<uint8_t> buf, size_t maxEach, std::vector<size_t>& sizes,
                          TimePoint) override {
    sizes.clear();
    std::vector<uint8_t> first;
    if (pending_) {
      first = std::move(*pending_);
      pending_.reset();
    } else {
      auto p = in_->recv();
      if (!p) return qv::ErrClosed;
      first = std::move(*p);
    }
    if (first.size() > std::min(maxEach, buf.size())) return qv::ErrShortBuffer;
    size_t at = 0;
    auto put = [&](const std::vector<uint8_t>& m) {
      std::memcpy(buf.data() + at, m.data(), m.size());
      sizes.push_back(m.size());
      at += m.size();
    };
    put(first);
    {
      // A held reader keeps its first packet until release(); the packets
      // that arrive meanwhile join it.
      std::unique_lock lk(holdMu_);
      holdCv_.wait(lk, [&] { return !held_; });
    }
    while (at + maxEach <= buf.size()) {
      auto q = in_->tryRecv();
      if (!q) break;
      if (q->size() > maxEach) {
        pending_ = std::move(*q);
        break;
      }
      put(*q);
    }
    return {};
  }
  void hold() {
    std::lock_guard lk(holdMu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(holdMu_);
      held_ = false;
    }
    holdCv_.notify_all();
  }
  // Packets that arrived and wait to be read.
  size_t waiting() const { return in_->size(); }
  Result<size_t> write(std::span<const uint8_t> buf) override {
    if (!out_->send(std::vector<uint8_t>(buf.begin(), buf.end()))) return fail(qv::ErrClosed);
    return buf.size();
  }
  // All at once when the pipe has room for them (this side is its only
  // writer, so the room cannot go meanwhile).
  TryWrite tryWriteMessages(std::span<const std::span<const uint8_t>> msgs) override {
    if (out_->closed()) return {false, qv::ErrClosed};
    if (out_->size() + msgs.size() > depth_) return {true, {}};
    for (auto m : msgs)
      if (!out_->trySend(std::vector<uint8_t>(m.begin(), m.end()))) return {false, qv::ErrClosed};
    return {};
  }
  Error close() override {
    in_->close();
    out_->close();
    release();
    return {};
  }
  Error setReadDeadline(TimePoint) override { return {}; }
  Error setWriteDeadline(TimePoint) override { return {}; }
  Addr localAddr() const override { return {"packet", "a"}; }
  Addr remoteAddr() const override { return {"packet", "b"}; }

 private:
  std::shared_ptr<Q> in_, out_;
  const size_t depth_;
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool held_ = false;
  std::optional<std::vector<uint8_t>> pending_;  // the reader's only
};

inline std::pair<ConnPtr, ConnPtr> makePacketPipe(size_t depth = 4096) {
  auto ab = std::make_shared<PacketConn::Q>(depth), ba = std::make_shared<PacketConn::Q>(depth);
  return {std::make_shared<PacketConn>(ba, ab, depth), std::make_shared<PacketConn>(ab, ba, depth)};
}

}  // namespace qv::sctp::sim
