// The threaded driver: Client and Server over an in-memory packet
// connection with the real clock, reads blocking in their own threads.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "packet_pipe.hpp"
#include "sctp/association.hpp"
#include "sim_pair.hpp"

namespace qv::sctp::sim {
namespace {

struct ThreadedPair {
  AssociationPtr client, server;
  std::shared_ptr<CaptureLogs> logs = std::make_shared<CaptureLogs>(LogLevel::Debug);
  ThreadedPair() {
    auto [a, b] = makePacketPipe();
    auto srv = std::async(std::launch::async, [&, b = b] {
      Config c;
      c.Name = "server";
      c.NetConn = b;
      c.LoggerFactory = logs;
      return Association::Server(c);
    });
    Config c;
    c.Name = "client";
    c.NetConn = a;
    c.LoggerFactory = logs;
    auto cl = Association::Client(c);
    EXPECT_TRUE(cl.has_value());
    auto sv = srv.get();
    EXPECT_TRUE(sv.has_value());
    if (cl) client = *cl;
    if (sv) server = *sv;
  }
};

TEST(AssociationThreaded, TransferThenCloseEndsPeerReads) {
  ThreadedPair p;
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(0, PayloadTypeWebRTCString);
  constexpr size_t kTotal = 8 << 20;
  std::thread writer([&] {
    Bytes m(10000);
    for (size_t done = 0; done < kTotal; done += m.size()) {
      for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>((done + i) * 7);
      ASSERT_TRUE(cs->Write(m).has_value());
    }
  });
  auto ss = p.server->AcceptStream();
  ASSERT_TRUE(ss.has_value());
  size_t got = 0;
  bool same = true;
  Bytes buf(70000);
  while (got < kTotal) {
    auto r = (*ss)->Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (size_t i = 0; i < *r; ++i)
      if (buf[i] != static_cast<uint8_t>((got + i) * 7)) same = false;
    got += *r;
  }
  writer.join();
  EXPECT_TRUE(same);
  EXPECT_EQ((*ss)->defaultPayloadType(), PayloadTypeUnknown);  // a DATA chunk arrived on it

  // A blocked reader on the server ends when the connection goes away.
  std::promise<Error> readEnd;
  std::thread reader([&] {
    auto r = (*ss)->Read(buf);
    readEnd.set_value(r ? Error() : r.error());
  });
  EXPECT_FALSE(p.client->Close());
  EXPECT_EQ(p.client->state(), closed);
  auto err = readEnd.get_future().get();
  reader.join();
  EXPECT_TRUE(err.is(qv::ErrClosed)) << err.message();
  p.server->Close();
  EXPECT_TRUE(p.logs->contains("DEBUG [client] readLoop entered"));
  EXPECT_TRUE(p.logs->contains("DEBUG [client] writeLoop exited"));
  EXPECT_TRUE(p.logs->contains("DEBUG [client] stats nPackets (out) : "));
}

TEST(AssociationThreaded, ClientFailsWhenConnectionClosesFirst) {
  auto [a, b] = makePacketPipe();
  std::thread closer([b = b] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b->close();
  });
  Config c;
  c.NetConn = a;
  auto r = Association::Client(c);
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrAssociationClosedBeforeConn));
}

TEST(AssociationThreaded, ReadDeadline) {
  ThreadedPair p;
  ASSERT_TRUE(p.client && p.server);
  auto cs = *p.client->OpenStream(0, PayloadTypeWebRTCString);
  Bytes buf(100);
  cs->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  auto r = cs->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrReadDeadlineExceeded));
  EXPECT_TRUE(r.error().is(qv::ErrTimeout));
  EXPECT_EQ(r.error().message(), "read deadline exceeded: i/o timeout");
  // Clearing the deadline lets reads wait again; data then arrives.
  cs->SetReadDeadline(kNoDeadline);
  std::thread sender([&] {
    auto ss = *p.server->OpenStream(0, PayloadTypeWebRTCString);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ss->Write(Bytes{1, 2, 3}).has_value());
  });
  auto r2 = cs->Read(buf);
  sender.join();
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2, 3u);
  // A deadline in the past expires at once.
  cs->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto r3 = cs->Read(buf);
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(r3.error().is(ErrReadDeadlineExceeded));
  p.client->Close();
  p.server->Close();
}

}  // namespace
}  // namespace qv::sctp::sim
