/*
 * Runs small shell scripts and a long sleeper as child processes and compares their status and
 * captured files with what is expected. Each script is waited for before its files are read, so
 * the output is complete.
 */
#include "process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "netns.hpp"

namespace qv::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, StatusOutputAndEnvironment) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    bool separateErr;
    int status;
    std::string out, err;
  } cases[] = {
      {"exit status, own environment only", "echo \"$QV_A|$HOME\"; exit 3", false, 3, "a|\n", ""},
      {"both streams in one file", "echo out; echo err >&2", false, 0, "out\nerr\n", ""},
      {"streams in two files", "echo out; echo err >&2", true, 0, "out\n", "err\n"},
      {"standard input is empty", "cat; echo done", false, 0, "done\n", ""},
      {"ended by a signal", "kill -TERM $$", false, 128 + SIGTERM, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are initialised left to right: the first case gets out0 and err1, the second out1
    // and err2, so no case reuses another's file.
    std::string out = dir.file("out" + std::to_string(n)), err = dir.file("err" + std::to_string(++n));
    ChildProcess p("/bin/sh", {"-c", c.script}, {"QV_A=a"}, out, c.separateErr ? err : "");
    EXPECT_EQ(p.wait(10s), std::optional<int>(c.status));
    EXPECT_EQ(readFile(out), c.out);
    if (c.separateErr) {
      EXPECT_EQ(readFile(err), c.err);
    }
  }
}

TEST(ChildProcess, MissingProgramAndStillRunning) {
  TempDir dir;
  ChildProcess missing(dir.file("no-such-program"), {}, {}, dir.file("missing.out"));
  // A zero limit is enough only if the failed start is already known when the constructor returns.
  EXPECT_EQ(missing.wait(0ms), std::optional<int>(ChildProcess::kCannotStart));

  pid_t pid;
  {
    ChildProcess sleeper("/bin/sleep", {"60"}, {}, dir.file("sleep.out"));
    pid = sleeper.pid();
    // With a pid of 0 or -1 the kill below would address many processes instead of this one.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(sleeper.wait(50ms).has_value());
  }
  // Killed and reaped on destruction.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace qv::testsupport
