/*
 * Wraps a connection to count its bytes and read the kernel's TCP and BBR figures for the socket
 * beneath. Wrap walks down the layers to find that socket, but the result still sends and receives
 * through the outermost connection. The descriptor serves only for statistics, which tcpInfo and
 * bbrInfo fetch on demand. The first close collects both and reports them through the callback
 * before the connection goes away.
 */
#include "tunnel/bbrconn.hpp"

#include <cxxabi.h>
#include <linux/inet_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "core/json.hpp"
#include "core/strfmt.hpp"
#include "core/tcp.hpp"
#include "net/tls.hpp"

namespace qv::tunnel {

const ErrorKind ErrNotTCP("bbrconn: no TCP connection beneath");
const ErrorKind ErrNotBBR("bbrconn: congestion control is not bbr");

namespace {

std::string typeName(const Conn& c) {
  const char* mangled = typeid(c).name();
  int status = 0;
  // The demangled name is allocated with malloc, hence the free below, which also accepts the null
  // of a failed call.
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : mangled;
  std::free(d);
  return out;
}

}  // namespace

namespace {

// BBRInfo as written: snake-case keys and the round-trip time as a count of
// microseconds.
struct bbrInfoJSON {
  uint64_t max_bw = 0;
  int64_t min_rtt = 0;
  uint32_t pacing_gain = 0;
  uint32_t cwnd_gain = 0;

  static const json::Fields<bbrInfoJSON>& jsonFields() {
    static const json::Fields<bbrInfoJSON> f{
        {"max_bw", &bbrInfoJSON::max_bw},
        {"min_rtt", &bbrInfoJSON::min_rtt},
        {"pacing_gain", &bbrInfoJSON::pacing_gain},
        {"cwnd_gain", &bbrInfoJSON::cwnd_gain},
    };
    return f;
  }
};

}  // namespace

std::string toJSON(const BBRInfo& b) {
  return json::encode(bbrInfoJSON{b.MaxBW, static_cast<int64_t>(b.MinRTT.count()), b.PacingGain, b.CongWindowGain});
}

bbrconn::bbrconn(ConnPtr conn, int tconn, OnClose onClose)
    : conn_(std::move(conn)), tconn_(tconn), onClose_(std::move(onClose)) {
  // An empty callback is replaced by one that does nothing, so close can call it without a check.
  if (!onClose_) onClose_ = [](uint64_t, const TCPInfo&, const BBRInfo&, const Error&) {};
}

Result<std::shared_ptr<bbrconn>> bbrconn::Wrap(ConnPtr c, OnClose onClose) {
  if (!c) return fail(Error::withDetail(ErrNotTCP, "nil connection"));
  ConnPtr cur = c;
  // Bounded: a chain of wrappers is a few layers deep at most.
  for (int depth = 0; cur && depth < 16; ++depth) {
    if (auto* s = dynamic_cast<SocketConn*>(cur.get())) {
      int fd = s->fd();
      int type = 0;
      socklen_t len = sizeof type;
      if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return fail(sysError("bbrconn: socket options", errno ? errno : EBADF));
      tcp_info probe{};
      len = sizeof probe;
      // Being a stream is not enough, as Unix sockets are streams too; only a TCP socket answers
      // TCP_INFO.
      if (type != SOCK_STREAM || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &probe, &len) != 0)
        return fail(Error::withDetail(ErrNotTCP, "unsupported connection type " + typeName(*c)));
      // Wraps c and not the inner socket, so the layers between stay in use. Holding c also keeps
      // the owner of fd alive.
      return std::make_shared<bbrconn>(c, fd, std::move(onClose));
    }
    // A TLS session hides the socket: what waits in its send queue are
    // records, not our frames, so the search stops there.
    if (dynamic_cast<net::TLSConn*>(cur.get())) break;
    auto* w = dynamic_cast<WrappingConn*>(cur.get());
    if (!w) break;
    cur = w->underlying();
  }
  return fail(Error::withDetail(ErrNotTCP, "unsupported connection type " + typeName(*c)));
}

