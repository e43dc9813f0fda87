// Terminal detection.
#pragma once

#include <unistd.h>

namespace qv {

// True when `fd` is a terminal: the window-size query (TIOCGWINSZ) on it
// succeeds.
bool isTTY(int fd = STDOUT_FILENO);

}  // namespace qv
