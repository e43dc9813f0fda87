// A scope guard: runs its function when the scope ends, however it ends
// (return, exception). Guards in one scope run in the reverse order of
// their declaration, which exit sequences may rely on.
//
//   OnExit closeRouter([&] { router->close(); });
#pragma once

#include <utility>

namespace qv {

template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace qv