Result<size_t> bbrconn::read(std::span<uint8_t> buf) {
  auto r = conn_->read(buf);
  // Only bytes that were really moved count; errors and empty reads leave the total alone.
  if (r && *r > 0) bytesRead_ += *r;
  return r;
}

Result<size_t> bbrconn::write(std::span<const uint8_t> buf) {
  auto r = conn_->write(buf);
  if (r && *r > 0) bytesWritten_ += *r;
  return r;
}

Result<TCPInfo> bbrconn::tcpInfo() const {
  // The kernel's struct grows over time; ask with a fixed 192-byte buffer.
  alignas(tcp_info) uint8_t raw[192] = {};
  socklen_t len = sizeof raw;
  if (getsockopt(tconn_, IPPROTO_TCP, TCP_INFO, raw, &len) != 0) return fail(sysError("getsockopt TCP_INFO", errno));
  tcp_info ti{};
  // Copies no more than the kernel filled in and no more than this build's struct holds; fields an
  // older kernel lacks stay zero.
  std::memcpy(&ti, raw, std::min<size_t>(sizeof ti, std::min<size_t>(len, sizeof raw)));
  TCPInfo out;
  out.SenderMSS = ti.tcpi_snd_mss;
  out.RTT = std::chrono::microseconds(ti.tcpi_rtt);
  out.SysTotalRetransSegs = ti.tcpi_total_retrans;
  out.TXQ = ti.tcpi_unacked;
  // The field counts only if the returned length covers all of it; otherwise SysSegsOut keeps its
  // default.
  if (len >= offsetof(tcp_info, tcpi_segs_out) + sizeof ti.tcpi_segs_out) out.SysSegsOut = ti.tcpi_segs_out;
  return out;
}

Result<BBRInfo> bbrconn::bbrInfo() const {
  char cc[16] = {};
  socklen_t len = sizeof cc;
  if (getsockopt(tconn_, IPPROTO_TCP, TCP_CONGESTION, cc, &len) != 0)
    return fail(sysError("getsockopt TCP_CONGESTION", errno));
  // The name is cut at 16 bytes with strnlen because it need not be terminated if it fills the
  // buffer. The check comes before TCP_CC_INFO, whose layout depends on the algorithm in use.
  if (std::string(cc, strnlen(cc, sizeof cc)) != "bbr")
    return fail(Error::withDetail(ErrNotBBR, std::string(cc, strnlen(cc, sizeof cc))));
  uint8_t raw[20] = {};
  len = sizeof raw;
  if (getsockopt(tconn_, IPPROTO_TCP, TCP_CC_INFO, raw, &len) != 0)
    return fail(sysError("getsockopt TCP_CC_INFO", errno));
  tcp_bbr_info bi{};
  std::memcpy(&bi, raw, std::min<size_t>(sizeof bi, len));
  BBRInfo out;
  // The kernel splits the 64-bit bandwidth into two halves: high 1 and low 5 give 4294967301.
  out.MaxBW = (uint64_t{bi.bbr_bw_hi} << 32) | bi.bbr_bw_lo;
  out.MinRTT = std::chrono::microseconds(bi.bbr_min_rtt);
  out.PacingGain = bi.bbr_pacing_gain;
  out.CongWindowGain = bi.bbr_cwnd_gain;
  return out;
}

Error bbrconn::close() {
  // The exchange lets one caller through, so the callback runs once even if close is called again
  // or from two threads.
  if (!closed_.exchange(true)) {
    Error first;
    TCPInfo ti;
    BBRInfo bi;
    // The figures must be read while the descriptor is still open. A failed query leaves its
    // struct at the defaults, and the first error is passed on: without BBR, ti is still filled
    // and first holds ErrNotBBR.
    if (auto t = tcpInfo()) ti = *t; else first = t.error();
    if (auto b = bbrInfo()) bi = *b; else if (!first) first = b.error();
    onClose_(bytesWritten_.load(), ti, bi, first);
  }
  return conn_->close();
}

}  // namespace qv::tunnel
