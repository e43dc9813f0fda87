/*
 * Maps the buffer once for its whole life and returns the tail's pages with madvise rather than
 * munmap, so the addresses stay valid and can be written again.
 */
#include "sctp/socket/batch_buffer.hpp"

#include <sys/mman.h>

#include <new>

namespace qv::sctp {

BatchBuffer::BatchBuffer(size_t size) : size_(size) {
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

BatchBuffer::~BatchBuffer() { ::munmap(data_, size_); }

void BatchBuffer::used(size_t n, const Clock& clock) {
  if (n > kKeepBytes) {
    held_ = true;
    lastLarge_ = clock.now();
  } else if (held_ && clock.now() >= releaseDue()) {
    release();
  }
}

void BatchBuffer::release() {
  if (!held_) return;
  // Returned pages read as zeros when next touched, so nothing past kKeepBytes survives this.
  if (size_ > kKeepBytes) ::madvise(data_ + kKeepBytes, size_ - kKeepBytes, MADV_DONTNEED);
  held_ = false;
}

}  // namespace qv::sctp
