// Process-wide switches of the relay tunnel.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace qv::tunnel {

// The `-debug.connections` flag: verbose logging of backend connections.
// Set once at start-up by the flag parser.
std::atomic<bool>& debugConnections();

// Marker files whose mere existence switches behaviour.
inline constexpr std::string_view kSlowDialMarker = "/etc/quorvane-agent-allowedtobeslow";
inline constexpr std::string_view kExtremeDebuggingMarker = "/tmp/quorvane-fcc-extremeDebugging-enabled";

// `absolute` below the process's marker path root (empty in production;
// tests point it at a private folder so they never see the host's files).
std::string markerPath(std::string_view absolute);
void setMarkerRoot(std::string root);
// True when the marker's status can be obtained (normally: it exists).
bool markerExists(std::string_view absolute);

}  // namespace qv::tunnel
