#include "standin/bgp_speaker.hpp"

#include <algorithm>

#include "bgp/bgp_open.hpp"
#include "core/strfmt.hpp"

namespace qv::standin {

const ErrorKind ErrBadBGPMessage("bgp: bad message");

namespace {

constexpr uint8_t kAttrMPReach = 14;
constexpr uint16_t kAfiIPv4 = 1, kAfiIPv6 = 2;
constexpr uint8_t kSafiUnicast = 1;

Error bad(const std::string& what) { return Error::withDetail(ErrBadBGPMessage, what); }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string prefixText(uint16_t afi, std::span<const uint8_t> addr, unsigned bits) {
  if (afi == kAfiIPv4) {
    uint8_t a[4] = {};
    std::copy(addr.begin(), addr.end(), a);
    return strprintf("%u.%u.%u.%u/%u", a[0], a[1], a[2], a[3], bits);
  }
  uint8_t a[16] = {};
  std::copy(addr.begin(), addr.end(), a);
  // RFC 5952: the longest run (two groups or more) of zero groups becomes "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = be16(a + 2 * i);
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += strprintf("%x", g[i]);
  }
  return s + strprintf("/%u", bits);
}

// NLRI of one family: [path id] length prefix-bytes, back to back.
Error readNLRI(uint16_t afi, std::span<const uint8_t> b, bool pathID, std::vector<std::string>& out) {
  const unsigned maxBits = afi == kAfiIPv4 ? 32 : 128;
  size_t i = 0;
  while (i < b.size()) {
    if (pathID) {
      if (b.size() - i < 4) return bad("NLRI path identifier cut short");
      i += 4;
      if (i >= b.size()) return bad("NLRI without a prefix length");
    }
    unsigned bits = b[i++];
    if (bits > maxBits) return bad(strprintf("prefix length %u", bits));
    size_t n = (bits + 7) / 8;
    if (b.size() - i < n) return bad("NLRI prefix cut short");
    out.push_back(prefixText(afi, b.subspan(i, n), bits));
    i += n;
  }
  return {};
}

bool usesPathID(const std::vector<std::pair<uint16_t, uint8_t>>& ids, uint16_t afi, uint8_t safi) {
  return std::find(ids.begin(), ids.end(), std::make_pair(afi, safi)) != ids.end();
}

}  // namespace

void BGPReassembler::feed(std::span<const uint8_t> bytes) {
  // Drop what has been handed out before growing.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Bytes>> BGPReassembler::next() {
  if (broken_) return fail(bad("stream already broken"));
  size_t have = buf_.size() - pos_;
  if (have < bgp::kHeaderLen) return std::optional<Bytes>();
  const uint8_t* h = buf_.data() + pos_;
  for (int i = 0; i < 16; ++i) {
    if (h[i] != 0xFF) {
      broken_ = true;
      return fail(bad("marker is not all ones"));
    }
  }
  size_t len = be16(h + 16);
  if (len < bgp::kHeaderLen || len > 65535) {
    broken_ = true;
    return fail(bad(strprintf("length %zu", len)));
  }
  if (have < len) return std::optional<Bytes>();
  Bytes msg(h, h + len);
  pos_ += len;
  return std::optional<Bytes>(std::move(msg));
}

AddPathModes addPathModesOf(std::span<const uint8_t> open) {
  AddPathModes modes;
  // header(19) version(1) AS(2) hold(2) id(4) optlen(1)
  if (open.size() < 29) return modes;
  size_t end = std::min(open.size(), size_t(29) + open[28]);
  for (size_t i = 29; i + 2 <= end;) {
    uint8_t type = open[i], plen = open[i + 1];
    size_t p = i + 2, pend = std::min(end, p + plen);
    if (type == bgp::kParamCapabilities) {
      while (p + 2 <= pend) {
        uint8_t code = open[p], clen = open[p + 1];
        size_t cend = std::min(pend, p + 2 + clen);
        if (code == bgp::kCapAddPath)
          for (size_t c = p + 2; c + 4 <= cend; c += 4) modes[{be16(&open[c]), open[c + 2]}] = open[c + 3];
        p = cend;
      }
    }
    i = pend;
  }
  return modes;
}

