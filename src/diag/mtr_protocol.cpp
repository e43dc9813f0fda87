/*
 * Turns probe requests into text lines, and the probe program's output back into Reply values. On
 * the way in, LineSplitter cuts the byte stream into lines, splitFields cuts a line into fields,
 * and parseReply reads the identifier through replyID and then the key/value pairs. Only
 * LineSplitter keeps state between calls. The fields are views into the line, and a line handed
 * out by LineSplitter lies in its own buffer, so both must be used or copied before the callback
 * returns.
 */
#include "diag/mtr_protocol.hpp"

#include <charconv>
#include <limits>

#include "core/strfmt.hpp"

namespace qv::diag {

Request icmpRequestTemplate() {
  Request r;
  r.Protocol = "icmp";
  r.Size = 64;
  r.BitPattern = 0;
  r.TOS = 0;
  r.Timeout = 3;
  r.Port = 0;
  return r;
}

std::string formatRequestLine(const Request& r) {
  const bool v4 = r.TargetIP.is4();
  std::string local = r.LocalIP ? r.LocalIP->str() : (v4 ? "0.0.0.0" : "::");
  std::string line = std::to_string(r.Seqence) + " send-probe ";
  line += v4 ? "ip-4 " : "ip-6 ";
  line += r.TargetIP.str();
  line += v4 ? " local-ip-4 " : " local-ip-6 ";
  line += local;
  line += " protocol " + r.Protocol;
  line += " size " + std::to_string(r.Size);
  line += " ttl " + std::to_string(r.TTL);
  line += " timeout " + std::to_string(r.Timeout);
  line += '\n';
  return line;
}

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign leaves nothing and is refused here; a second sign, as in "+-5", fails in
  // from_chars, which takes no sign for an unsigned type.
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  // The whole text must be consumed, so "12ms" is refused; a magnitude beyond 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (mag > maxPos) return std::nullopt;
    return static_cast<int64_t>(mag);
  }
  if (mag > maxPos + 1) return std::nullopt;
  // The magnitude 2^63 is mapped to the minimum directly, because it does not fit int64_t before
  // negation.
  return mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
}

std::optional<uint32_t> replyID(std::string_view firstField) {
  auto v = parseDecimal(firstField);
  if (!v) return std::nullopt;
  // Going through uint64_t keeps the low 32 bits: "-1" gives 4294967295 and "4294967297" gives 1.
  return static_cast<uint32_t>(static_cast<uint64_t>(*v));
}

std::optional<Reply> parseReply(const std::vector<std::string_view>& fields) {
  if (fields.size() < 2) return std::nullopt;
  auto id = replyID(fields[0]);
  if (!id) return std::nullopt;
  Reply r;
  r.ID = *id;
  r.Type = std::string(fields[1]);
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    std::string_view key = fields[i], value = fields[i + 1];
    if (key == "ip-4" || key == "ip-6") {
      if (auto ip = IPAddr::parse(value)) r.IP = ip;
    } else if (key == "round-trip-time") {
      // Microseconds; values whose nanoseconds overflow are ignored.
      auto us = parseDecimal(value);
      // Checked before multiplying: 9223372036854775 passes, one more would overflow and leaves
      // RTT as it was.
      constexpr int64_t lim = std::numeric_limits<int64_t>::max() / 1000;
      if (us && *us <= lim && *us >= -lim) r.RTT = Duration(*us * 1000);
    }
  }
  return r;
}

std::string fieldsRepr(const std::vector<std::string_view>& fields) {
  std::string s = "[]string{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ", ";
    s += quoted(fields[i]);
  }
  return s + "}";
}

void LineSplitter::feed(std::string_view chunk, const std::function<void(std::string_view)>& onLine) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (!skipping_) {
      // The limit counts what earlier chunks left in buf_: with max_ 10, 6 bytes held and 5 more
      // drop the line, while 4 more keep it. A dropped line is counted once, since skipping_
      // bypasses this test until its newline.
      if (buf_.size() + part.size() > max_) {
        buf_.clear();
        skipping_ = true;
        ++dropped_;
      } else {
        buf_.append(part);
      }
    }
    // Without a newline the partial line, or the skipping state, is carried into the next chunk.
    if (nl == std::string_view::npos) return;
    if (!skipping_) onLine(buf_);
    buf_.clear();
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish(const std::function<void(std::string_view)>& onLine) {
  if (!skipping_ && !buf_.empty()) onLine(buf_);
  buf_.clear();
  skipping_ = false;
}

}  // namespace qv::diag
