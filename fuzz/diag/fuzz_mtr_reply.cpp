// Reply lines of any shape from the probe program: cut into lines the way
// the reader task does, split, and parsed; nothing may crash, and a parsed
// reply must agree with the line it came from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diag/mtr_protocol.hpp"

using namespace qv::diag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so lines also arrive torn.
  size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  LineSplitter lines(512);
  auto onLine = [](std::string_view line) {
    if (line.size() > 512) std::abort();
    auto fields = splitFields(line);
    for (auto f : fields)
      if (f.empty()) std::abort();
    (void)fieldsRepr(fields);
    auto r = parseReply(fields);
    if (!r) return;
    if (fields.size() < 2) std::abort();
    auto id = replyID(fields[0]);
    if (!id || *id != r->ID || r->Type != fields[1]) std::abort();
    if (r->IP) (void)r->IP->str();
  };
  while (!in.empty()) {
    size_t n = std::min(chunk, in.size());
    lines.feed(in.substr(0, n), onLine);
    in.remove_prefix(n);
  }
  lines.finish(onLine);
  return 0;
}
