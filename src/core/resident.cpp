#include "core/resident.hpp"

#include <sys/mman.h>

#include <charconv>
#include <optional>

#include "core/file.hpp"

namespace qv {

namespace {

// A hexadecimal number filling the whole text, or 0 when it is not one.
uintptr_t hexValue(std::string_view s) {
  uintptr_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

std::vector<std::pair<uintptr_t, uintptr_t>> codeMappings(std::string_view smaps) {
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  // The mapping whose fields are being read, if it may be dropped so far.
  std::optional<std::pair<uintptr_t, uintptr_t>> candidate;
  auto settle = [&] {
    if (candidate) out.push_back(*candidate);
    candidate.reset();
  };
  while (!smaps.empty()) {
    size_t nl = smaps.find('\n');
    std::string_view line = smaps.substr(0, nl);
    smaps = nl == std::string_view::npos ? std::string_view{} : smaps.substr(nl + 1);
    // A mapping's header: "start-end perms offset dev inode   path".
    size_t dash = line.find('-'), sp = line.find(' ');
    uintptr_t start = 0, end = 0;
    if (dash != std::string_view::npos && sp != std::string_view::npos && dash < sp &&
        (start = hexValue(line.substr(0, dash))) != 0 && (end = hexValue(line.substr(dash + 1, sp - dash - 1))) > start) {
      settle();
      std::string_view perms = line.substr(sp + 1, 4);
      // Readable, never writable, private, backed by a file (a path), not
      // [vdso] or an anonymous region.
      if ((perms == "r-xp" || perms == "r--p") && line.find(" /", sp) != std::string_view::npos)
        candidate = std::make_pair(start, end);
      continue;
    }
    // A field of the current mapping: any anonymous page means it was
    // written once (relocations), and dropping it would lose that.
    if (candidate && line.starts_with("Anonymous:") && line.find_first_of("123456789") != std::string_view::npos)
      candidate.reset();
  }
  settle();
  return out;
}

size_t dropCodePages() {
  auto smaps = readWholeFile("/proc/self/smaps");
  if (!smaps) return 0;
  size_t dropped = 0;
  for (auto [start, end] : codeMappings(*smaps))
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) dropped += end - start;
  return dropped;
}

}  // namespace qv
