/*
 * Keeps unread bytes between pos_ and end_ of a fixed block; taking moves pos_ and adding moves
 * end_. compact() moves them to the front only when room at the end runs short, which saves
 * copying.
 */
#include "core/read_buffer.hpp"

#include <cstring>

namespace qv {

ReadBuffer::ReadBuffer(size_t capacity)
    : buf_(std::make_unique_for_overwrite<uint8_t[]>(capacity > 0 ? capacity : 1)), cap_(capacity > 0 ? capacity : 1) {}

void ReadBuffer::compact() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ > 0) {
    // memmove, because the two ranges may overlap.
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
}

size_t ReadBuffer::take(std::span<uint8_t> out) {
  size_t n = out.size() < size() ? out.size() : size();
  if (n > 0) std::memcpy(out.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

bool ReadBuffer::append(std::span<const uint8_t> bytes) {
  if (cap_ - end_ < bytes.size()) compact();
  if (cap_ - end_ < bytes.size()) return false;
  if (!bytes.empty()) std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

Error ReadBuffer::fill(Conn& c) {
  if (pos_ == end_ || end_ == cap_) compact();
  if (end_ == cap_) return Error::withText(ErrShortBuffer, "read buffer full");
  auto n = c.read(std::span<uint8_t>(buf_.get() + end_, cap_ - end_));
  if (!n) return n.error();
  end_ += *n;
  return {};
}

Error ReadBuffer::readExact(Conn& c, uint8_t* out, size_t n) {
  while (n > 0) {
    // Bytes read ahead are used before the connection is asked again. On failure, those already
    // copied to out stay taken.
    if (empty()) {
      if (auto e = fill(c)) return e.is(ErrEOF) ? Error(ErrUnexpectedEOF) : e;
    }
    size_t k = take(std::span<uint8_t>(out, n));
    out += k;
    n -= k;
  }
  return {};
}

}  // namespace qv
