// BIRD 2 as a test's router, inside a network namespace.
//
// Link qv_testsupport and #include "support/bird.hpp".
//
//   if (auto why = birdUnavailable()) GTEST_SKIP() << *why;
//   Bird bird(tmp.path());
//   BirdConfig c{.address = pair->bIPv4(), .as = 65001, .neighbour = pair->aIPv4(), .neighbourAS = 65000};
//   c.passive = true;
//   if (auto e = bird.start(pair->nsB(), c)) FAIL() << e.message();
//   ASSERT_TRUE(bird.waitForState("Passive", 5s)) << bird.protocols();
//
// The router has one BGP protocol, named "agent". Its configuration,
// control socket, pid file and log live in the folder given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qv::testsupport {

// Why BIRD tests cannot run here (no namespaces, BIRD not installed), or
// nullopt when they can.
std::optional<std::string> birdUnavailable();

struct BirdConfig {
  std::string address{};  // the router id and the session's local address
  uint32_t as = 0;
  std::string neighbour{};
  uint32_t neighbourAS = 0;
  std::vector<std::string> routes{};  // IPv4 prefixes announced (as static blackhole routes)
  std::vector<std::string> timers{};  // protocol lines after "hold time 90;", e.g. "connect retry time 2;"
  std::string password{};           // TCP MD5; "" for none
  bool passive = false;
  std::vector<std::string> channels = {"ipv4 { import all; export all; };"};

  // The configuration file's text.
  std::string text() const;
};

class Bird {
 public:
  explicit Bird(std::string dir);
  ~Bird();  // stops it
  Bird(const Bird&) = delete;
  Bird& operator=(const Bird&) = delete;

  // Writes the configuration and starts bird inside network namespace `ns`
  // (stopping one started before); fails when birdc does not show the
  // session within 10 s.
  Error start(const std::string& ns, const BirdConfig& config);
  void stop();
  bool started() const { return pid_ > 0; }

  // What birdc says of the session ("show protocols all agent").
  std::string protocols() const;
  // Whether the session's BGP state is `state` ("Passive", "Established").
  bool inState(const std::string& state) const;
  bool waitForState(const std::string& state, std::chrono::milliseconds limit) const;
  // bird's own output so far.
  std::string log() const;

 private:
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace qv::testsupport
