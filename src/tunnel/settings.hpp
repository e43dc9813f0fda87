// Switches of the relay tunnel that come from marker files.
//
// Marker paths are looked up below the process's settings path root
// (service/settings.hpp), so tests point them at a private folder and never
// see the host's own /etc or /tmp.
#pragma once

#include <string>
#include <string_view>

namespace qv::tunnel {

inline constexpr std::string_view kSlowDialMarker = "/etc/quorvane-agent-allowedtobeslow";
inline constexpr std::string_view kExtremeDebuggingMarker = "/tmp/quorvane-fcc-extremeDebugging-enabled";

// True when the marker's status can be obtained (normally: it exists).
bool markerExists(std::string_view absolute);

// The `-debug.connections` flag.
bool debugConnections();

}  // namespace qv::tunnel
