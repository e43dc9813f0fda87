#pragma once
// Bytes read ahead from a connection, for parsers that look at what came
// before taking it (the end of a header, a frame's length). The buffer is
// not zero-filled: its pages become resident as data reaches them.
#include <cstdint>
#include <memory>
#include <span>

#include "core/conn.hpp"

namespace qv {

class ReadBuffer {
 public:
  explicit ReadBuffer(size_t capacity);

  // Read and not yet taken.
  std::span<const uint8_t> data() const { return {buf_.get() + pos_, end_ - pos_}; }
  size_t size() const { return end_ - pos_; }
  bool empty() const { return pos_ == end_; }
  size_t capacity() const { return cap_; }
  // Nothing more can be read before something is taken.
  bool full() const { return pos_ == 0 && end_ == cap_; }

  void consume(size_t n) { pos_ += n < size() ? n : size(); }
  // Takes up to out.size() bytes already read; 0 when none.
  size_t take(std::span<uint8_t> out);
  // Puts bytes read elsewhere after what is buffered; false when they do
  // not fit.
  bool append(std::span<const uint8_t> bytes);

  // One read from c into the free space (what is left moves to the front
  // first when the end is reached). Fails when the buffer is full.
  Error fill(Conn& c);
  // Takes exactly n bytes, reading from c as needed; the stream ending
  // before them is ErrUnexpectedEOF.
  Error readExact(Conn& c, uint8_t* out, size_t n);

 private:
  void compact();

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_, pos_ = 0, end_ = 0;
};

}  // namespace qv
