// Ending the process from any task.
#pragma once

namespace qv {

// Ends the process with `status` without running static destructors (other
// tasks may still be using them); standard output and error are flushed
// first.
[[noreturn]] void exitProcess(int status);

}  // namespace qv
