/*
 * Opens a websocket to the agent over a tunnel stream and, for a one-shot exchange, sends one text
 * and gathers the answer. One limit spans handshake, verdict and later reads.
 */
#include "standin/proxy_tcp_client.hpp"

namespace qv::standin {

Result<std::shared_ptr<net::WsConn>> openProxyTCP(TunnelService& t, const std::string& target, const ContextPtr& ctx,
                                                  const std::string& userAgent) {
  auto url = net::parseURL("http://blah/proxy-tcp?target=" + net::queryEscape(target));
  if (!url) return fail(url.error());
  auto stream = t.openStream();
  if (!stream) return fail(stream.error());
  net::Headers extra;
  if (!userAgent.empty()) extra.set("User-Agent", userAgent);
  return net::WsConn::clientHandshake(*stream, *url, kProxyTCPOrigin, ctx, net::WsOpcode::Binary, extra);
}

Result<std::string> proxyTCPExchange(TunnelService& t, const std::string& target, const std::string& text,
                                     Duration quiet, Duration limit) {
  const TimePoint end = std::chrono::steady_clock::now() + limit;
  auto ws = openProxyTCP(t, target, Context::withTimeout(Context::background(), limit));
  if (!ws) return fail(ws.error());
  auto& c = **ws;
  (void)c.setReadDeadline(end);
  auto verdict = c.readMessage(64 * 1024);
  if (!verdict) {
    (void)c.close();
    return fail(verdict.error());
  }
  std::string out = *verdict;
  // A verdict other than "OK\n" is no error here: nothing is sent, and the caller finds the
  // verdict at the front of the result.
  if (out == "OK\n" && !text.empty()) {
    if (auto w = writeString(c, text); !w) {
      (void)c.close();
      return fail(w.error());
    }
  }
  // Each wait is the shorter of quiet and what is left of limit: with 2 s and 30 s, a read begun
  // at 29 s gets 1 s. A close and a timeout both end the loop as success.
  for (;;) {
    (void)c.setReadDeadline(std::min(end, std::chrono::steady_clock::now() + quiet));
    auto m = c.readMessage(1 << 20);
    if (!m) break;
    out += *m;
  }
  (void)c.close();
  return out;
}

}  // namespace qv::standin
