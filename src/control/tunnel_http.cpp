#include "control/tunnel_http.hpp"

#include "mux/session.hpp"

namespace qv {

std::shared_ptr<net::HTTPClient> newTunnelHTTPClient(const TunnelSession& tunnel, Duration timeout,
                                                     std::shared_ptr<Clock> clock) {
  net::HTTPTransportOptions topts;
  // The address asked for is disregarded: every connection is a new stream.
  // Opening a stream is bounded by the multiplexer's control-frame limit.
  topts.dial = [tunnel](const net::DialTarget&, const ContextPtr& ctx) -> Result<ConnPtr> {
    auto st = tunnel->openStream();
    if (!st) return fail(st.error());
    if (ctx && ctx->done()) {
      (*st)->close();
      return fail(ctx->err());
    }
    return ConnPtr(std::move(*st));
  };
  topts.maxIdleConnsPerHost = kTunnelHTTPMaxIdle;
  topts.idleTimeout = Duration::zero();
  topts.requestGzip = true;

  net::HTTPClientOptions copts;
  copts.timeout = timeout;
  copts.clock = std::move(clock);
  return std::make_shared<net::HTTPClient>(std::make_shared<net::HTTPTransport>(std::move(topts)), std::move(copts));
}

}  // namespace qv
