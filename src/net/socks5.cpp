/*
 * Opens a TCP connection to a SOCKS5 proxy and has it connect on to a target, leaving a stream
 * that carries the target's bytes. The work is a strict sequence of writes and full reads:
 * greeting, optional login, connect request, reply. The inner exchange knows nothing of contexts;
 * the layer around it turns cancellation into a close of the connection and settles which error
 * the caller sees. Failures of the protocol or of I/O end up matching ErrSOCKS, while a context
 * that has ended is reported by its own error.
 */
#include "net/socks5.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "core/tcp.hpp"

namespace qv::net {

const ErrorKind ErrSOCKS("socks");
const ErrorKind ErrSOCKSAuth("username/password authentication failed");

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0x00;
constexpr uint8_t kAuthUserPass = 0x02;
constexpr uint8_t kNoAcceptable = 0xff;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

const char* replyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return nullptr;
  }
}

Error socksError(std::string_view why) { return Error::withDetail(ErrSOCKS, why); }

// The exchange itself; I/O errors come back as they are.
Error exchange(Conn& c, const std::string& target, const std::optional<SOCKS5Auth>& auth) {
  auto hp = splitHostPort(target);
  if (!hp) return socksError(hp.error().message());
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  // The end pointer must reach the end of the text, so "80x" fails although 80 was parsed. Empty
  // text and values too big for unsigned fail through ec. Port 0 is accepted.
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535)
    return socksError("invalid port " + portText);

  // Greeting: offer "no authentication", plus user name/password when we
  // have credentials.
  Bytes hello = {kVersion, 1, kAuthNone};
  // The second byte counts the methods after it. The proxy picks one, so credentials given here
  // are sent only if it chooses the password method.
  if (auth) hello = {kVersion, 2, kAuthNone, kAuthUserPass};
  if (auto e = writeAll(c, hello)) return e;
  uint8_t choice[2];
  if (auto e = readFull(c, choice)) return e;
  if (choice[0] != kVersion) return socksError("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == kNoAcceptable) return socksError("no acceptable authentication methods");
  if (choice[1] == kAuthUserPass) {
    if (!auth) return socksError("proxy asked for a user name and password");
    // Each length travels in one byte, hence the limit of 255. An empty password is allowed, an
    // empty user name is not.
    if (auth->user.empty() || auth->user.size() > 255 || auth->password.size() > 255)
      return socksError("invalid user name or password length");
    Bytes req = {1, static_cast<uint8_t>(auth->user.size())};
    req.insert(req.end(), auth->user.begin(), auth->user.end());
    req.push_back(static_cast<uint8_t>(auth->password.size()));
    req.insert(req.end(), auth->password.begin(), auth->password.end());
    if (auto e = writeAll(c, req)) return e;
    uint8_t status[2];
    if (auto e = readFull(c, status)) return e;
    // Carries both kinds, so callers can tell a refused login from other failures and
    // socks5Connect does not wrap it again.
    if (status[1] != 0) return Error(ErrSOCKSAuth).also(ErrSOCKS);
  } else if (choice[1] != kAuthNone) {
    return socksError("unsupported authentication method " + std::to_string(choice[1]));
  }

  Bytes req = {kVersion, kCmdConnect, 0};
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(kAtypIPv4);
    auto* b = reinterpret_cast<const uint8_t*>(&a4);
    req.insert(req.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req.push_back(kAtypIPv6);
    auto* b = reinterpret_cast<const uint8_t*>(&a6);
    req.insert(req.end(), b, b + 16);
  } else {
    // A host name goes to the proxy unresolved.
    if (host.empty() || host.size() > 255) return socksError("invalid host name " + host);
    req.push_back(kAtypDomain);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: port 443 is sent as 1, 187.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto e = writeAll(c, req)) return e;

  uint8_t head[4];
  if (auto e = readFull(c, head)) return e;
  if (head[0] != kVersion) return socksError("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) {
    const char* t = replyText(head[1]);
    return socksError(t ? t : "unknown error " + std::to_string(head[1]));
  }
  // Skip the bound address and port the proxy reports.
  size_t rest = 0;
  switch (head[3]) {
    case kAtypIPv4: rest = 4; break;
    case kAtypIPv6: rest = 16; break;
    case kAtypDomain: {
      uint8_t len;
      if (auto e = readFull(c, std::span<uint8_t>(&len, 1))) return e;
      rest = len;
      break;
    }
    default: return socksError("unknown address type " + std::to_string(head[3]));
  }
  // Two more bytes for the port: a domain of 11 bytes leaves 13 to read. They must be consumed, or
  // the caller would take them for the target's first data.
  Bytes skip(rest + 2);
  return readFull(c, skip);
}

}  // namespace

// On failure the connection is left to the caller to close, though a cancelled context closes it
// from the hook.
Error socks5Connect(Conn& conn, const std::string& targetHostport, const std::optional<SOCKS5Auth>& auth,
                    const ContextPtr& ctx) {
  uint64_t hook = 0;
  if (ctx) {
    if (ctx->done()) return ctx->err();
    hook = ctx->onCancel([&conn] { conn.close(); });
  }
  Error e = exchange(conn, targetHostport, auth);
  if (ctx) {
    // The hook refers to conn by reference, so it is removed before returning.
    ctx->removeOnCancel(hook);
    // Checked even when the exchange succeeded, since the hook may have closed the connection by
    // then. It also replaces the I/O error that such a close causes with the real reason.
    if (ctx->done()) {
      Error why = ctx->err();
      if (why.is(ErrDeadlineExceeded)) why = why.also(ErrTimeout);
      return why;
    }
  }
  if (e && !e.is(ErrSOCKS)) e = Error::wrap(ErrSOCKS, e);
  return e;
}

Result<ConnPtr> dialSOCKS5(const std::string& proxyHostport, const std::string& targetHostport,
                           const std::optional<SOCKS5Auth>& auth, const ContextPtr& ctx) {
  auto prefix = "socks connect tcp " + proxyHostport + "->" + targetHostport + ": ";
  auto conn = dialTCP(proxyHostport, ctx);
  // The new text names both ends, and also() keeps the cause's kind testable.
  if (!conn) return fail(Error::withText(ErrSOCKS, prefix + conn.error().message()).also(conn.error()));
  if (auto e = socks5Connect(**conn, targetHostport, auth, ctx)) {
    (*conn)->close();
    // Keep the reason without repeating "socks: ".
    std::string why = e.message();
    if (why.starts_with("socks: ")) why = why.substr(7);
    return fail(Error::withText(ErrSOCKS, prefix + why).also(e));
  }
  return ConnPtr(*conn);
}

}  // namespace qv::net
