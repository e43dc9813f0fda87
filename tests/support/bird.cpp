/*
 * Writes a BIRD configuration, runs bird in a network namespace and asks birdc about its one BGP
 * session. Every state check runs birdc afresh and searches its output, so nothing about the
 * session is cached.
 */
#include "bird.hpp"

#include <fstream>

#include "core/strfmt.hpp"
#include "netns.hpp"
#include "process.hpp"
#include "wait.hpp"

namespace qv::testsupport {

using namespace std::chrono_literals;

std::optional<std::string> birdUnavailable() {
  if (auto why = netnsUnavailable()) return why;
  if (!haveProgram("bird") || !haveProgram("birdc")) return "BIRD 2 (bird, birdc) is not installed";
  return std::nullopt;
}

std::string BirdConfig::text() const {
  std::string t = strprintf("router id %s;\nprotocol device {}\n", address.c_str());
  if (!routes.empty()) {
    t += "protocol static { ipv4;";
    for (const auto& r : routes) t += " route " + r + " blackhole;";
    t += " }\n";
  }
  t += strprintf(
      "protocol bgp agent {\n"
      "  local %s as %u;\n"
      "  neighbor %s as %u;\n"
      "  hold time 90;\n",
      address.c_str(), as, neighbour.c_str(), neighbourAS);
  for (const auto& l : timers) t += "  " + l + "\n";
  if (!password.empty()) t += "  password \"" + password + "\";\n";
  if (passive) t += "  passive on;\n";
  for (const auto& c : channels) t += "  " + c + "\n";
  t += "}\n";
  return t;
}

Bird::Bird(std::string dir) : dir_(std::move(dir)) {}

Bird::~Bird() { stop(); }

Error Bird::start(const std::string& ns, const BirdConfig& config) {
  // The files have fixed names in dir_, so an earlier bird must be gone before they are used
  // again.
  stop();
  std::ofstream(file("bird.conf")) << config.text();
  // -f keeps bird in the foreground, so pid_ stays valid for stop().
  pid_ = startProcess(
      NetnsPair::inNetns(ns, {"bird", "-f", "-c", file("bird.conf"), "-s", file("bird.ctl"), "-P", file("bird.pid")}),
      file("bird.log"));
  if (pid_ <= 0) return Error::withDetail(ErrSystem, "cannot start bird");
  // Any state will do: bird is up and has read its configuration.
  if (!waitForState("", 10s))
    return Error::withDetail(ErrTimeout, "birdc shows no BGP session: " + protocols() + "\n" + log());
  return {};
}

void Bird::stop() {
  stopProcess(pid_);
  pid_ = -1;
}

std::string Bird::protocols() const {
  return runCommand({"birdc", "-s", file("bird.ctl"), "show", "protocols", "all", "agent"}).output;
}

bool Bird::inState(const std::string& state) const {
  // The spaces must match birdc's column layout. This is a prefix match: "" fits any state, and
  // "Open" would fit "OpenSent" too.
  return protocols().find("BGP state:          " + state) != std::string::npos;
}

bool Bird::waitForState(const std::string& state, std::chrono::milliseconds limit) const {
  // birdc is a process per look: not too often.
  return eventually([&] { return inState(state); }, limit, 25ms);
}

std::string Bird::log() const { return readFile(file("bird.log")); }

}  // namespace qv::testsupport
