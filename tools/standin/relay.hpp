// The stand-in relay: a TLS 1.3 server that requires a client certificate,
// accepts only ALPN "quorvane", and speaks the backend frame format (two-byte
// length, payload) with PING/PONG. Data frames are echoed, counted and
// dropped, or handed to a test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "standin/certs.hpp"
#include "core/error.hpp"

namespace qv::standin {

// One agent connection, as the relay sees it.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  // Sends one frame (the payload); false once the connection is gone.
  virtual bool send(std::span<const uint8_t> payload) = 0;
  virtual void close() = 0;
  virtual uint64_t id() const = 0;
};

struct RelayOptions {
  std::string listen = "127.0.0.1:0";
  // Names on the relay's certificate; the lab relay server names by default.
  std::vector<std::string> dnsNames = {"*.relay.lab.quorvane.test"};
  std::vector<std::string> ips = {"127.0.0.1"};
  // What becomes of data frames.
  enum class Mode { Echo, Count, Callback } mode = Mode::Echo;
  std::function<void(RelayPeer&, std::span<const uint8_t>)> onData;  // Mode::Callback
  // Pings sent to each agent connection this often (0: never).
  std::chrono::milliseconds pingInterval{0};
  bool answerPings = true;
  // Time allowed for an agent's TLS handshake.
  std::chrono::milliseconds handshakeLimit{10000};
};

struct RelayStats {
  uint64_t accepted = 0;       // TCP connections accepted
  uint64_t handshakes = 0;     // TLS sessions established
  uint64_t closed = 0;         // sessions ended
  uint64_t dataFrames = 0;     // data frames received
  uint64_t dataBytes = 0;      // their payload bytes
  uint64_t pings = 0, pongs = 0;
};

class Relay {
 public:
  static Result<std::unique_ptr<Relay>> start(RelayOptions opts);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void stop();
  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"
  const std::string& caPEM() const;
  RelayStats stats() const;
  // Client certificates (PEM) and server names the agents presented.
  std::vector<std::string> clientCertificates() const;
  std::vector<std::string> serverNames() const;
  // Closes every agent connection (the agents redial).
  void dropAll();

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::standin
