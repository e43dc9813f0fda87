// The contract of a relay dialer: opens fresh backend connections on demand.
//
// A dialer knows one (local address, relay, transport) combination. The probe
// and the frame-concatenating connection may call DialContext from several
// tasks at once, so dialers keep no mutable state.
#pragma once

#include <memory>
#include <string>

#include "core/conn.hpp"
#include "core/context.hpp"

namespace qv::tunnel {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens one new backend connection; the context bounds the whole attempt.
  virtual Result<ConnPtr> DialContext(const ContextPtr& ctx) = 0;
  // A short description for log lines.
  virtual std::string Label() const = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

}  // namespace qv::tunnel
