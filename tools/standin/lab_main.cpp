// quorvane-standin-lab: the whole local stand-in of the service, and the
// command line that drives it.
//
//   quorvane-standin-lab serve [--dir=DIR] [--netns] [--private-tmp] [--no-wss]
//                              [--feature=KEY=VALUE] [--weird-relay=URI]
//       Runs the web API on https://localhost:7443/, the relays and the
//       service side of the tunnel until SIGINT/SIGTERM. --netns: in a network
//       namespace of its own with a veth pair (both ends inside); --private-tmp:
//       with a private /tmp (DIR stays visible). Writes DIR/ca.pem (the web
//       API's CA, for SSL_CERT_FILE), DIR/control.sock and DIR/standin.pid.
//   quorvane-standin-lab exec [--dir=DIR] -- PROGRAM ARGS...
//       Runs PROGRAM inside the serving stand-in's namespaces.
//   quorvane-standin-lab [--dir=DIR] COMMAND
//       status                    GET /status from the connected agent
//       shutdown [--reason=TEXT]  GET /shutdown?reason=TEXT
//       push-sessions FILE        POST FILE to /update-bgp-relay-sessions
//       get PATH [--header=NAME:VALUE]...
//                                 a control GET, the answer printed as it
//                                 arrives (so "/mtr" line by line)
//       post PATH FILE            any other control request
//       impair --drop=P | --stall | --health=on|off | --none
//       kill-backend              cut the longest-lived backend connection
//       kill-backends             cut every backend connection (agents redial)
//       auth accept|refuse|ok-newline
//       relay-token issue|refuse|empty   how "/get-relay-token" answers
//       connected | records | bgp-relays [--readable]
//       proxy-tcp TARGET [TEXT...]  through the agent's "/proxy-tcp" to
//                                 TARGET (host:port): sends TEXT as one line,
//                                 prints the agent's verdict and the answer
//
// DIR defaults to $QV_LAB_DIR, else ./qv-lab.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "standin/lab.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: quorvane-standin-lab serve [--dir=DIR] [--netns] [--private-tmp] [--no-wss]\n"
               "                                  [--feature=KEY=VALUE] [--weird-relay=URI]\n"
               "       quorvane-standin-lab exec [--dir=DIR] -- PROGRAM ARGS...\n"
               "       quorvane-standin-lab [--dir=DIR] status | shutdown [--reason=TEXT] | push-sessions FILE\n"
               "           | get PATH [--header=NAME:VALUE]... | post PATH FILE\n"
               "           | impair --drop=P|--stall|--health=on|off|--none\n"
               "           | kill-backend | kill-backends | auth accept|refuse|ok-newline\n"
               "           | relay-token issue|refuse|empty | connected | records | bgp-relays [--readable]\n"
               "           | proxy-tcp TARGET [TEXT...]\n");
}