Result<std::vector<std::string>> announcedPrefixes(std::span<const uint8_t> u,
                                                   const std::vector<std::pair<uint16_t, uint8_t>>& pathIDs) {
  std::vector<std::string> out;
  if (u.size() < bgp::kHeaderLen + 4) return fail(bad("UPDATE too short"));
  size_t i = bgp::kHeaderLen;
  size_t withdrawn = be16(&u[i]);
  i += 2;
  if (u.size() - i < withdrawn + 2) return fail(bad("withdrawn routes run past the message"));
  i += withdrawn;
  size_t attrLen = be16(&u[i]);
  i += 2;
  if (u.size() - i < attrLen) return fail(bad("path attributes run past the message"));
  const size_t attrEnd = i + attrLen;
  while (i < attrEnd) {
    if (attrEnd - i < 3) return fail(bad("attribute header cut short"));
    uint8_t flags = u[i], type = u[i + 1];
    i += 2;
    size_t len;
    if (flags & 0x10) {  // extended length
      if (attrEnd - i < 2) return fail(bad("attribute length cut short"));
      len = be16(&u[i]);
      i += 2;
    } else {
      len = u[i++];
    }
    if (attrEnd - i < len) return fail(bad("attribute runs past the attributes"));
    if (type == kAttrMPReach) {
      auto a = u.subspan(i, len);
      if (a.size() < 5) return fail(bad("MP_REACH_NLRI too short"));
      uint16_t afi = be16(&a[0]);
      uint8_t safi = a[2];
      size_t nh = a[3];
      if (a.size() < 5 + nh) return fail(bad("MP_REACH_NLRI next hop runs past it"));
      // Then one reserved byte, then the NLRI.
      if ((afi == kAfiIPv4 || afi == kAfiIPv6) && safi == kSafiUnicast) {
        if (auto e = readNLRI(afi, a.subspan(5 + nh), usesPathID(pathIDs, afi, safi), out)) return fail(e);
      }
    }
    i += len;
  }
  if (auto e = readNLRI(kAfiIPv4, u.subspan(attrEnd), usesPathID(pathIDs, kAfiIPv4, kSafiUnicast), out))
    return fail(e);
  return out;
}

namespace {

std::string familyText(uint16_t afi, uint8_t safi) {
  std::string a = afi == kAfiIPv4 ? "IPv4" : afi == kAfiIPv6 ? "IPv6" : strprintf("AFI %u", afi);
  std::string s = safi == kSafiUnicast ? "unicast" : safi == 2 ? "multicast" : strprintf("SAFI %u", safi);
  return a + " " + s;
}

// One capability as text; codes of RFC 2858/4760, 2918, 4724, 6793, 7911,
// 7313 and the long-lived graceful restart and FQDN drafts.
std::string capabilityText(uint8_t code, std::span<const uint8_t> v) {
  switch (code) {
    case bgp::kCapMultiprotocol:
      if (v.size() == 4) return "multiprotocol " + familyText(be16(&v[0]), v[3]);
      break;
    case bgp::kCapRouteRefresh:
      return "route refresh";
    case 64:
      return "graceful restart";
    case bgp::kCapASN:
      if (v.size() == 4)
        return strprintf("4-octet AS %u", static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
                                              static_cast<uint32_t>(v[2]) << 8 | v[3]);
      break;
    case bgp::kCapAddPath: {
      std::string out = "add-path";
      for (size_t i = 0; i + 4 <= v.size(); i += 4) {
        const char* mode = v[i + 3] == 1 ? "receive" : v[i + 3] == 2 ? "send" : v[i + 3] == 3 ? "send/receive" : "?";
        out += strprintf("%s %s %s", i ? "," : "", familyText(be16(&v[i]), v[i + 2]).c_str(), mode);
      }
      return out;
    }
    case 70:
      return "enhanced route refresh";
    case 71:
      return "long-lived graceful restart";
    case 73:
      return "hostname";
    default:
      break;
  }
  return strprintf("capability %u (%zu bytes)", code, v.size());
}

}  // namespace

Result<OpenSummary> summariseOpen(std::span<const uint8_t> open) {
  // header(19) version(1) AS(2) hold(2) id(4) optlen(1)
  if (open.size() < 29 || open[18] != bgp::kMsgOpen) return fail(bad("not an OPEN"));
  OpenSummary s;
  s.version = open[19];
  s.as = be16(&open[20]);
  s.holdTime = be16(&open[22]);
  s.identifier = strprintf("%u.%u.%u.%u", open[24], open[25], open[26], open[27]);
  size_t end = size_t(29) + open[28];
  if (end > open.size()) return fail(bad("OPEN parameters run past the message"));
  for (size_t i = 29; i < end;) {
    if (end - i < 2) return fail(bad("OPEN parameter cut short"));
    uint8_t type = open[i], plen = open[i + 1];
    size_t p = i + 2, pend = p + plen;
    if (pend > end) return fail(bad("OPEN parameter runs past the parameters"));
    if (type == bgp::kParamCapabilities) {
      while (p < pend) {
        if (pend - p < 2) return fail(bad("capability cut short"));
        uint8_t code = open[p], clen = open[p + 1];
        if (pend - p - 2 < clen) return fail(bad("capability runs past its parameter"));
        auto value = open.subspan(p + 2, clen);
        s.capabilities.push_back(capabilityText(code, value));
        if (code == bgp::kCapASN && clen == 4)
          s.as = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                 static_cast<uint32_t>(value[2]) << 8 | value[3];
        p += 2 + clen;
      }
    } else {
      s.capabilities.push_back(strprintf("parameter %u (%u bytes)", type, plen));
    }
    i = pend;
  }
  return s;
}

