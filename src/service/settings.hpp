// Settings of the service client that deployments or tests may change.
//
// Production uses the defaults. Marker and override files under /etc and
// /tmp are looked up below `pathRoot`, so tests point them at a private
// folder and never touch the host's own files.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace qv {

struct ServiceSettings {
  std::string pathRoot;  // prepended to every marker/override path; empty in production

  // Local SOCKS5 proxy tried when a direct dial fails and the marker allows it.
  std::string socks5Address = "127.0.0.1:9050";
  std::string socks5User = "Vunk";
  std::string socks5Password = "vunk";

  // The provisioning hand-off socket (not below pathRoot: it is set on its own).
  std::string handoffSocketPath = "/tmp/quorvane-provison.sock";
  // The owner of this folder may receive a hand-off (the agent's service home).
  std::string serviceHome = "/var/lib/quorvane";

  // Provisioning timers. Only the lab build lets these change (see
  // applyLabOverrides); production always polls every 10 s.
  Duration pollInterval = std::chrono::seconds(10);
  Duration reminderInterval = std::chrono::seconds(60);
  Duration linkingWindow = std::chrono::minutes(15);
};

// The process-wide settings. Changed only before other tasks start.
ServiceSettings& serviceSettings();

inline constexpr std::string_view kSocks5Marker = "/etc/QUORVANE-ALLOW-SOCKS5";
inline constexpr std::string_view kAddrOverrideFile = "/etc/quorvane-addr-override";

// `absolute` below the settings' path root.
std::string settingsPath(std::string_view absolute);

// In the lab build only: reads QUORVANE_LAB_HANDOFF_SOCKET (hand-off socket
// path), QUORVANE_LAB_POLL_MS (provisioning poll interval in milliseconds)
// and QUORVANE_LAB_PATH_ROOT (marker path root), so tests of the lab program
// never meet at the real paths and need not wait 10 s per poll. A production
// build ignores them.
void applyLabOverrides();

}  // namespace qv
