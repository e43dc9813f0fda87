// Connects the control server and the watchdog to the entry point's hooks.
#pragma once

#include "control/hooks.hpp"

namespace qv {

// Fills in handleAgentAuthed and doWatchdog.
void wireControlHooks(AgentHooks& hooks);

}  // namespace qv
