#include "bgp/md5.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/log.hpp"

namespace qv::bgp {
namespace {

// Linux's option number and its argument's byte layout, spelled out rather
// than taken from <linux/tcp.h>: the layout is what the kernel reads.
constexpr int kTCPMD5SigOption = 14;
constexpr size_t kMaxKeyCopied = sizeof(tcpMD5sig::key);

// Offsets within `ss` (which starts at byte 2 of the structure).
constexpr size_t kV4AddrInSS = 2;  // struct bytes 4-7
constexpr size_t kV6AddrInSS = 6;  // struct bytes 8-23

}  // namespace

tcpMD5sig buildTCPMD5Sig(const IPAddr& peer, std::string_view password) {
  tcpMD5sig sig;
  std::memset(&sig, 0, sizeof sig);
  if (peer.is4()) {
    sig.ssFamily = AF_INET;
    std::memcpy(sig.ss + kV4AddrInSS, peer.bytes().data() + 12, 4);
  } else {
    sig.ssFamily = AF_INET6;
    std::memcpy(sig.ss + kV6AddrInSS, peer.bytes().data(), 16);
  }
  sig.flags = 1;
  sig.prefixLen = 0;
  // The full length, also beyond what is copied: the kernel then refuses the
  // key instead of silently using a shortened one.
  sig.keylen = static_cast<uint16_t>(password.size());
  sig.ifIndex = 0;
  std::memcpy(sig.key, password.data(), std::min(password.size(), kMaxKeyCopied));
  return sig;
}

Error setTCPMD5Option(int fd, const IPAddr& peer, std::string_view password) {
  tcpMD5sig sig = buildTCPMD5Sig(peer, password);
  const int rc = ::setsockopt(fd, IPPROTO_TCP, kTCPMD5SigOption, &sig, sizeof sig);
  const int err = errno;
  // The key must not outlive the call in a stack frame that is reused.
  explicit_bzero(&sig, sizeof sig);
  if (rc != 0) return sysError("setsockopt TCP_MD5SIG", err);
  return {};
}

void applyMD5s(int fd, const std::vector<BgpSessionConfig>& table) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::optional<IPAddr> bound;
  int err = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    err = errno;
  } else if (!(bound = IPAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&local)))) {
    err = EAFNOSUPPORT;
  }
  if (!bound) {
    // Without its address the socket's family is unknown, and the socket is
    // then no TCP listener we could key.
    logf("cannot resolve listen socket fd %s", sysError("getsockname", err).message().c_str());
    return;
  }
  const bool socketIs4 = bound->is4();

  for (const BgpSessionConfig& s : table) {
    if (s.EncMD5Password.empty()) continue;
    auto peer = IPAddr::parse(s.TheirIP);
    if (!peer) {
      logf("invalid IP in the MD5 config %s", s.TheirIP.c_str());
      continue;
    }
    if (peer->is4() != socketIs4) continue;
    if (auto e = setTCPMD5Option(fd, *peer, s.EncMD5Password))
      logf("cannot set the TCP MD5 key for peer %s: %s", peer->str().c_str(), e.message().c_str());
  }
}

}  // namespace qv::bgp
