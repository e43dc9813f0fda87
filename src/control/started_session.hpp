// What the control server is given of a started session: the signed session
// answer itself (defined with startSession, above this library) and its
// feature switches, which pick the optional control endpoints.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace qv {

struct sessionConfig;

struct StartedSession {
  std::shared_ptr<const sessionConfig> config;
  // sessionConfig.Features: a feature is on when its key is present.
  std::map<std::string, std::string> Features;
};

}  // namespace qv
