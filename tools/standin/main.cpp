// quorvane-standin: the local stand-in of the service's web API.
//
//   quorvane-standin [--listen=localhost:7443] [--ca-file=PATH] [--signing-key=PATH]
//                    [--ping-status=N] [--provision-error=TEXT] [--provision-omit-token]
//                    [--polls-before-done=N] [--poll-body=TEXT]
//                    [--begin-status=N] [--begin-unsigned] [--begin-short-signature]
//                    [--begin-body=TEXT] [--clock-skew-hours=N]
//                    [--relay=URI] [--weird-relay=URI] [--feature=KEY=VALUE]
//
// It runs until interrupted (SIGINT/SIGTERM) and prints one line when ready.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin/standin.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: quorvane-standin [--listen=HOST:PORT] [--ca-file=PATH] [--signing-key=PATH]\n"
               "  [--ping-status=N] [--provision-error=TEXT] [--provision-omit-token] [--provision-body=TEXT]\n"
               "  [--polls-before-done=N] [--poll-body=TEXT]\n"
               "  [--begin-status=N] [--begin-unsigned] [--begin-short-signature] [--begin-body=TEXT]\n"
               "  [--clock-skew-hours=N] [--relay=URI] [--weird-relay=URI] [--feature=KEY=VALUE]\n");
}

// Only a whole decimal number passes: strtol leaves end at the first character it could not use,
// so "12x" stops at 'x' and fails, and an empty string, which strtol would turn into 0, is refused
// separately. out is written even on failure, so use it only after a true result.
bool toInt(const std::string& s, long& out) {
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return !s.empty() && end && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  qv::standin::Options opts;
  auto& b = opts.behaviour;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      usage();
      return 2;
    }
    auto eq = a.find('=');
    // For "--ping-status=204" eq is 13, so the name is the 11 characters from index 2, and the
    // value is "204". Only the first '=' splits, which leaves KEY=VALUE whole as the value of
    // --feature.
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    long n = 0;
    // A numeric flag matches only when its value parses: "--ping-status=abc" fails its own test,
    // falls through the later branches and ends in the error below. --relay and --weird-relay
    // append to one list, so both may be repeated.
    if (name == "listen") opts.listen = value;
    else if (name == "ca-file") opts.caFile = value;
    else if (name == "signing-key") opts.signingKeyFile = value;
    else if (name == "ping-status" && toInt(value, n)) b.pingStatus = static_cast<int>(n);
    else if (name == "provision-error") b.provisionError = value;
    else if (name == "provision-omit-token") b.provisionOmitToken = true;
    else if (name == "provision-body") b.provisionRawBody = value;
    else if (name == "polls-before-done" && toInt(value, n)) b.pollsBeforeDone = static_cast<int>(n);
    else if (name == "poll-body") b.pollRawBody = value;
    else if (name == "begin-status" && toInt(value, n)) b.beginStatus = static_cast<int>(n);
    else if (name == "begin-unsigned") b.beginUnsigned = true;
    else if (name == "begin-short-signature") b.beginShortSignature = true;
    else if (name == "begin-body") b.beginRawBody = value;
    else if (name == "clock-skew-hours" && toInt(value, n)) b.clockSkew = std::chrono::hours(n);
    else if (name == "relay") b.relays.emplace_back(value, false);
    else if (name == "weird-relay") b.relays.emplace_back(value, true);
    else if (name == "feature" && value.find('=') != std::string::npos)
      b.features[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    else if (name == "help" || name == "h") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "unknown or malformed flag: %s\n", a.c_str());
      usage();
      return 2;
    }
  }

  // Blocked before start() because a new thread inherits its creator's signal mask. A thread with
  // these signals unblocked could take SIGINT or SIGTERM with the default action, ending the
  // process before sigwait() and stop() get their turn.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto s = qv::standin::Standin::start(opts);
  if (!s) {
    std::fprintf(stderr, "quorvane-standin: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("quorvane-standin serving %s%s%s\n", (*s)->baseURL().c_str(),
              opts.caFile.empty() ? "" : " CA ", opts.caFile.c_str());
  // Stdout is fully buffered when it goes to a pipe or file; without the flush, a script waiting
  // for the ready line would not see it while this process sleeps in sigwait().
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*s)->stop();
  return 0;
}
