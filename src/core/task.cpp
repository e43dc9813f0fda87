/*
 * Runs the function on a detached thread and turns a failed thread start into false.
 */
#include "core/task.hpp"

#include <new>
#include <system_error>
#include <thread>

namespace qv {

bool startDetachedTask(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace qv
