// The read loop's batch buffer keeps the pages a large batch touched while
// large batches keep coming, and gives them back after a quiet spell.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "sctp/socket/batch_buffer.hpp"

namespace qv::sctp {
namespace {

using std::chrono::milliseconds;

// How many of the buffer's pages from `from` on are resident.
size_t residentPages(BatchBuffer& b, size_t from) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto s = b.span().subspan(from);
  std::vector<unsigned char> v((s.size() + page - 1) / page);
  EXPECT_EQ(::mincore(s.data(), s.size(), v.data()), 0);
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

TEST(BatchBuffer, PagesOfALargeBatchGoBackAfterAQuietSpell) {
  constexpr size_t kSize = 256 * 1024;
  constexpr size_t kKeep = BatchBuffer::kKeepBytes;
  ManualClock clock;
  BatchBuffer b(kSize);
  const TimePoint t0 = clock.now();
  EXPECT_FALSE(b.held());
  EXPECT_EQ(b.releaseDue(), kNoDeadline);
  EXPECT_EQ(residentPages(b, 0), 0u);  // nothing touched yet

  // A large batch: its pages stay, and the quiet spell starts.
  std::memset(b.span().data(), 0xab, kSize);
  b.used(kSize, clock);
  EXPECT_TRUE(b.held());
  EXPECT_EQ(b.releaseDue(), t0 + BatchBuffer::kQuietTime);
  const size_t beyond = residentPages(b, kKeep);
  EXPECT_GT(beyond, 0u);

  // Small batches within the spell, one just before it ends, and a large
  // batch that starts the spell again: the pages stay.
  clock.advance(milliseconds(500));
  b.used(100, clock);
  clock.advance(milliseconds(499));
  b.used(100, clock);
  b.used(kKeep + 1, clock);
  clock.advance(milliseconds(501));
  b.used(100, clock);
  EXPECT_TRUE(b.held());
  EXPECT_EQ(b.releaseDue(), t0 + milliseconds(999) + BatchBuffer::kQuietTime);
  EXPECT_EQ(residentPages(b, kKeep), beyond);

  // A small batch once the spell has passed gives back everything past the
  // first kKeepBytes, which small batches keep using.
  clock.advance(milliseconds(499));
  b.used(100, clock);
  EXPECT_FALSE(b.held());
  EXPECT_EQ(b.releaseDue(), kNoDeadline);
  EXPECT_EQ(residentPages(b, kKeep), 0u);
  EXPECT_EQ(b.span()[kKeep - 1], 0xab);

  // So does release(), at any time; the pages read as zero afterwards.
  std::memset(b.span().data(), 0xcd, kSize);
  b.used(kSize, clock);
  b.release();
  EXPECT_FALSE(b.held());
  EXPECT_EQ(residentPages(b, kKeep), 0u);
  EXPECT_EQ(b.span()[kKeep], 0);
  b.release();  // nothing held: nothing happens
  EXPECT_EQ(b.span()[0], 0xcd);
}

}  // namespace
}  // namespace qv::sctp
