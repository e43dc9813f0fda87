/*
 * Checks LocalConfigStore end to end: where its file lies, what a load accepts, what it resets,
 * how a write replaces the file and which failures are fatal. The fixture gives the store a
 * temporary HOME, a fake environment, a manual clock and a fixed time zone, so the saved text can
 * be compared byte for byte. Each test puts the disk or environment into some state, loads or
 * writes through a store, then looks at the result, the file and the captured log. Fatal endings
 * arrive as FatalExit exceptions thrown out of load().
 */
#include "control/local_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono;
using testing::FakeEnv;
using testing::FatalExit;
using testing::LogCapture;
using testing::TempDir;

const char* kReset = "Failed to parse local config, resetting config to defaults";
// Matches the saved time by its form, not its value, with either Z or a numeric offset. The other
// two fields must be empty.
const std::regex kEmptyIdentity(R"re(\{"AuthToken":"","UUID":"","LastSave":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})"\})re");

class LocalConfigTest : public ::testing::Test {
 public:
  LocalConfigTest() {
    env_.set("HOME", dir_.path());
    // Nanoseconds since the Unix epoch, 15:46:12.5 UTC. With the zone below, a save prints it as
    // 17:46:12.5+02:00.
    clock_->setWall(WallTime(duration_cast<WallTime::duration>(nanoseconds(1781106372500000000))));
    // Must run before setenv, which would overwrite the value to be restored.
    saveTZ();
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // +02:00 in June
    tzset();
  }
  ~LocalConfigTest() override {
    if (hadTZ_) setenv("TZ", oldTZ_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  void saveTZ() {
    const char* t = getenv("TZ");
    hadTZ_ = t != nullptr;
    // Copied, because a later setenv or unsetenv may invalidate the pointer from getenv.
    if (t) oldTZ_ = t;
  }
  // Every call builds a new store, so a later load can learn of an earlier one only through the
  // disk. The getenv function points into env_, which must outlive the store.
  LocalConfigStore store() { return LocalConfigStore(env_.getenv(), clock_); }
  std::string confDir() { return dir_.path() + "/.config/quorvane"; }
  std::string confFile() { return confDir() + "/quorvaneagent.conf"; }
  void prepareDir() { std::filesystem::create_directories(confDir()); }

  TempDir dir_;
  FakeEnv env_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LogCapture log_;
  // Tells an unset TZ from an empty one, so the destructor can restore either.
  bool hadTZ_ = false;
  std::string oldTZ_;
};

// XDG_CONFIG_HOME wins over HOME, and an empty value counts as unset. The location ends in a
// slash, so the path is plain concatenation.
TEST_F(LocalConfigTest, Location) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string location;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/quorvane/"},
      {"", "/home/u", "/home/u/.config/quorvane/"},
      {"", "", "./"},
      {"/x/cfg", "", "/x/cfg/quorvane/"},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    LocalConfigStore s(env.getenv(), clock_);
    EXPECT_EQ(s.getAgentConfigLocation(), c.location);
    EXPECT_EQ(s.path(), c.location + "quorvaneagent.conf");
  }
}

// The variable is used only with exactly one colon: "u:" gives UUID "u" and an empty token, while
// "a:b:c" falls back to the file.
TEST_F(LocalConfigTest, EnvironmentOverride) {
  struct Case {
    const char* value;
    bool used;
    std::string uuid, token;
  };
  const Case cases[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427:secret", true, "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "secret"},
      {":", true, "", ""},  // both empty: not configured, file still untouched
      {"u:", true, "u", ""},
      {"a:b:c", false, "", ""},
      {"nocolon", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    // Starts each case without the directory, so its existence afterwards shows whether load went
    // to the file.
    std::filesystem::remove_all(dir_.path() + "/.config");
    env_.set("QUORVANE_AUTH", c.value);
    auto cfg = store().load();
    ASSERT_TRUE(cfg) << c.value;
    EXPECT_EQ(testing::exists(confDir()), !c.used) << c.value;  // the file is neither created nor read
    EXPECT_EQ(cfg->UUID, c.uuid) << c.value;
    EXPECT_EQ(cfg->AuthToken, c.token) << c.value;
    if (c.used) {
      EXPECT_EQ(cfg->LastSave, clock_->wallNow());
    }
  }
}

