// A value replaced as a whole and read as immutable snapshots.
//
// Writers build a new value and store it; readers load a shared pointer to
// the current one and keep working on it while a later store installs a new
// value. Nothing is ever changed in place, so readers hold no lock while
// they work: load() and store() swap one pointer under a short lock.
// (libstdc++ 12's std::atomic<std::shared_ptr> would do the same job, but
// its lock is invisible to ThreadSanitizer, which then reports races.)
#pragma once

#include <memory>
#include <mutex>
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
  std::shared_ptr<const T> load() const {
    std::lock_guard lk(mu_);
    return cur_;
  }
  void store(T value) { store(std::make_shared<const T>(std::move(value))); }
  void store(std::shared_ptr<const T> value) {
    if (!value) value = std::make_shared<const T>();
    std::lock_guard lk(mu_);
    cur_.swap(value);  // the old value is freed with `value`, after the lock
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> cur_;
};

}  // namespace qv
