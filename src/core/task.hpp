// Starting tasks (threads) that may be refused: a process that cannot get
// one more thread answers "busy" instead of ending.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Starts `fn` on a task of its own that nobody joins; false when none could
// be started (then `fn` has not run and never will). Tests inject starters
// that fail.
using TaskStarter = std::function<bool(std::function<void()> fn)>;

// The real starter: a detached thread; the refusal of the system (EAGAIN,
// out of memory) is false rather than an exception.
bool startDetachedTask(std::function<void()> fn);

}  // namespace qv
