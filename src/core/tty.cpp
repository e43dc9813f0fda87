/*
 * Tests a descriptor by a window-size query whose answer is discarded.
 */
#include "core/tty.hpp"

#include <sys/ioctl.h>

namespace qv {

bool isTTY(int fd) {
  struct winsize ws {};
  return ::ioctl(fd, TIOCGWINSZ, &ws) == 0;
}

}  // namespace qv