TEST_F(LocalConfigTest, MissingFileIsCreatedOnceThenRead) {
  auto first = store().load();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->AuthToken.empty());
  EXPECT_EQ(testing::modeOf(confDir()), 0700u);
  EXPECT_EQ(testing::modeOf(dir_.path() + "/.config"), 0700u);
  EXPECT_EQ(testing::modeOf(confFile()), 0600u);
  const std::string written = testing::readFile(confFile());
  EXPECT_EQ(written, R"({"AuthToken":"","UUID":"","LastSave":"2026-06-10T17:46:12.5+02:00"})");

  clock_->advance(5s);
  // With a later wall time a second save would produce a different LastSave, so equal text proves
  // that nothing was written.
  clock_->setWall(clock_->wallNow() + 5s);
  auto second = store().load();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->AuthToken.empty());
  EXPECT_EQ(testing::readFile(confFile()), written);  // read, not rewritten
  EXPECT_TRUE(log_.lines().empty());
}

// Field names match in any case, unknown fields are skipped, and missing or null ones stay empty.
TEST_F(LocalConfigTest, ReadingRules) {
  struct Case {
    const char* content;
    std::string token, uuid;
  };
  const Case cases[] = {
      {"{}", "", ""},
      {"null", "", ""},
      {R"({"authtoken":"t","uuid":"u","lastsave":"2026-06-10T15:46:12Z"})", "t", "u"},
      {R"({"AUTHTOKEN":"t","Extra":[1,{"a":null}],"UUID":"u"})", "t", "u"},
      {" \n{\"AuthToken\":\"t\"}\n", "t", ""},
      {R"({"AuthToken":"t","LastSave":null})", "t", ""},
  };
  for (const auto& c : cases) {
    prepareDir();
    testing::writeFile(confFile(), c.content);
    auto cfg = store().load();
    ASSERT_TRUE(cfg) << c.content;
    EXPECT_EQ(cfg->AuthToken, c.token) << c.content;
    EXPECT_EQ(cfg->UUID, c.uuid) << c.content;
    EXPECT_EQ(testing::readFile(confFile()), c.content) << "not rewritten: " << c.content;
  }
  EXPECT_TRUE(log_.lines().empty());
}

// One bad field discards the whole identity: a valid token "t" beside a UUID of the wrong type is
// not kept. A second value after the first object also counts as broken.
TEST_F(LocalConfigTest, BrokenFilesAreReset) {
  const char* cases[] = {
      "",
      "{",
      R"({"AuthToken":"t","UUID":"u")",  // truncated
      "not json",
      R"({"AuthToken":5})",
      R"({"AuthToken":"t","UUID":["u"]})",
      R"({"AuthToken":"t","LastSave":"yesterday"})",
      R"({"AuthToken":"t"} {"AuthToken":"u"})",
      "[]",
      "\xff\xfe{",
  };
  for (const char* content : cases) {
    prepareDir();
    testing::writeFile(confFile(), content);
    // The log grows across the cases, so each one checks for exactly one new line.
    auto before = log_.lines().size();
    auto cfg = store().load();
    ASSERT_TRUE(cfg) << content;
    EXPECT_TRUE(cfg->AuthToken.empty()) << content;
    EXPECT_TRUE(cfg->UUID.empty()) << content;
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 1) << content;
    EXPECT_EQ(lines.back(), kReset);
    EXPECT_TRUE(std::regex_match(testing::readFile(confFile()), kEmptyIdentity)) << content;
    EXPECT_EQ(testing::modeOf(confFile()), 0600u);
  }
}

TEST_F(LocalConfigTest, WriteReplacesAtomicallyWithMode0600) {
  prepareDir();
  // Longer than the new text, so an overwrite in place without truncation would leave a visible
  // tail.
  testing::writeFile(confFile(), "old content that is longer than the new one ......................");
  chmod(confFile().c_str(), 0644);
  // The zero LastSave is not what gets saved: write stamps the clock's time, as the expected text
  // shows.
  LocalConfig cfg{"tok\"en", "u", WallTime{}};
  ASSERT_FALSE(store().write(cfg));
  EXPECT_EQ(testing::readFile(confFile()), R"({"AuthToken":"tok\"en","UUID":"u","LastSave":"2026-06-10T17:46:12.5+02:00"})");
  EXPECT_EQ(testing::modeOf(confFile()), 0600u);
  // No temporary file is left behind.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(confDir())) {
    (void)e;
    // The iterator also returns hidden files, so a leftover with a leading dot would be counted.
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  // Reading it back gives the identity.
  auto back = store().load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AuthToken, "tok\"en");
  EXPECT_EQ(back->UUID, "u");
  EXPECT_EQ(back->LastSave, clock_->wallNow());
}