Bytes standinOpen(const BGPSpeakerConfig& cfg) {
  auto open = bgp::CraftOpenMessage(cfg.as, cfg.holdTime,
                                    std::vector<uint8_t>(cfg.identifier.begin(), cfg.identifier.end()),
                                    {{kAfiIPv4, kSafiUnicast}, {kAfiIPv6, kSafiUnicast}}, true, {});
  if (!open) return {};
  auto b = bgp::serialize(*open);
  return b ? *b : Bytes{};
}

Bytes keepaliveMessage() {
  Bytes b;
  bgp::WriteBGPHeader(bgp::kMsgKeepalive, 0, b);
  return b;
}

void BGPSpeaker::send(Bytes msg, std::vector<Bytes>& out) {
  if (msg.size() >= bgp::kHeaderLen) sentTypes_.push_back(msg[18]);
  out.push_back(std::move(msg));
}

void BGPSpeaker::handle(const Bytes& msg, TimePoint now, std::vector<Bytes>& out) {
  uint8_t type = msg[18];
  ++messages_;
  if (types_.size() < cfg_.keepTypes) types_.push_back(type);
  switch (type) {
    case bgp::kMsgOpen: {
      if (!routerOpen_.empty() || msg.size() < 29) {
        over_ = true;
        problem_ = routerOpen_.empty() ? "OPEN too short" : "a second OPEN";
        return;
      }
      routerOpen_ = msg;
      uint16_t theirHold = be16(&msg[22]);
      uint16_t hold = std::min(theirHold, cfg_.holdTime);
      // Path identifiers travel towards us where the router sends and our
      // side (the agent's OPEN with hot start, ours otherwise) receives.
      // Only the agent's OPEN asks to receive them: IPv4 and IPv6 unicast.
      for (const auto& [key, mode] : addPathModesOf(msg)) {
        bool weReceive = cfg_.hotStart && key.second == kSafiUnicast && (key.first == kAfiIPv4 || key.first == kAfiIPv6);
        if (weReceive && (mode & 2)) pathIDs_.push_back(key);
      }
      if (!cfg_.hotStart) send(standinOpen(cfg_), out);
      send(keepaliveMessage(), out);
      if (hold > 0) {
        keepaliveEvery_ = Duration(std::chrono::seconds(hold)) / 3;
        nextKeepalive_ = now + keepaliveEvery_;
      }
      return;
    }
    case bgp::kMsgUpdate: {
      ++updates_;
      if (rawUpdates_.size() >= cfg_.keepUpdates) return;
      rawUpdates_.push_back(msg);
      auto p = announcedPrefixes(msg, pathIDs_);
      if (!p) {
        problem_ = p.error().message();
        return;
      }
      size_t room = cfg_.keepPrefixes - std::min(cfg_.keepPrefixes, prefixes_.size());
      prefixes_.insert(prefixes_.end(), p->begin(), p->begin() + static_cast<long>(std::min(room, p->size())));
      return;
    }
    case bgp::kMsgNotification:
      over_ = true;
      nextKeepalive_.reset();
      return;
    default:
      return;
  }
}

Result<std::vector<Bytes>> BGPSpeaker::receive(std::span<const uint8_t> bytes, TimePoint now) {
  std::vector<Bytes> out;
  if (over_) return out;
  in_.feed(bytes);
  for (;;) {
    auto m = in_.next();
    if (!m) {
      over_ = true;
      nextKeepalive_.reset();
      problem_ = m.error().message();
      return fail(m.error());
    }
    if (!*m) break;
    handle(**m, now, out);
    if (over_) break;
  }
  return out;
}

std::optional<TimePoint> BGPSpeaker::nextKeepalive() const {
  if (over_) return std::nullopt;
  return nextKeepalive_;
}

std::vector<Bytes> BGPSpeaker::tick(TimePoint now) {
  std::vector<Bytes> out;
  if (over_ || !nextKeepalive_ || now < *nextKeepalive_) return out;
  send(keepaliveMessage(), out);
  while (*nextKeepalive_ <= now) *nextKeepalive_ += keepaliveEvery_;
  return out;
}

}  // namespace qv::standin
