/*
 * Resolves the agent's identity, from the environment if possible and otherwise from a JSON file
 * that is created or reset on the way. load and write both derive the file's place from path(), so
 * they agree as long as the environment does not change between calls. load creates the directory
 * before it touches the file; write expects the directory to exist. The free functions at the end
 * share one store.
 */
#include "control/local_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/log.hpp"
#include "core/strfmt.hpp"

namespace qv {

const json::Fields<LocalConfig>& LocalConfig::jsonFields() {
  static const json::Fields<LocalConfig> f{
      {"AuthToken", &LocalConfig::AuthToken},
      {"UUID", &LocalConfig::UUID},
      {"LastSave", &LocalConfig::LastSave},
  };
  return f;
}

Getenv processGetenv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

namespace {

// Creates dir and its missing parents with the given mode (like mkdir -p);
// existing directories are left as they are.
void mkdirAll(const std::string& dir, mode_t mode) {
  // Each pass extends the prefix by one component: "/a/b" tries "", "/a" and "/a/b", and the empty
  // one is skipped. Results of mkdir are ignored because an existing directory is the normal case;
  // a real failure shows up when the file is written or read.
  std::string cur;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t next = dir.find('/', i);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    if (!cur.empty() && cur != "." && cur != "..") ::mkdir(cur.c_str(), mode);
    i = next + 1;
  }
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error writeAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write " + path, errno);
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

LocalConfigStore::LocalConfigStore(Getenv env, std::shared_ptr<Clock> clock)
    : env_(std::move(env)), clock_(std::move(clock)) {}

std::string LocalConfigStore::getAgentConfigLocation() const {
  std::string base = env_("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = env_("HOME");
    if (home.empty()) return "./";
    base = home + "/.config";
  }
  return base + "/quorvane/";
}

std::string LocalConfigStore::path() const { return strprintf(kAgentConfigFileFormat, getAgentConfigLocation().c_str()); }

std::optional<LocalConfig> LocalConfigStore::fromEnvironment() const {
  std::string v = env_("QUORVANE_AUTH");
  if (v.empty()) return std::nullopt;
  auto colon = v.find(':');
  // "u1:t1" gives UUID "u1" and token "t1". No colon, or a second one as in "a:b:c", yields
  // nullopt, and load then falls back to the file.
  if (colon == std::string::npos || v.find(':', colon + 1) != std::string::npos) return std::nullopt;
  LocalConfig cfg;
  cfg.UUID = v.substr(0, colon);
  cfg.AuthToken = v.substr(colon + 1);
  cfg.LastSave = clock_->wallNow();
  return cfg;
}

Result<LocalConfig> LocalConfigStore::load() const {
  if (auto cfg = fromEnvironment()) return *cfg;

  mkdirAll(getAgentConfigLocation(), 0700);
  const std::string file = path();

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // An Error converts to true when something failed, while a Result converts to true on success.
    // stat follows links, so a dangling symlink counts as missing here, and write then refuses it,
    // which ends the run.
    if (auto e = write(LocalConfig{})) fatalf("Failed to save agent config! %s", e.message().c_str());
  }

  auto text = readWholeFile(file);
  if (!text) fatalf("Failed to read agent config! %s", text.error().message().c_str());

  LocalConfig cfg;
  if (auto e = json::decode(*text, cfg)) {
    logf("Failed to parse local config, resetting config to defaults");
    (void)write(LocalConfig{});
    // A fresh value is returned, not cfg, which a failed decode may have left partly filled. The
    // run continues as unconfigured even if the reset could not be written.
    return LocalConfig{};
  }
  return cfg;
}

Error LocalConfigStore::write(const LocalConfig& cfg) const {
  LocalConfig out = cfg;
  out.LastSave = clock_->wallNow();
  const std::string text = json::encode(out);
  const std::string file = path();
  const std::string dir = dirOf(file);

  // Never write through whatever else sits at the path (a link to another
  // file, a device, a directory).
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Error::withDetail(errNotRegularFile, "refusing to replace " + file);

  // The temporary file shares the directory because rename is atomic only within one filesystem.
  // mkostemp replaces the X's in place, so tmpl afterwards holds the real name that the cleanup
  // and the rename need.
  std::string tmpl = dir + "/.quorvaneagent.conf.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sysError("open " + file, errno);
  // Callers build the sysError argument before this body runs, so close and unlink cannot disturb
  // the errno it reports.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return abandon(sysError("chmod " + tmpl, errno));
  if (auto e = writeAllFd(fd, text, file)) return abandon(e);
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an empty or partial file.
  if (::fsync(fd) != 0) return abandon(sysError("sync " + file, errno));
  if (::close(fd) != 0) {
    // Saved first, since unlink may overwrite errno. abandon does not fit here: it would close the
    // descriptor a second time.
    int err = errno;
    ::unlink(tmpl.c_str());
    return sysError("close " + file, err);
  }
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sysError("rename " + file, err);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {
LocalConfigStore& defaultStore() {
  // Allocated and never deleted, so code running during static destruction can still use it.
  static LocalConfigStore* s = new LocalConfigStore();  // used until exit
  return *s;
}
}  // namespace

std::string getAgentConfigLocation() { return defaultStore().getAgentConfigLocation(); }
Result<LocalConfig> loadLocalConfig() { return defaultStore().load(); }
Error writeLocalConfig(const LocalConfig& cfg) { return defaultStore().write(cfg); }

}  // namespace qv
