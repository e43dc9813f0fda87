// The line protocol of the mtr-packet probe program, as far as the agent
// uses it: one request line per probe written to its standard input, one
// reply line per answer read from its standard output.
//
// Everything here is pure text handling, so the reader task and the fuzz
// target share it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/ip_addr.hpp"

namespace qv::diag {

// One probe. BitPattern, TOS and Port are not sent for ICMP probes.
struct Request {
  uint32_t Seqence = 0;  // the probe identifier (spelled so)
  IPAddr TargetIP;
  std::optional<IPAddr> LocalIP;
  std::string Protocol;
  uint16_t Size = 0;
  uint8_t BitPattern = 0;
  uint8_t TOS = 0;
  uint8_t TTL = 0;
  uint8_t Timeout = 0;  // seconds
  uint16_t Port = 0;
};

// One answer from the probe program.
struct Reply {
  uint32_t ID = 0;
  std::string Type;           // the reply word, e.g. "reply", "ttl-expired"
  std::optional<IPAddr> IP;   // the answering host, when named
  Duration RTT{0};            // 0 when not given

  friend bool operator==(const Reply&, const Reply&) = default;
};

// The ICMP probe template; the caller fills identifier, target, local
// address and TTL.
Request icmpRequestTemplate();

// "<id> send-probe ip-4 <target> local-ip-4 <local> protocol <p> size <n>
// ttl <n> timeout <n>\n" (ip-6 / local-ip-6 for targets without an IPv4
// form). An absent local address is written as the unspecified address of
// the target's family, which lets the probe program choose.
std::string formatRequestLine(const Request& r);

// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> splitFields(std::string_view line);

// A decimal integer that fits 64 signed bits, with an optional sign.
std::optional<int64_t> parseDecimal(std::string_view s);

// The probe identifier of a reply line's first field, taken modulo 2^32;
// nullopt when the field is not a decimal integer.
std::optional<uint32_t> replyID(std::string_view firstField);

// A Reply from a line's fields; nullopt for fewer than two fields or a
// non-numeric identifier. Unknown keys, bad addresses and bad times are
// ignored; a trailing key without a value is dropped.
std::optional<Reply> parseReply(const std::vector<std::string_view>& fields);

// Fields in a source-like form for logs: []string{"a", "b"}.
std::string fieldsRepr(const std::vector<std::string_view>& fields);

// Cuts a byte stream into lines without ever holding more than maxLine
// bytes: a longer line is dropped whole (up to its newline), so one bad
// line can neither exhaust memory nor stall the reader.
class LineSplitter {
 public:
  static constexpr size_t kDefaultMaxLine = 4096;
  explicit LineSplitter(size_t maxLine = kDefaultMaxLine) : max_(maxLine) {}

  void feed(std::string_view chunk, const std::function<void(std::string_view)>& onLine);
  // End of the stream: hands over a last line that had no newline.
  void finish(const std::function<void(std::string_view)>& onLine);
  size_t droppedLines() const { return dropped_; }

 private:
  size_t max_;
  std::string buf_;
  bool skipping_ = false;  // inside an over-long line
  size_t dropped_ = 0;
};

}  // namespace qv::diag
