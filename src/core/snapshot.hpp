// A value replaced as a whole and read as immutable snapshots.
//
// Writers build a new value and store it; readers load a shared pointer to
// the current one and keep working on it while a later store installs a new
// value. Nothing is ever changed in place, so readers need no lock beyond
// the atomic load.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace qv {

template <class T>
class Snapshot {
 public:
  Snapshot() : cur_(std::make_shared<const T>()) {}
  explicit Snapshot(T initial) : cur_(std::make_shared<const T>(std::move(initial))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The current value; never null.
  std::shared_ptr<const T> load() const { return cur_.load(std::memory_order_acquire); }
  void store(T value) { store(std::make_shared<const T>(std::move(value))); }
  void store(std::shared_ptr<const T> value) {
    if (!value) value = std::make_shared<const T>();
    cur_.store(std::move(value), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const T>> cur_;
};

}  // namespace qv
