// "/dns" (s2cDNSRequestHandler): a look-up of a host name with the system
// resolver, from the agent's vantage point.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"

namespace qv::diag {

// A failed look-up; the text is the resolver's own ("Name or service not
// known", ...).
extern const ErrorKind ErrLookup;  // "lookup failed"

inline constexpr const char* kDNSHostnameHeader = "dns-hostname";

// Every address of `name` (IPv4 and IPv6, a literal address yields itself)
// in the resolver's order, each once, in canonical text form.
Result<std::vector<std::string>> lookupHost(const std::string& name);

// Status 200 and one JSON line (an array of the address texts), or status
// 500 and the resolver's error text with a newline; an empty name fails.
net::Response s2cDNSRequestHandler(net::Request& req);

}  // namespace qv::diag
