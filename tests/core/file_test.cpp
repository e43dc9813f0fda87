#include "core/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qv {
namespace {

class ReadWholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-file-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(ReadWholeFileTest, ReadsRegularFilesWholeAndRefusesTheRest) {
  // Larger than one read of the loop, with a NUL inside.
  std::string big(10000, 'x');
  big[5000] = '\0';
  const std::string file = dir_ + "/file", fifo = dir_ + "/fifo", link = dir_ + "/link";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

  auto whole = readWholeFile(file);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, big);
  auto viaLink = readWholeFile(link);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(*viaLink, big);
  // /proc files report a size of 0 and are read all the same.
  auto proc = readWholeFile("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("VmRSS:"), std::string::npos);

  // A FIFO with no writer would block a plain open: it is refused at once.
  auto f = readWholeFile(fifo);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrNotRegularFile)) << f.error().message();

  auto d = readWholeFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().is(ErrNotRegularFile));
  EXPECT_NE(d.error().message().find("read " + dir_), std::string::npos) << d.error().message();

  auto missing = readWholeFile(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("open " + dir_ + "/missing"), std::string::npos);
}

}  // namespace
}  // namespace qv
