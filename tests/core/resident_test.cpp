#include "core/resident.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/file.hpp"

namespace qv {
namespace {

// Which mappings of an smaps text may be dropped.
TEST(Resident, CodeMappingsAreReadOnlyFileMappingsNeverWritten) {
  const std::string smaps =
      // program text: dropped
      "55d0a0000000-55d0a0400000 r-xp 00001000 fd:01 123 /usr/sbin/agent\n"
      "Rss:                1024 kB\n"
      "Anonymous:             0 kB\n"
      // program constants: dropped
      "55d0a0400000-55d0a0500000 r--p 00401000 fd:01 123 /usr/sbin/agent\n"
      "Anonymous:             0 kB\n"
      // relocated read-only data: written once, kept
      "55d0a0500000-55d0a0510000 r--p 00501000 fd:01 123 /usr/sbin/agent\n"
      "Anonymous:            64 kB\n"
      // writable data: kept
      "55d0a0510000-55d0a0520000 rw-p 00511000 fd:01 123 /usr/sbin/agent\n"
      "Anonymous:             8 kB\n"
      // anonymous memory and the kernel's own pages: kept
      "55d0a1000000-55d0a2000000 rw-p 00000000 00:00 0 [heap]\n"
      "Anonymous:           900 kB\n"
      "7ffd1000-7ffd3000 r-xp 00000000 00:00 0 [vdso]\n"
      "Anonymous:             0 kB\n"
      // shared mappings: kept
      "7f0000000000-7f0000100000 r-xs 00000000 fd:01 9 /usr/lib/shared.so\n"
      "Anonymous:             0 kB\n"
      // library text, last in the file without an Anonymous line: dropped
      "7f1000000000-7f1000200000 r-xp 00028000 fd:01 77 /usr/lib/x86_64-linux-gnu/libc.so.6\n";
  auto m = codeMappings(smaps);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], std::make_pair(uintptr_t{0x55d0a0000000}, uintptr_t{0x55d0a0400000}));
  EXPECT_EQ(m[1], std::make_pair(uintptr_t{0x55d0a0400000}, uintptr_t{0x55d0a0500000}));
  EXPECT_EQ(m[2], std::make_pair(uintptr_t{0x7f1000000000}, uintptr_t{0x7f1000200000}));
  EXPECT_TRUE(codeMappings("").empty());
  EXPECT_TRUE(codeMappings("garbage\nzz-yy r-xp 0 0 0 /x\n").empty());
}

// Dropping this very process's code and constants leaves it working: the
// pages come back from the file as they are used.
TEST(Resident, DroppingCodePagesKeepsTheProcessWorking) {
  static const char kConstant[] = "a constant in read-only data";
  const std::string before = kConstant;
  EXPECT_GT(dropCodePages(), 0u);
  EXPECT_EQ(std::string(kConstant), before);
  auto self = readWholeFile("/proc/self/status");
  ASSERT_TRUE(self.has_value());
  EXPECT_NE(self->find("VmRSS:"), std::string::npos);
  EXPECT_GT(dropCodePages(), 0u);
}

}  // namespace
}  // namespace qv
