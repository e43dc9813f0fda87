// A fixture with BIRD 2 as the router in namespace B of a pair of network
// namespaces, and our TCP connection to it from namespace A. Its
// configuration, control socket, pid file and log go in a temporary folder.
// Link qv_testsupport.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "core/tcp.hpp"
#include "support/bird.hpp"
#include "support/netns.hpp"

namespace qv::bgp::testing {

class BirdFixture : public ::testing::Test {
 protected:
  // `tag`: a few letters naming the namespaces.
  explicit BirdFixture(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    if (auto why = testsupport::birdUnavailable()) GTEST_SKIP() << *why;
    auto p = testsupport::NetnsPair::create(tag_);
    ASSERT_TRUE(p) << p.error().message();
    pair_ = std::move(*p);
  }
  void TearDown() override {
    if (conn_) conn_->close();
    if (HasFailure() && bird_.started()) std::cerr << protocols() << "\nbird log:\n" << bird_.log() << "\n";
    bird_.stop();
    pair_.reset();
  }

  // Starts BIRD in namespace B, passive, with one neighbour: the address of
  // namespace A with AS `c.neighbourAS`; waits until it listens.
  void startPassiveBird(testsupport::BirdConfig c) {
    ASSERT_FALSE(tmp_.path().empty());
    c.address = pair_->bIPv4();
    c.neighbour = pair_->aIPv4();
    c.passive = true;
    if (auto e = bird_.start(pair_->nsB(), c)) FAIL() << e.message();
    ASSERT_TRUE(bird_.waitForState("Passive", std::chrono::seconds(5))) << protocols();
  }
  std::string protocols() const { return bird_.protocols(); }

  // Connects from namespace A to BIRD's port 179; reads wait 10 s at most.
  void connect() {
    auto c = pair_->runIn(pair_->nsA(), [&] {
      return dialTCP(joinHostPort(pair_->bIPv4(), 179),
                     Context::withTimeout(Context::background(), std::chrono::seconds(5)), pair_->aIPv4());
    });
    ASSERT_TRUE(c && *c) << (c ? (*c).error().message() : "cannot enter namespace");
    conn_ = **c;
    conn_->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  std::unique_ptr<testsupport::NetnsPair> pair_;
  testsupport::TempDir tmp_;
  testsupport::Bird bird_{tmp_.path()};
  std::shared_ptr<SocketConn> conn_;

 private:
  std::string tag_;
};

}  // namespace qv::bgp::testing
