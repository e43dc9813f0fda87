// Relay workers: every relayed BGP session runs in a process of its own.
//
// The parent (tryForkForBGPConnection) reads the router's first bytes,
// fetches a one-time relay token from the service, starts the agent's own
// executable as a worker and hands it the router's socket. The worker
// (handleBeingAAgentRelayWorker) has built its own session and tunnel with
// that token, receives the socket and relays it (handleBGPConnection).
//
// The relay token is a credential: it reaches the worker through its
// environment (kRelayTokenEnv), never its command line, and the hand-off
// socket is named after a hash of it in a folder only the agent's user may
// enter (workerSocketPath).
#pragma once

#include <functional>

#include <optional>
#include <string>
#include <vector>

#include "bgp/relay_env.hpp"
#include "net/http.hpp"
#include "mux/tunnel_session.hpp"
#include "core/tcp.hpp"

namespace qv::bgp {

// The folder of the hand-off sockets is a link, not ours, or open to others.
extern const ErrorKind errUnsafeWorkerFolder;  // "unsafe folder for worker sockets"

// The environment variable that carries a worker's relay token.
inline constexpr const char* kRelayTokenEnv = "QUORVANE_RELAY_TOKEN";

// The worker hand-off socket for `token`: "<tmpDir>/quorvane-workers-<uid>/"
// (created 0700 when missing, refused when not ours or open to others)
// followed by the hex SHA-256 of the token. Fails when the folder is unsafe.
Result<std::string> workerSocketPath(const RelayEnv& env, const std::string& token);

// Starts the agent's own executable with `args` (args[0] is the program
// path), no shell, working directory "/tmp/", the parent's environment plus
// `extraEnv` and its standard streams.
Result<StartedWorker> startWorker(const RelayEnv& env, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv);
// A worker's arguments as the launch log lines show them ("[a b c]"); they
// never hold the token.
std::string workerCommandLine(const std::vector<std::string>& args);

// The agent's own executable: env.selfExe, or the target of /proc/self/exe.
Result<std::string> ownExecutable(const RelayEnv& env);

// Asks the service for a one-time relay token with `req` (URL and method
// are filled in). Returns nullopt after logging why there is none: a failed
// request, a status other than 200, or an empty token.
std::optional<std::string> requestRelayToken(const TunnelSession& tunnel, net::Request req, const RelayEnv& env);

// Reaps the worker in the background once it ends.
void reapInBackground(StartedWorker w);

// The fork step for one accepted router connection; owns and closes it.
void tryForkForBGPConnection(std::shared_ptr<SocketConn> conn, const TunnelSession& tunnel,
                             const RelayEnv& env = relayEnv());

// How long a worker whose relay has ended waits for the websocket's close
// and for the tunnel to deliver what was written, before it ends.
inline constexpr Duration kWorkerDrainLimit = std::chrono::seconds(5);

// Worker run: receives the router's socket and relays it; ends the process.
[[noreturn]] void handleBeingAAgentRelayWorker(const TunnelSession& tunnel, const std::string& token,
                                               const RelayEnv& env = relayEnv());

// Receives the socket; failures end the worker (status 1).
struct WorkerBGPSession {
  Bytes data;
  std::shared_ptr<SocketConn> conn;
};
// `listening` runs once the socket file exists and takes connections.
WorkerBGPSession getWorkerBGPSession(const std::string& path, const RelayEnv& env,
                                     const std::function<void()>& listening = {});

}  // namespace qv::bgp
