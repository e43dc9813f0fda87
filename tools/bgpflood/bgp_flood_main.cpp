// quorvane-bgp-flood: a router-side BGP load generator for benchmarks.
//
//   quorvane-bgp-flood --target=IP[:PORT] [--source=IP] [--as=N] [--mb=N]
//                      [--update-size=BYTES] [--per-write=K] [--md5=PASSWORD]
//                      [--hold=SECONDS] [--timeout=SECONDS] [--linger=SECONDS]
//
// Connects to the target (port 179 by default; an agent, or any BGP
// speaker), optionally with a TCP MD5 password, sends its OPEN, waits for the
// peer's OPEN and KEEPALIVE, confirms, then writes N MiB of UPDATE messages
// (each of --update-size bytes, at most 4096, full of distinct /24 prefixes;
// --per-write of them per write call) and reports the rate at which the
// connection took them. KEEPALIVEs go out every third of the hold time
// meanwhile, and whatever the peer sends is read and counted. Ends the
// session with a NOTIFICATION (Cease): at once, or with --linger after the
// last UPDATE when standard input ends or that many seconds have passed
// (a benchmark that counts the bytes at the far end keeps the session up
// until they are all there).
//
// Run it inside the router's network namespace (ip netns exec ...); it sends
// only to the target it is given.
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bgp/bgp_open.hpp"
#include "core/tcp.hpp"
#include "standin/bgp_speaker.hpp"

namespace {

using namespace std::chrono_literals;
using qv::Bytes;

struct Options {
  std::string target;
  std::string source;
  uint32_t as = 65001;
  uint64_t mb = 100;
  size_t updateSize = 4096;
  size_t perWrite = 1;
  std::string md5;
  uint16_t hold = 90;
  int timeout = 30;
  int linger = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quorvane-bgp-flood: %s\n", what.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    std::string key = a.substr(0, eq), val = eq == std::string::npos ? "" : a.substr(eq + 1);
    try {
      if (key == "--target") o.target = val;
      else if (key == "--source") o.source = val;
      else if (key == "--as") o.as = static_cast<uint32_t>(std::stoul(val));
      else if (key == "--mb") o.mb = std::stoull(val);
      else if (key == "--update-size") o.updateSize = std::stoul(val);
      else if (key == "--per-write") o.perWrite = std::max<size_t>(1, std::stoul(val));
      else if (key == "--md5") o.md5 = val;
      else if (key == "--hold") o.hold = static_cast<uint16_t>(std::stoul(val));
      else if (key == "--timeout") o.timeout = std::stoi(val);
      else if (key == "--linger") o.linger = std::stoi(val);
      else die("unknown argument " + a);
    } catch (const std::exception&) {
      die("bad value in " + a);
    }
  }
  if (o.target.empty()) die("--target=IP[:PORT] is required");
  if (o.updateSize < 64 || o.updateSize > qv::bgp::kMaxMessageLen) die("--update-size must be 64..4096");
  return o;
}

// host and port of "IP", "IP:PORT", "[IPv6]:PORT".
std::pair<std::string, uint16_t> splitTarget(const std::string& t) {
  if (t.starts_with("[")) {
    auto close = t.find(']');
    if (close == std::string::npos) die("bad --target " + t);
    uint16_t port = close + 1 < t.size() && t[close + 1] == ':' ? static_cast<uint16_t>(std::stoul(t.substr(close + 2))) : 179;
    return {t.substr(1, close - 1), port};
  }
  if (std::count(t.begin(), t.end(), ':') == 1) {
    auto c = t.find(':');
    return {t.substr(0, c), static_cast<uint16_t>(std::stoul(t.substr(c + 1)))};
  }
  return {t, 179};
}