TEST_F(LocalConfigTest, NeverWritesThroughALink) {
  prepareDir();
  const std::string victim = dir_.path() + "/victim";
  testing::writeFile(victim, "precious, not JSON");
  ASSERT_EQ(symlink(victim.c_str(), confFile().c_str()), 0);

  // A write refuses; the file behind the link stays as it was.
  Error e = store().write(LocalConfig{"t", "u", {}});
  EXPECT_TRUE(e.is(errNotRegularFile)) << e.message();
  EXPECT_EQ(testing::readFile(victim), "precious, not JSON");

  // A load through the link cannot parse it, resets (which is refused) and
  // reports an empty identity.
  auto cfg = store().load();
  // The refused save is not fatal here, unlike for a dangling link, where load finds no file to
  // read and must create one.
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->AuthToken.empty());
  EXPECT_TRUE(log_.has(kReset));
  EXPECT_EQ(testing::readFile(victim), "precious, not JSON");
  struct stat st {};
  // lstat examines the link itself, which shows that it was not replaced by a regular file.
  ASSERT_EQ(lstat(confFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Only the start of each message is compared where the system's error text follows.
TEST_F(LocalConfigTest, FatalEndings) {
  struct Case {
    std::string name;
    std::function<void(LocalConfigTest&)> setup;
    std::string fatalPrefix;
  };
  const std::string file = confFile();
  const Case cases[] = {
      {"dangling link: the empty identity cannot be saved",
       [](LocalConfigTest& t) {
         t.prepareDir();
         ASSERT_EQ(symlink((t.dir_.path() + "/nowhere").c_str(), t.confFile().c_str()), 0);
       },
       "Failed to save agent config! not a regular file: refusing to replace " + file},
      {"directory cannot be created",
       [](LocalConfigTest& t) { t.env_.set("XDG_CONFIG_HOME", "/proc/self/no/such/dir"); },
       "Failed to save agent config! open /proc/self/no/such/dir/quorvane/quorvaneagent.conf: "},
      {"a directory at the path",
       [](LocalConfigTest& t) { std::filesystem::create_directories(t.confFile()); },
       "Failed to read agent config! read " + file + ": "},
      {"a FIFO at the path is refused, not waited on",
       [](LocalConfigTest& t) {
         // Opening a FIFO for reading normally blocks until a writer appears, so a plain open
         // would hang this test.
         t.prepareDir();
         ASSERT_EQ(mkfifo(t.confFile().c_str(), 0600), 0);
       },
       "Failed to read agent config! not a regular file: " + file},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() + "/.config");
    // Undoes the setting an earlier case may have left; empty makes the store use HOME again.
    env_.set("XDG_CONFIG_HOME", "");
    c.setup(*this);
    try {
      (void)store().load();
      ADD_FAILURE() << c.name << ": no fatal ending";
    } catch (const FatalExit& f) {
      EXPECT_EQ(f.message.substr(0, c.fatalPrefix.size()), c.fatalPrefix) << c.name << ": " << f.message;
    }
  }
}

TEST(LocalConfigJson, FieldOrderAndNames) {
  LocalConfig cfg{"t", "u", WallTime{}};
  // A zero time is encoded as year 1, not as the Unix epoch from which the fixture's clock value
  // counts.
  EXPECT_EQ(json::encode(cfg), R"({"AuthToken":"t","UUID":"u","LastSave":"0001-01-01T00:00:00Z"})");
}

TEST(LocalConfigDefaults, WorkingDirectoryWithoutHome) {
  // Without XDG_CONFIG_HOME and HOME the file lies in the working directory.
  TempDir dir;
  FakeEnv env;
  auto clock = std::make_shared<ManualClock>();
  LogCapture log;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  LocalConfigStore s(env.getenv(), clock);
  auto cfg = s.load();
  // The working directory belongs to the whole process, so it is restored before an assertion can
  // return early and before the folder is removed. It must stay changed until load returns,
  // because the store's path is relative.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(testing::exists(dir.path() + "/quorvaneagent.conf"));
}

}  // namespace
}  // namespace qv
