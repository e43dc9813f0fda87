#include "bgp/session_table.hpp"

#include "control/globals.hpp"
#include "control/push_body.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace qv::bgp {
namespace {

net::Response badPush(const Error& e) {
  logf("Bad BGP Config submitted! %s", e.message().c_str());
  net::Response resp;
  resp.status = 500;
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.set("X-Content-Type-Options", "nosniff");
  resp.body = e.message() + "\n";
  return resp;
}

}  // namespace

Result<std::vector<BgpSessionConfig>> decodeBGPSessionPush(std::string_view body) {
  std::vector<BgpSessionConfig> table;
  if (auto e = json::decode(body, table, {.firstValueOnly = true})) return fail(e);
  return table;
}

net::Response updateKnownBGPSessions(net::Request& req) {
  auto body = openPushBody(req, "Incoming BGP Config!", "Incoming BGP Config! (with gzip)");
  if (!body) return badPush(body.error());
  if (!*body) return {};  // not gzip at all: nothing changes, nothing is written

  auto table = decodeBGPSessionPush(**body);
  if (!table) return badPush(table.error());

  knownRelaySessions.store(std::move(*table));
  logf("Got BGP config!");
  // A reload already pending covers this push too: the listener reads the
  // table when it restarts, not when the signal was raised.
  reloadBGPListener.trySend(true);
  return {};
}

std::string peerHostText(const Addr& a) {
  auto hp = splitHostPort(a.address);
  if (!hp) return "";
  return std::move(hp->first);
}

bool sessionMatches(const std::vector<BgpSessionConfig>& table, std::string_view host) {
  for (const BgpSessionConfig& s : table)
    if (s.TheirIP == host) return true;
  return false;
}

}  // namespace qv::bgp
