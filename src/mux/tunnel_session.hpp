// The handle by which the agent's parts hold the tunnel session: the client
// side of the stream multiplexer over the relay tunnel.
#pragma once

#include <memory>

namespace qv {
namespace mux {
class Session;
}
using TunnelSession = std::shared_ptr<mux::Session>;
}  // namespace qv
