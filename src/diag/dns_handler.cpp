/*
 * Takes a host name from a request header, resolves it and answers with the distinct addresses as
 * JSON; a failed look-up travels back as an Error whose message becomes the body.
 */
#include "diag/dns_handler.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/ip_addr.hpp"
#include "core/json.hpp"

namespace qv::diag {

const ErrorKind ErrLookup("lookup failed");

Result<std::vector<std::string>> lookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM only says that a system call failed, so the reason has to come from errno before
    // another call overwrites it.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(Error::withText(ErrLookup, why));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto ip = IPAddr::fromSockaddr(ai->ai_addr);
    if (!ip) continue;
    // Each address comes once per socket type.
    std::string text = ip->str();
    // The linear search keeps the resolver's order, which a set would lose.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  ::freeaddrinfo(res);
  return out;
}

net::Response s2cDNSRequestHandler(net::Request& req) {
  net::Response resp;
  auto addrs = lookupHost(req.headers.get(kDNSHostnameHeader));
  if (!addrs) {
    resp.status = 500;
    resp.body = addrs.error().message() + "\n";
    return resp;
  }
  resp.body = json::encode(*addrs) + "\n";
  return resp;
}

}  // namespace qv::diag
