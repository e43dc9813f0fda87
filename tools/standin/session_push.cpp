/*
 * Turns the session list into JSON text and hands it to the tunnel service as one POST, whose
 * result comes back unchanged.
 */
#include "standin/session_push.hpp"

#include "net/http_client.hpp"

namespace qv::standin {

std::string encodeBGPSessions(const std::vector<BgpSessionConfig>& sessions) { return json::encode(sessions); }

Result<net::Response> pushBGPSessions(TunnelService& service, const std::vector<BgpSessionConfig>& sessions,
                                      bool gzip, Duration timeout) {
  std::string body = encodeBGPSessions(sessions);
  net::Headers h;
  // Compression and mark must change together.
  if (gzip) {
    body = net::gzipCompress(body);
    h.set("is-gzip", "1");
  }
  return service.request("POST", kPushSessionsPath, body, timeout, h);
}

}  // namespace qv::standin
