// The kernel's neighbour table as `ip neigh` prints it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "control/globals.hpp"
#include "core/strfmt.hpp"
#include "diag/ixp.hpp"

// Runs a command that prints the neighbour table and turns its text into a map from IP address to
// MAC address. fetchMACAddresses supplies the command, fetchMACAddressesWith spawns it, gathers
// its output under a time limit and checks how it ended, and parseNeighborTable reads the
// collected text. Parsing starts only once the child was reaped with exit status 0, so partial
// output of a failed run gives an error and no table.
extern char** environ;

namespace qv::diag {

const ErrorKind ErrNeighborCommand("neighbour table command");

namespace {

std::string_view trim(std::string_view s, std::string_view cut) {
  size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check comes first: for a line shorter than the suffix the subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits at every single space: two spaces in a row give an empty part.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    s.remove_prefix(sp + 1);
  }
}

// Output beyond this is not kept: a neighbour table of an exchange is a few
// thousand lines, far below it.
constexpr size_t kMaxOutput = 16 << 20;

}  // namespace

NeighborTable parseNeighborTable(std::string_view output) {
  NeighborTable table;
  for (;;) {
    size_t nl = output.find('\n');
    std::string_view line = trim(output.substr(0, nl), " \r\n");
    if (endsWith(line, "STALE") || endsWith(line, "REACHABLE")) {
      auto parts = splitSpaces(line);
      if (parts.size() > 3 && IPAddr::parse(parts[0])) {
        bool afterLladdr = false;
        for (std::string_view p : parts) {
          if (afterLladdr && macVerifyRegexp.matchString(p)) {
            table[std::string(parts[0])] = std::string(p);
            break;
          }
          if (p == "lladdr") afterLladdr = true;
        }
      }
    }
    // Tested after the line was handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return table;
}

Result<NeighborTable> fetchMACAddressesWith(const std::vector<std::string>& argv, Duration limit) {
  if (argv.empty()) return fail(Error::withDetail(ErrNeighborCommand, "no command"));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(Error::wrap(ErrNeighborCommand, sysError("pipe", errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<std::string> store(argv);
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, store[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return fail(Error::wrap(ErrNeighborCommand, sysError(strprintf("exec %s", quoted(store[0]).c_str()), rc)));
  }

  std::string text;
  bool timedOut = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds to 0 and counts as expired; a negative timeout would
    // make poll wait without limit.
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // Zero is end of file, which can arrive only because the parent closed its own copy of the
    // write end after the spawn.
    if (r <= 0) break;
    // Past the cap the pipe is still drained, so that the child does not block on a full pipe.
    if (text.size() < kMaxOutput) text.append(buf, static_cast<size_t>(r));
  }
  ::close(out[0]);
  // The kill comes before waitpid, which would otherwise wait for a child that has already outrun
  // its limit.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return fail(Error::withDetail(ErrNeighborCommand, "signal: killed (took too long)"));
  if (WIFSIGNALED(status))
    return fail(Error::withDetail(ErrNeighborCommand, strprintf("signal: %d", WTERMSIG(status))));
  if (WEXITSTATUS(status) != 0)
    return fail(Error::withDetail(ErrNeighborCommand, strprintf("exit status %d", WEXITSTATUS(status))));
  return parseNeighborTable(text);
}

Result<NeighborTable> fetchMACAddresses() { return fetchMACAddressesWith({"ip", "neigh"}); }

}  // namespace qv::diag
