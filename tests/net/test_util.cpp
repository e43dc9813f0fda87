/*
 * Gives the tests temporary directories, shell and child process helpers, certificates and port
 * probes. testPKI runs openssl through runShell in a directory that lives as long as the process
 * and loads the results with readFile. A ChildProcess writes to a file that output() reads afresh,
 * so waiting for text is polling that file. A typical use takes a port from freePort, starts a
 * server on it and then waits for the port or for a line of output. kill and waitExit share
 * reaped_, so a child that has been collected is not signalled or waited for again.
 */
#include "test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::net::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvnet-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not report filesystem errors by throwing; an exception
  // leaving a destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error. output() depends on this
  // while the child has not yet created its file.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool haveProgram(const std::string& name) { return runShell("command -v " + name + " >/dev/null 2>&1") == 0; }

int runShell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // system() returns a wait status, not the exit code itself. A command that exits with 3 gives 3;
  // a shell ended by a signal gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

const TestPKI& testPKI() {
  // Declared before pki, so it is built first and destroyed last. The files must stay on disk
  // after this call because tests hand their paths to other processes.
  static TempDir dir;
  static TestPKI pki = [] {
    TestPKI p;
    p.dir = dir.path();
    std::string d = dir.path();
    // The steps are joined with && so that one failure fails the whole chain. The CA comes first
    // because signing srv.pem needs ca.pem and ca.key. cli.pem signs itself, so neither CA vouches
    // for it.
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -subj /CN=TestCA -days 2"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.pem"
        " -subj /CN=localhost -days 2 -CA ca.pem -CAkey ca.key"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:relay.test"
        " -addext basicConstraints=critical,CA:FALSE"
        " && openssl genpkey -algorithm ed25519 -out cli.key"
        " && openssl req -x509 -new -key cli.key -out cli.pem -subj '/CN=quorvane client' -days 2"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key"
        " -out other.pem -subj /CN=OtherCA -days 2";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    if (runShell("( " + cmd + " ) >/dev/null 2>&1") != 0) throw std::runtime_error("making test certificates failed");
    p.caFile = d + "/ca.pem";
    p.caPEM = readFile(p.caFile);
    p.serverCertFile = d + "/srv.pem";
    p.serverKeyFile = d + "/srv.key";
    p.serverCertPEM = readFile(p.serverCertFile);
    p.serverKeyPEM = readFile(p.serverKeyFile);
    p.clientCertFile = d + "/cli.pem";
    p.clientKeyFile = d + "/cli.key";
    p.clientCertPEM = readFile(p.clientCertFile);
    p.clientKeyPEM = readFile(p.clientKeyFile);
    p.otherCAPEM = readFile(d + "/other.pem");
    return p;
  }();
  return pki;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile) : out_(outputFile) {
  // The child's branch ends in execvp or _exit and does not return into the test program. If fork
  // fails, pid_ is -1 and kill() does nothing.
  pid_ = fork();
  if (pid_ == 0) {
    FILE* f = fopen(outputFile.c_str(), "w");
    if (f) {
      // Both streams share one open file and one offset, so they follow each other instead of
      // overwriting.
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    FILE* in = fopen("/dev/null", "r");
    if (in) dup2(fileno(in), 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp fails, for instance because the program is missing. _exit skips the exit
    // handlers and buffered output inherited from the test program.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::kill() {
  // The pid check matters because a kill aimed at -1 signals every process the user may signal.
  // After reaping, the system may give the number to another process, hence reaped_.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

// Polls without blocking and collects the child when it has ended. On false the child is still
// owned here, and the destructor will kill it.
bool ChildProcess::waitExit(int timeoutMs) {
  if (reaped_) return true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      reaped_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ChildProcess::output() const { return readFile(out_); }

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the deadline catches text written during the last sleep, and makes a
  // timeout of zero still check once.
  return output().find(text) != std::string::npos;
}

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the kernel picks one, and getsockname reads back which.
  // Closing the socket frees it for the caller's server.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool waitForPort(uint16_t port, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    // Each try takes a new socket, since one whose connect failed cannot be relied on for another.
    // A successful probe is a real connection that the server accepts and then sees closed.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qv::net::testing
