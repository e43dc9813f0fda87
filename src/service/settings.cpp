/*
 * Holds the one process-wide settings object, prefixes paths with its root, and lets environment
 * variables replace some values in the lab build.
 */
#include "service/settings.hpp"

#include <charconv>
#include <cstdlib>

#include "core/build_settings.hpp"

namespace qv {

ServiceSettings& serviceSettings() {
  static ServiceSettings s;
  return s;
}

std::string settingsPath(std::string_view absolute) {
  return serviceSettings().pathRoot + std::string(absolute);
}

void applyLabOverrides() {
  if (buildSettings().flavour != "lab") return;
  auto& s = serviceSettings();
  if (const char* v = std::getenv("QUORVANE_LAB_HANDOFF_SOCKET"); v && *v) s.handoffSocketPath = v;
  if (const char* v = std::getenv("QUORVANE_LAB_PATH_ROOT"); v && *v) s.pathRoot = v;
  if (const char* v = std::getenv("QUORVANE_LAB_POLL_MS"); v && *v) {
    long ms = 0;
    std::string_view sv(v);
    auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), ms);
    // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0" or an
    // overflowing value changes nothing.
    if (ec == std::errc() && p == sv.data() + sv.size() && ms > 0) s.pollInterval = std::chrono::milliseconds(ms);
  }
}

}  // namespace qv
