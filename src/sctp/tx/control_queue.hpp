// Ready-made control packets (answers to INIT, COOKIE ECHO, HEARTBEAT,
// RECONFIG, FORWARD TSN, and the INIT and COOKIE ECHO themselves), sent
// first in first out ahead of any DATA.
#pragma once

#include <vector>

#include "sctp/packet/packet.hpp"

namespace qv::sctp {

class controlQueue {
 public:
  void push(packet p) { q_.push_back(std::move(p)); }
  void pushAll(std::vector<packet> ps) {
    for (auto& p : ps) q_.push_back(std::move(p));
  }
  std::vector<packet> popAll() {
    std::vector<packet> out;
    out.swap(q_);
    return out;
  }
  size_t size() const { return q_.size(); }

 private:
  std::vector<packet> q_;
};

}  // namespace qv::sctp
