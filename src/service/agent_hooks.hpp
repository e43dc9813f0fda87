// Connects the service client (provisioning, the hand-off listener, session
// start) to the entry point's hooks.
#pragma once

#include "control/hooks.hpp"

namespace qv {

// Fills in buildHTTPClient, provisionFreshInstance,
// awaitProvioningConfigOverUnix and startSession. Also applies the lab
// build's test settings (see applyLabOverrides).
void wireServiceHooks(AgentHooks& hooks);

}  // namespace qv