std::string absolute(const std::string& p) {
  char buf[PATH_MAX];
  if (!p.empty() && p[0] == '/') return p;
  if (!::getcwd(buf, sizeof buf)) return p;
  return std::string(buf) + "/" + p;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int serve(const std::string& dir, const std::vector<std::string>& args) {
  qv::standin::LabOptions o;
  o.dir = dir;
  bool netns = false, privTmp = false;
  for (const auto& a : args) {
    if (a == "--netns") netns = true;
    else if (a == "--private-tmp") privTmp = true;
    else if (a == "--no-wss") o.wss = false;
    else if (a.rfind("--feature=", 0) == 0 && a.find('=', 10) != std::string::npos) {
      auto kv = a.substr(10);
      o.features[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    } else if (a.rfind("--weird-relay=", 0) == 0) {
      o.weirdRelays.push_back(a.substr(14));
    } else {
      usage();
      return 2;
    }
  }
  if (!netns) o.relayIP = "127.0.0.1";
  ::mkdir(dir.c_str(), 0700);
  // Namespaces first, while this is the only thread.
  if (netns) {
    if (auto e = qv::standin::setupLabNetwork()) {
      std::fprintf(stderr, "quorvane-standin-lab: %s\n", e.message().c_str());
      return 1;
    }
  }
  if (privTmp) {
    // The state folder, the working folder (the agent is often started by a
    // relative path from the source tree) and the lab key's folder stay
    // visible when they live below /tmp.
    std::vector<std::string> keep{dir};
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) keep.emplace_back(cwd);
    std::string key = qv::standin::labSigningKeyFile();
    if (auto slash = key.rfind('/'); slash != std::string::npos && slash > 0) keep.push_back(key.substr(0, slash));
    if (auto e = qv::standin::privateTmp(keep)) {
      std::fprintf(stderr, "quorvane-standin-lab: %s\n", e.message().c_str());
      return 1;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto lab = qv::standin::Lab::start(o);
  if (!lab) {
    std::fprintf(stderr, "quorvane-standin-lab: %s\n", lab.error().message().c_str());
    return 1;
  }
  std::printf("quorvane-standin-lab ready: web API %s, relays tcp://%s%s%s, state in %s\n",
              (*lab)->web().baseURL().c_str(), (*lab)->tunnel().tcpAddress().c_str(),
              o.wss ? " wss://" : "", o.wss ? ((*lab)->tunnel().wssAddress() + "/relay").c_str() : "", dir.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*lab)->stop();
  return 0;
}

int execInside(const std::string& dir, const std::vector<std::string>& args) {
  size_t i = 0;
  if (i < args.size() && args[i] == "--") ++i;
  if (i >= args.size()) {
    usage();
    return 2;
  }
  std::string pidText;
  if (!readFile(dir + "/standin.pid", pidText)) {
    std::fprintf(stderr, "quorvane-standin-lab: no stand-in serving in %s\n", dir.c_str());
    return 1;
  }
  std::string pid = pidText.substr(0, pidText.find('\n'));
  char cwd[PATH_MAX];
  bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
  for (const char* ns : {"net", "mnt"}) {
    std::string path = "/proc/" + pid + "/ns/" + ns;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, 0) != 0) {
      std::perror(("quorvane-standin-lab: enter " + path).c_str());
      return 1;
    }
    ::close(fd);
  }
  if (haveCwd && ::chdir(cwd) != 0) (void)!::chdir("/");
  std::vector<char*> argv;
  for (; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::perror("quorvane-standin-lab: exec");
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* env = std::getenv("QV_LAB_DIR");
  std::string dir = env && *env ? env : "qv-lab";
  // --dir may come before or after the command.
  for (auto it = args.begin(); it != args.end();) {
    if (*it == "--") break;
    if (it->rfind("--dir=", 0) == 0) {
      dir = it->substr(6);
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  dir = absolute(dir);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    usage();
    return args.empty() ? 2 : 0;
  }
  std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve") return serve(dir, rest);
  if (cmd == "exec") return execInside(dir, rest);

  std::string line = cmd, body;
  if (cmd == "shutdown") {
    for (const auto& a : rest) {
      if (a.rfind("--reason=", 0) == 0) line += " " + a.substr(9);
      else if (a != "--reason") line += " " + a;
    }
  } else if (cmd == "push-sessions" || cmd == "post") {
    const std::string& file = rest.empty() ? std::string() : rest.back();
    if (rest.empty() || !readFile(file, body)) {
      std::fprintf(stderr, "quorvane-standin-lab: cannot read %s\n", file.c_str());
      return 1;
    }
    if (cmd == "post" && rest.size() == 2) line += " " + rest[0];
  } else if (cmd == "impair") {
    for (const auto& a : rest) {
      if (a.rfind("--drop=", 0) == 0) line += " drop " + a.substr(7);
      else if (a.rfind("--health=", 0) == 0) line += " health " + a.substr(9);
      else if (a == "--stall") line += " stall";
      else if (a == "--none") line += " none";
      else line += " " + a;
    }
  } else if (cmd == "get") {
    // Extra request headers travel as the command's body, one a line.
    for (const auto& a : rest) {
      if (a.rfind("--header=", 0) == 0 && a.find(':', 9) != std::string::npos) {
        auto h = a.substr(9);
        body += h.substr(0, h.find(':')) + ": " + h.substr(h.find(':') + 1) + "\n";
      } else if (a.rfind("--", 0) == 0) {
        usage();
        return 2;
      } else {
        line += " " + a;
      }
    }
  } else {
    for (const auto& a : rest) line += " " + a;
  }
  // Printed as it arrives: a streamed answer ("get /mtr") line by line.
  std::string start, tail;
  auto e = qv::standin::sendLabCommandStreamed(dir, line, body, [&](std::string_view s) {
    if (start.size() < 6) start.append(s.substr(0, 6 - start.size()));
    tail.append(s);
    if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  });
  if (e) {
    std::fprintf(stderr, "quorvane-standin-lab: %s\n", e.message().c_str());
    return 1;
  }
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  std::string lastLine = tail.substr(tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1);
  // A failure is told as "error: ..." first, or last after a streamed part.
  return start.rfind("error:", 0) == 0 || lastLine.rfind("error:", 0) == 0 ? 1 : 0;
}
