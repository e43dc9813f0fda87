/*
 * Flushes both streams explicitly, because _Exit does not promise to.
 */
#include "core/exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace qv {

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace qv
