// Fixtures for the connection-layer tests: a throwaway CA and certificates
// made with the openssl command, external peers run as child processes, and
// small file helpers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::net::testing {

// A temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool haveProgram(const std::string& name);
// Runs a shell command, returns its exit status.
int runShell(const std::string& cmd);

// A CA, a server certificate for "localhost", 127.0.0.1 and "relay.test"
// signed by it, an Ed25519 self-signed client certificate ("quorvane
// client"), and a second, unrelated CA. Made once per process.
struct TestPKI {
  std::string dir;
  std::string caPEM, caFile;
  std::string serverCertPEM, serverKeyPEM, serverCertFile, serverKeyFile;
  std::string clientCertPEM, clientKeyPEM, clientCertFile, clientKeyFile;
  std::string otherCAPEM;
};
const TestPKI& testPKI();

// A child process with stdout and stderr going to a file.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile);
  ~ChildProcess();  // kills and reaps it
  pid_t pid() const { return pid_; }
  // Waits until the output contains `text` (true) or the time (ms) passes.
  bool waitForOutput(const std::string& text, int timeoutMs) const;
  std::string output() const;
  // Waits for exit up to timeoutMs; true when it exited.
  bool waitExit(int timeoutMs);
  void kill();

 private:
  pid_t pid_ = -1;
  std::string out_;
  bool reaped_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(uint16_t port, int timeoutMs);

}  // namespace qv::net::testing
