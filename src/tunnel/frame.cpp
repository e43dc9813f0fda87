/*
 * Cuts a received byte stream into length-prefixed payloads and tells control frames from data.
 * Unread bytes sit in buf_[start_, end_): commit() advances end_, next() advances start_, and
 * space() shifts the remainder to the front when the tail runs short.
 */
#include "tunnel/frame.hpp"

#include <cstring>

namespace qv::tunnel {

FrameKind classifyFrame(std::span<const uint8_t> p) {
  if (p.empty()) return FrameKind::Empty;
  if (p.size() == 4) {
    std::string_view s(reinterpret_cast<const char*>(p.data()), 4);
    if (s == kPing) return FrameKind::Ping;
    if (s == kPong) return FrameKind::Pong;
  }
  return FrameKind::Data;
}

void FrameReader::compact() {
  if (start_ == 0) return;
  size_t n = end_ - start_;
  if (n) std::memmove(buf_.get(), buf_.get() + start_, n);
  start_ = 0;
  end_ = n;
}

std::span<uint8_t> FrameReader::space() {
  // Keep a whole frame's worth of room at the tail: reads stay large.
  if (kBufSize - end_ < kFrameHeader + kMaxFramePayload) compact();
  return std::span<uint8_t>(buf_.get() + end_, kBufSize - end_);
}

void FrameReader::commit(size_t n) { end_ += std::min(n, kBufSize - end_); }

std::optional<std::span<const uint8_t>> FrameReader::next() {
  size_t avail = end_ - start_;
  if (avail < kFrameHeader) return std::nullopt;
  // Header bytes 0x01 0x02 give 256 + 2 = 258, so 260 buffered bytes are needed.
  size_t len = (size_t{buf_[start_]} << 8) | buf_[start_ + 1];
  if (avail < kFrameHeader + len) return std::nullopt;
  std::span<const uint8_t> p(buf_.get() + start_ + kFrameHeader, len);
  start_ += kFrameHeader + len;
  // Rewinding moves no bytes, so p stays readable.
  if (start_ == end_) start_ = end_ = 0;
  return p;
}

}  // namespace qv::tunnel
