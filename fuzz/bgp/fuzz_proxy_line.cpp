// The PROXY protocol v1 line that the relay writes ahead of a router's
// bytes, from the two connection addresses as the relay has them. Whatever
// the addresses say, the line is one well-formed header and nothing more:
// "PROXY UNKNOWN\r\n", or "PROXY TCP4|TCP6 <src> <dst> <sport> <dport>\r\n"
// with canonical addresses of the named family, plain decimal ports, one
// CRLF at the end and at most 107 bytes. Nothing of the input may leak
// into the line but the addresses and ports it names.
//
// First byte even: the rest is two address texts split at the first NUL
// byte (any text at all). Odd: the rest describes two sockets (family,
// address bytes, port, a zone for link-local IPv6), written the way a
// socket's address is, and the line must name exactly those.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bgp/proxy_line.hpp"
#include "core/ip_addr.hpp"
#include "input_reader.hpp"

using qv::Addr;
using qv::IPAddr;

namespace {

[[noreturn]] void bad() { std::abort(); }

std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t sp = s.find(' ', at);
    out.push_back(s.substr(at, sp - at));
    if (sp == std::string_view::npos) return out;
    at = sp + 1;
  }
}

unsigned portField(std::string_view f) {
  if (f.empty() || f.size() > 5 || (f.size() > 1 && f[0] == '0')) bad();
  unsigned v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || end != f.data() + f.size() || v > 65535) bad();
  return v;
}

IPAddr ipField(std::string_view f, bool v4) {
  auto ip = IPAddr::parse(f);
  if (!ip || ip->str() != f || ip->is4() != v4) bad();
  if (v4 && f.find(':') != std::string_view::npos) bad();
  return *ip;
}

struct Parsed {
  bool unknown = true;
  bool v4 = false;
  IPAddr src, dst;
  unsigned sport = 0, dport = 0;
};

// Checks the line's structure and reads it back.
Parsed checkLine(const std::string& line) {
  Parsed p;
  if (line == "PROXY UNKNOWN\r\n") return p;
  if (line.size() > 107 || line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) bad();
  std::string_view body(line.data(), line.size() - 2);
  for (char c : body)
    if (c < 0x21 && c != ' ') bad();
  for (char c : body)
    if (static_cast<unsigned char>(c) > 0x7e) bad();
  auto f = splitSpaces(body);
  if (f.size() != 6 || f[0] != "PROXY" || (f[1] != "TCP4" && f[1] != "TCP6")) bad();
  p.unknown = false;
  p.v4 = f[1] == "TCP4";
  p.src = ipField(f[2], p.v4);
  p.dst = ipField(f[3], p.v4);
  p.sport = portField(f[4]);
  p.dport = portField(f[5]);
  return p;
}

using Reader = qv::fuzz::InputReader;

struct Socket {
  IPAddr ip;
  uint16_t port = 0;
  Addr addr;
};

Socket socketFrom(Reader& r) {
  Socket s;
  const uint8_t kind = r.byte();
  std::array<uint8_t, 16> b{};
  if (kind & 1) {
    for (auto& x : b) x = r.byte();
    if (kind & 2) {  // link-local, with a zone below
      b[0] = 0xfe;
      b[1] = 0x80;
    }
  } else {
    b[10] = b[11] = 0xff;
    for (size_t i = 12; i < 16; ++i) b[i] = r.byte();
  }
  s.ip = IPAddr(b);
  s.port = static_cast<uint16_t>(r.byte() << 8 | r.byte());
  std::string host = s.ip.str();
  if ((kind & 3) == 3) {
    // An interface name as the kernel may report it (or its index).
    static const char* const kZones[] = {"eth0", "ens3", "veth-r1", "17", "br0.100"};
    host += '%';
    host += kZones[(kind >> 2) % 5];
  }
  s.addr = Addr{"tcp", s.ip.is4() ? host + ":" + std::to_string(s.port) : "[" + host + "]:" + std::to_string(s.port)};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string_view a = rest.substr(0, nul);
    std::string_view b = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    Parsed p = checkLine(qv::bgp::proxyProtocolV1Line(Addr{"tcp", std::string(a)}, Addr{"tcp", std::string(b)}));
    if (p.unknown) return 0;
    // The ports it names come from the addresses given.
    if (a.find(std::to_string(p.sport)) == std::string_view::npos) bad();
    if (b.find(std::to_string(p.dport)) == std::string_view::npos) bad();
    return 0;
  }
  Reader r{data + 1, size - 1};
  Socket src = socketFrom(r);
  Socket dst = socketFrom(r);
  Parsed p = checkLine(qv::bgp::proxyProtocolV1Line(src.addr, dst.addr));
  if (src.ip.is4() != dst.ip.is4()) {
    if (!p.unknown) bad();
    return 0;
  }
  if (p.unknown || p.v4 != src.ip.is4() || p.src != src.ip || p.dst != dst.ip || p.sport != src.port ||
      p.dport != dst.port)
    bad();
  return 0;
}
