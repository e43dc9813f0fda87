/*
 * Answers the tunnel's switches at each call, from a stat of the marker path or a process-wide
 * flag.
 */
#include "tunnel/settings.hpp"

#include <sys/stat.h>

#include "control/globals.hpp"
#include "service/settings.hpp"

namespace qv::tunnel {

bool markerExists(std::string_view absolute) {
  struct stat st {};
  return ::stat(settingsPath(absolute).c_str(), &st) == 0;
}

bool debugConnections() { return debugConnectionFlag; }

}  // namespace qv::tunnel