bool toSockaddr(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

// A TCP connection with the MD5 key (when given) set before the handshake.
std::shared_ptr<qv::SocketConn> dial(const Options& o) {
  auto [host, port] = splitTarget(o.target);
  sockaddr_storage peer;
  socklen_t peerLen;
  if (!toSockaddr(host, port, peer, peerLen)) die("--target needs an IP address: " + host);
  int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  if (!o.md5.empty()) {
    tcp_md5sig sig{};
    std::memcpy(&sig.tcpm_addr, &peer, peerLen);
    if (o.md5.size() > TCP_MD5SIG_MAXKEYLEN) die("--md5 longer than 80 bytes");
    sig.tcpm_keylen = static_cast<uint16_t>(o.md5.size());
    std::memcpy(sig.tcpm_key, o.md5.data(), o.md5.size());
    if (::setsockopt(fd, IPPROTO_TCP, TCP_MD5SIG, &sig, sizeof sig) != 0)
      die(std::string("TCP_MD5SIG: ") + std::strerror(errno));
  }
  if (!o.source.empty()) {
    sockaddr_storage src;
    socklen_t srcLen;
    if (!toSockaddr(o.source, 0, src, srcLen)) die("--source needs an IP address");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0) die(std::string("bind: ") + std::strerror(errno));
  }
  timeval tv{o.timeout, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect()
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLen) != 0)
    die("connect " + o.target + ": " + std::strerror(errno));
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return std::make_shared<qv::SocketConn>(fd, "tcp");
}

