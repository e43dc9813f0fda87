// Waiting in real time for something another process or task does.
//
// Link qv_testsupport and #include "support/wait.hpp".
#pragma once

#include <chrono>
#include <thread>

namespace qv::testsupport {

// Looks at pred() every `step` until it holds or `limit` has passed, and
// once more at the end; whether it held.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace qv::testsupport
