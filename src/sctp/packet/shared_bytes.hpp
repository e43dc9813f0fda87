// A read-only view into a shared, immutable byte buffer.
//
// Parsed SCTP records refer into the datagram they came from instead of
// copying: every value, cookie and piece of user data is a SharedBytes that
// keeps the datagram buffer alive for as long as anything refers to it. The
// buffer is never written after it is wrapped, so views may be handed to other
// threads freely.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sctp {

using Bytes = std::vector<uint8_t>;

class SharedBytes {
 public:
  // The bytes and their reference count live in one heap block.
  using Buffer = std::shared_ptr<const uint8_t[]>;

  SharedBytes() = default;
  // Takes the bytes of `v` into a shared buffer.
  explicit SharedBytes(const Bytes& v) : SharedBytes(copyOf(std::span<const uint8_t>(v))) {}
  // A window of a buffer of `bufSize` bytes, clamped to its end.
  SharedBytes(Buffer buf, size_t bufSize, size_t off, size_t len) : buf_(std::move(buf)) {
    size_t n = buf_ ? bufSize : 0;
    off_ = std::min(off, n);
    len_ = std::min(len, n - off_);
  }

  // One allocation; the caller may reuse `s` at once.
  static SharedBytes copyOf(std::span<const uint8_t> s) {
    SharedBytes r;
    if (s.empty()) return r;
    auto b = std::make_shared_for_overwrite<uint8_t[]>(s.size());
    std::memcpy(b.get(), s.data(), s.size());
    r.buf_ = std::move(b);
    r.len_ = s.size();
    return r;
  }
  static SharedBytes copyOf(std::string_view s) {
    return copyOf(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  const uint8_t* data() const { return buf_ ? buf_.get() + off_ : nullptr; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return buf_[off_ + i]; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: a view converts freely
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), len_}; }
  std::string str() const { return std::string(view()); }
  Bytes toVector() const { return Bytes(data(), data() + len_); }

  // Bytes [off, off+len) of this view, clamped to its end; shares the buffer.
  SharedBytes slice(size_t off, size_t len = SIZE_MAX) const {
    SharedBytes r;
    r.buf_ = buf_;
    r.off_ = off_ + std::min(off, len_);
    r.len_ = std::min(len, len_ - std::min(off, len_));
    return r;
  }

  // The buffer this view keeps alive (empty for an empty view).
  const Buffer& buffer() const { return buf_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data(), b.data(), a.len_) == 0);
  }

 private:
  Buffer buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace qv::sctp