// One UPDATE of exactly `size` bytes: ORIGIN, AS_PATH (one 4-byte AS),
// NEXT_HOP, then /24 prefixes counted up from `next`; whatever does not fit
// a whole prefix is made up with a last shorter prefix.
Bytes makeUpdate(size_t size, uint32_t as, const uint8_t nextHop[4], uint32_t& next) {
  Bytes attrs = {0x40, 1, 1, 0,                        // ORIGIN IGP
                 0x40, 2, 6, 2, 1,                     // AS_PATH: AS_SEQUENCE of one
                 static_cast<uint8_t>(as >> 24), static_cast<uint8_t>(as >> 16), static_cast<uint8_t>(as >> 8),
                 static_cast<uint8_t>(as),
                 0x40, 3, 4, nextHop[0], nextHop[1], nextHop[2], nextHop[3]};  // NEXT_HOP
  Bytes body = {0, 0, 0, static_cast<uint8_t>(attrs.size())};
  body.insert(body.end(), attrs.begin(), attrs.end());
  size_t room = size - qv::bgp::kHeaderLen - body.size();
  while (room >= 4) {
    // 1.0.0.0/24 upwards, skipping nothing: a benchmark's routes.
    uint32_t p = 0x01000000u + (next++ << 8);
    body.insert(body.end(), {24, static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8)});
    room -= 4;
  }
  if (room > 0) {
    // 1 to 3 bytes left: a /0, /8 or /16 prefix (the length byte and 0 to
    // 2 address bytes) makes the size exact.
    static const uint8_t lens[] = {0, 8, 16};
    uint8_t bits = lens[room - 1];
    body.push_back(bits);
    for (size_t i = 1; i < room; ++i) body.push_back(static_cast<uint8_t>(10 + i));
  }
  Bytes msg;
  qv::bgp::WriteBGPHeader(qv::bgp::kMsgUpdate, static_cast<uint16_t>(body.size()), msg);
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  auto conn = dial(o);
  std::mutex writeMu;
  auto send = [&](std::span<const uint8_t> b) {
    std::lock_guard lk(writeMu);
    if (auto e = qv::writeAll(*conn, b)) die("write: " + e.message());
  };

  auto open = qv::bgp::CraftOpenMessage(o.as, o.hold, {10, 255, 0, 1}, {{1, 1}, {2, 1}}, true, {});
  if (!open) die(open.error().message());
  auto openBytes = qv::bgp::serialize(*open);
  if (!openBytes) die(openBytes.error().message());
  send(*openBytes);

  // The peer's OPEN and KEEPALIVE, within the time limit.
  qv::standin::BGPReassembler in;
  bool gotOpen = false, gotKeepalive = false;
  uint16_t peerHold = o.hold;
  (void)conn->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout));
  std::vector<uint8_t> buf(65536);
  while (!(gotOpen && gotKeepalive)) {
    auto n = conn->read(buf);
    if (!n) die("waiting for the peer's OPEN and KEEPALIVE: " + n.error().message());
    in.feed(std::span<const uint8_t>(buf.data(), *n));
    for (;;) {
      auto m = in.next();
      if (!m) die(m.error().message());
      if (!*m) break;
      const Bytes& msg = **m;
      if (msg[18] == qv::bgp::kMsgOpen) {
        gotOpen = true;
        if (msg.size() >= 24) peerHold = static_cast<uint16_t>(msg[22] << 8 | msg[23]);
      } else if (msg[18] == qv::bgp::kMsgKeepalive) {
        gotKeepalive = true;
      } else if (msg[18] == qv::bgp::kMsgNotification) {
        die(msg.size() >= 21 ? "the peer sent a NOTIFICATION, code " + std::to_string(msg[19]) + "/" +
                                   std::to_string(msg[20])
                             : "the peer sent a NOTIFICATION");
      }
    }
  }
  (void)conn->setReadDeadline(qv::kNoDeadline);
  const Bytes keepalive = qv::standin::keepaliveMessage();
  send(keepalive);
  std::fprintf(stderr, "session up with %s (hold time %u)\n", o.target.c_str(), std::min(peerHold, o.hold));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<uint8_t> rb(65536);
    while (!done.load()) {
      auto n = conn->read(rb);
      if (!n) return;
      received += *n;
    }
  });
  std::mutex kaMu;
  std::condition_variable kaCv;
  uint16_t hold = std::min(peerHold, o.hold);
  std::thread keeper([&] {
    if (hold == 0) return;
    std::unique_lock lk(kaMu);
    while (!kaCv.wait_for(lk, std::chrono::seconds(hold) / 3, [&] { return done.load(); })) send(keepalive);
  });

  uint8_t nextHop[4] = {192, 0, 2, 1};
  if (!o.source.empty()) inet_pton(AF_INET, o.source.c_str(), nextHop);
  uint32_t prefix = 0;
  const uint64_t total = o.mb << 20;
  uint64_t sent = 0, updates = 0;
  Bytes batch;
  auto start = std::chrono::steady_clock::now();
  while (sent < total) {
    batch.clear();
    for (size_t i = 0; i < o.perWrite; ++i) {
      Bytes u = makeUpdate(o.updateSize, o.as, nextHop, prefix);
      batch.insert(batch.end(), u.begin(), u.end());
      ++updates;
      // 4 Mi distinct /24s (1.0.0.0 to 64.255.255.0), then again.
      if (prefix >= (1u << 22)) prefix = 0;
    }
    send(batch);
    sent += batch.size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %llu bytes (%llu UPDATEs of %zu bytes, %zu per write) in %.3f s: %.1f MB/s\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(updates), o.updateSize,
              o.perWrite, secs, secs > 0 ? double(sent) / 1e6 / secs : 0.0);
  std::fflush(stdout);
  if (o.linger > 0) {
    // Until standard input ends (or has anything to say), or the time is up.
    pollfd pf{0, POLLIN, 0};
    (void)::poll(&pf, 1, o.linger * 1000);
  }

  Bytes cease;
  qv::bgp::WriteBGPHeader(qv::bgp::kMsgNotification, 2, cease);
  cease.insert(cease.end(), {6, 2});  // Cease, administrative shutdown
  send(cease);
  done.store(true);
  kaCv.notify_all();
  keeper.join();
  ::shutdown(conn->fd(), SHUT_RDWR);  // ends the reader's read
  (void)conn->close();
  reader.join();
  std::fprintf(stderr, "received %llu bytes from the peer meanwhile\n", static_cast<unsigned long long>(received.load()));
  return 0;
}
