// Stand-in until the address type moves to core: the MD5 declarations name
// it as qv::IPAddr.
#pragma once

#include "diag/ip_addr.hpp"

namespace qv {
using IPAddr = diag::IPAddr;
}  // namespace qv
