// The whole local stand-in of the service in one object: the web API (on the
// lab site address), the relays on TCP and websocket with the service side
// of the tunnel, and a control socket through which the
// quorvane-standin-lab command line drives it.
//
// The session answer lists the relays ("tcp://IP:PORT" and
// "wss://IP:PORT/relay") with the relay CA in CACerts; the AUTH check
// accepts the identities that started a session (or were provisioned).
//
// setupLabNetwork() gives the calling thread (and what it starts later) a
// network namespace of its own with a veth pair whose two ends both stay in
// it, so agents find non-loopback local addresses and nothing leaves the
// machine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "standin/standin.hpp"
#include "standin/tunnel_service.hpp"

namespace qv::standin {

// The lab link's addresses (both ends of the veth pair).
inline constexpr const char* kLabRelayIPv4 = "10.213.0.1";
inline constexpr const char* kLabPeerIPv4 = "10.213.0.2";
inline constexpr const char* kLabRelayIPv6 = "fd00:213::1";
inline constexpr const char* kLabPeerIPv6 = "fd00:213::2";

// Moves the calling thread into a fresh network namespace with loopback up
// and the veth pair "qvlab0"/"qvlab1" (IPv4 /24 and IPv6 /64 on each end).
// Needs CAP_SYS_ADMIN and CAP_NET_ADMIN.
Error setupLabNetwork();

// Gives the calling thread a private mount namespace whose /tmp is an empty
// tmpfs; the folders in `keep` (absolute, possibly below /tmp: the state
// folder, the source and build trees) stay visible at their paths.
Error privateTmp(const std::vector<std::string>& keep);

struct LabOptions {
  std::string dir;                      // state: ca.pem, control.sock, standin.pid
  std::string webListen = "localhost:7443";
  std::string relayIP = kLabRelayIPv4;  // where the relays listen
  uint16_t tcpPort = 0, wssPort = 0;    // 0: any
  bool wss = true;
  std::map<std::string, std::string> features;
  std::vector<std::string> weirdRelays;  // extra relays marked Weird
  bool controlSocket = true;
};

class Lab {
 public:
  static Result<std::unique_ptr<Lab>> start(LabOptions opts);
  ~Lab();
  void stop();

  Standin& web() { return *web_; }
  TunnelService& tunnel() { return *tunnel_; }
  const LabOptions& options() const { return opts_; }
  std::string caFile() const { return opts_.dir + "/ca.pem"; }
  std::string controlSocket() const { return opts_.dir + "/control.sock"; }

  // One control command line (as the command line tool sends it) and its
  // answer; `body` is the request body of "post", and the extra request
  // header lines ("Name: value") of "get".
  std::string command(const std::string& line, const std::string& body);
  // "get": a control GET to the agent whose answer is handed to `emit` as it
  // arrives: the status line, then the body piece by piece (a streamed body
  // such as "/mtr" line by line), "error: ..." on failure. `emit` says
  // false once nobody reads, which ends the request.
  void streamGet(const std::string& target, const std::string& headers,
                 const std::function<bool(std::string_view)>& emit);
  // How long a streamed "get" may last.
  static constexpr Duration kStreamedGetLimit = std::chrono::seconds(120);

 private:
  Lab() = default;
  void serveControl();

  LabOptions opts_;
  // The AUTH check reads web_ from the tunnel's tasks while start() sets it.
  std::mutex webMu_;
  std::unique_ptr<Standin> web_;
  std::unique_ptr<TunnelService> tunnel_;
  int controlFd_ = -1;
  int wakeFd_ = -1;
  std::thread controlTask_;
};

// The BGP relays as a person reads them ("bgp-relays --readable"): per
// relay the PROXY line, the router's OPEN, the messages each way, the
// UPDATE count and the announced prefixes.
std::string bgpRelayReport(const std::vector<BgpRelayRecord>& relays);

// The command line side: sends one command to the control socket below
// `dir` and returns the answer.
Result<std::string> sendLabCommand(const std::string& dir, const std::string& line, const std::string& body = "");
// The same, handing the answer to `out` as it arrives.
Error sendLabCommandStreamed(const std::string& dir, const std::string& line, const std::string& body,
                             const std::function<void(std::string_view)>& out);

}  // namespace qv::standin
