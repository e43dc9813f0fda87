// The agent's identity file: finds, creates, reads, repairs and writes the
// small JSON file that holds the agent's UUID and authentication token, or
// takes the identity from QUORVANE_AUTH ("<UUID>:<AuthToken>") instead.
//
// The free functions work on the process's environment and real clock. Tests
// build a LocalConfigStore with their own environment and clock; fatal
// endings go through qv::fatalf (see qv::setFatalHook).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/json.hpp"

namespace qv {

struct LocalConfig {
  std::string AuthToken;  // secret issued at provisioning; empty = not configured
  std::string UUID;       // the agent's own UUID
  WallTime LastSave{};    // when the file was last written; informational

  static const json::Fields<LocalConfig>& jsonFields();
};

// Reads an environment variable; "" when unset.
using Getenv = std::function<std::string(const std::string& name)>;
Getenv processGetenv();

inline constexpr const char* kAgentConfigFileFormat = "%squorvaneagent.conf";

// "not a regular file": something other than a plain file (a symlink, a
// directory, a device...) sits at the identity path; it is never written
// through and never read as an identity.
inline const ErrorKind& errNotRegularFile = ErrNotRegularFile;

class LocalConfigStore {
 public:
  explicit LocalConfigStore(Getenv env = processGetenv(), std::shared_ptr<Clock> clock = realClock());

  // "<config dir>/quorvane/", or "./" when neither XDG_CONFIG_HOME nor HOME
  // names a directory. Always ends in "/".
  std::string getAgentConfigLocation() const;
  // The identity file: the location followed by "quorvaneagent.conf".
  std::string path() const;

  // The identity from QUORVANE_AUTH, or the file (created empty when
  // missing, reset when it does not parse). Ends the process with a fatal
  // message when the file can be neither created nor read; the error is
  // therefore always empty in practice.
  Result<LocalConfig> load() const;
  // Writes the identity with LastSave set to now: a temporary file in the
  // same directory (mode 0600) renamed over the identity file, so a crash
  // never leaves half an identity behind. Refuses (errNotRegularFile) to
  // replace anything but a regular file.
  Error write(const LocalConfig& cfg) const;

  // The identity QUORVANE_AUTH gives, if it is non-empty and has exactly one
  // ":" (UUID before it, token after it).
  std::optional<LocalConfig> fromEnvironment() const;

 private:
  Getenv env_;
  std::shared_ptr<Clock> clock_;
};

// The same on the process's environment and real clock.
std::string getAgentConfigLocation();
Result<LocalConfig> loadLocalConfig();
Error writeLocalConfig(const LocalConfig& cfg);

}  // namespace qv
