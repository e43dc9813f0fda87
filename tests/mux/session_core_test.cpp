/*
 * Drives SessionCore by hand, with no sockets or threads: bytes go in through receive, and
 * outgoing frames are pulled with takeFrame and confirmed with frameSent. Streams opened by the
 * peer wait in a backlog for acceptStream, and their data waits for readStream. Writes, opens and
 * closes return tickets that tell whether their frames went out. The later tests cover the limits
 * that hold input back and the order in which queued frames leave.
 */
#include <gtest/gtest.h>

#include "mux/session_core.hpp"

namespace qv::mux {
namespace {

Bytes frame(Command cmd, uint32_t id, Bytes data = {}) { return encodeFrame(cmd, id, data); }
// Builds headers that encodeFrame's typed command could not express, such as version 2 or command
// 255; the length is 0, so the header is the whole frame.
Bytes rawFrame(uint8_t version, uint8_t cmd, uint32_t id) {
  Bytes b(8);
  encodeHeader(FrameHeader{version, cmd, 0, id}, b.data());
  return b;
}

// Everything the core wants to send, frame by frame.
std::vector<Bytes> drain(SessionCore& c) {
  std::vector<Bytes> out;
  Bytes f;
  // A ticket of 0 means there is nothing to send. Each frame is confirmed with frameSent before
  // the next is taken, since that is what moves its ticket to sent.
  while (c.takeFrame(f) != 0) {
    out.push_back(f);
    c.frameSent();
  }
  return out;
}

// Stops both when no data is waiting (a result of 0) and when the stream has ended or failed (an
// error). A caller that needs to tell these apart calls readStream once more.
std::string readAll(SessionCore& c, uint32_t id) {
  std::string s;
  uint8_t buf[1000];
  for (;;) {
    auto r = c.readStream(id, buf);
    if (!r || *r == 0) return s;
    s.append(reinterpret_cast<char*>(buf), *r);
  }
}

TEST(SessionCore, StreamIdsByRole) {
  struct Case {
    Role role;
    std::vector<uint32_t> ids;
  };
  // Clients take odd ids from 3 and servers even ids from 2, so the two ends do not pick the same
  // id.
  for (const auto& c : {Case{Role::client, {3, 5, 7}}, Case{Role::server, {2, 4, 6}}}) {
    SessionCore core(c.role);
    for (uint32_t want : c.ids) {
      auto o = core.openStream();
      ASSERT_TRUE(o);
      EXPECT_EQ(o->streamId, want);
      auto frames = drain(core);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0], frame(Command::open, want));
      EXPECT_EQ(core.ticketState(o->ticket), TicketState::sent);
      core.release(o->ticket);
    }
  }
}

TEST(SessionCore, OwnIdsSkipIdsThePeerAlreadyUses) {
  SessionCore core(Role::client);
  // The peer's open takes 3, the client's first choice, so the next odd id, 5, is used.
  core.receive(frame(Command::open, 3));
  auto o = core.openStream();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->streamId, 5u);
}

TEST(SessionCore, IncomingFramesTable) {
  // Each case feeds frames to a server-role core and checks one stream.
  struct Case {
    const char* name;
    std::vector<Bytes> input;
    size_t backlog;
    std::string data;  // readable on stream 3
    bool eof;          // after the data
  };
  std::vector<Case> cases = {
      {"open then data", {frame(Command::open, 3), frame(Command::data, 3, {'a', 'b'})}, 1, "ab", false},
      {"open twice is one stream",
       {frame(Command::open, 3), frame(Command::data, 3, {'a'}), frame(Command::open, 3), frame(Command::data, 3, {'b'})},
       1, "ab", false},
      {"zero-length data ignored", {frame(Command::open, 3), frame(Command::data, 3), frame(Command::data, 3, {'x'})}, 1,
       "x", false},
      {"no-op ignored", {frame(Command::open, 3), frame(Command::noop, 3), frame(Command::noop, 99)}, 1, "", false},
      {"close gives end after data",
       {frame(Command::open, 3), frame(Command::data, 3, {'z'}), frame(Command::close, 3)}, 1, "z", true},
      {"data after close dropped",
       {frame(Command::open, 3), frame(Command::close, 3), frame(Command::data, 3, {'q'})}, 1, "", true},
      {"data for unknown stream dropped", {frame(Command::data, 9, {'q'}), frame(Command::open, 3)}, 1, "", false},
      {"window update for unknown stream ignored",
       {frame(Command::windowUpdate, 9, encodeWindowUpdate({1, 2})), frame(Command::open, 3)}, 1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCore core(Role::server);
    for (const auto& f : c.input) core.receive(f);
    ASSERT_FALSE(core.failed()) << core.error().message();
    EXPECT_EQ(core.backlogSize(), c.backlog);
    EXPECT_EQ(core.acceptStream(), std::optional<uint32_t>(3));
    EXPECT_EQ(readAll(core, 3), c.data);
    uint8_t b[4];
    // readAll has emptied the stream, so this extra read shows its state: ErrEOF after a close, 0
    // bytes while it is still open.
    auto r = core.readStream(3, b);
    if (c.eof) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrEOF));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 0u);
    }
    EXPECT_TRUE(drain(core).empty()) << "nothing is ever sent in reply";
  }
}

TEST(SessionCore, WindowUpdateAppliedToStream) {
  SessionCore core(Role::server);
  core.receive(frame(Command::open, 2));
  // Until the first update arrives the window is unknown, which is reported as empty and not as
  // zero.
  EXPECT_FALSE(core.peerWindow(2));
  // After the 8-byte header come consumed, 10 00 00 00 = 16, and window, 00 00 01 00 = 65536, both
  // little-endian.
  core.receive(Bytes{0x01, 0x04, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00});
  auto w = core.peerWindow(2);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->consumed, 16u);
  EXPECT_EQ(w->window, 65536u);
  // A malformed one (not 8 bytes) changes nothing.
  core.receive(frame(Command::windowUpdate, 2, {1, 2, 3}));
  EXPECT_EQ(core.peerWindow(2)->window, 65536u);
  EXPECT_FALSE(core.failed());
}

TEST(SessionCore, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  std::vector<Case> cases = {
      {"version 0", rawFrame(0, 0, 3), "invalid protocol: version 0"},
      {"version 2", rawFrame(2, 2, 3), "invalid protocol: version 2"},
      {"command 5", rawFrame(1, 5, 3), "invalid protocol: command 5"},
      {"command 255", rawFrame(1, 255, 3), "invalid protocol: command 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCore core(Role::server);
    // Good frames come first, so the test can show that a broken session keeps what it had already
    // received.
    core.receive(frame(Command::open, 3));
    core.receive(frame(Command::data, 3, {'a'}));
    core.receive(c.bytes);
    ASSERT_TRUE(core.failed());
    EXPECT_TRUE(core.error().is(ErrInvalidProtocol));
    EXPECT_EQ(core.error().message(), c.text);
    EXPECT_FALSE(core.wantsInput());
    // Buffered data is still handed out, then the session's error.
    ASSERT_EQ(core.acceptStream(), std::optional<uint32_t>(3));
    EXPECT_EQ(readAll(core, 3), "a");
    uint8_t b[4];
    auto r = core.readStream(3, b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalidProtocol));
    // A failed session gives out no new streams.
    EXPECT_FALSE(core.openStream());
  }
}

TEST(SessionCore, InputEndedMidFrameIsUnexpectedEOF) {
  SessionCore core(Role::server);
  Bytes f = frame(Command::data, 3, Bytes(100, 'x'));
  // 20 of 108 bytes: the 8-byte header is complete, but 12 of its 100 payload bytes have come.
  // Input ending here is reported as "unexpected EOF"; ending between frames, as below, gives
  // plain "EOF".
  core.receive(std::span(f).first(20));
  core.inputEnded(ErrEOF);
  EXPECT_TRUE(core.error().is(ErrSessionBroken));
  EXPECT_EQ(core.error().message(), "session broken: unexpected EOF");

  SessionCore clean(Role::server);
  clean.inputEnded(ErrEOF);
  EXPECT_EQ(clean.error().message(), "session broken: EOF");
}

TEST(SessionCore, FramesSplitAcrossReads) {
  SessionCore core(Role::server);
  Bytes all;
  for (const auto& f : {frame(Command::open, 3), frame(Command::data, 3, Bytes(1000, 'k')), frame(Command::close, 3)})
    all.insert(all.end(), f.begin(), f.end());
  // Feeds 8 + 1008 + 8 = 1024 bytes one by one, so both headers and payloads are cut at every
  // possible place.
  for (uint8_t b : all) core.receive(std::span(&b, 1));
  ASSERT_EQ(core.acceptStream(), std::optional<uint32_t>(3));
  EXPECT_EQ(readAll(core, 3), std::string(1000, 'k'));
  EXPECT_TRUE(core.peerClosed(3));
}

TEST(SessionCore, ReceiveBudgetHoldsInputUntilRead) {
  SessionCore core(Role::server);
  // 256 * 32767 = 8388352, the number of full data frames the loop below sends times their
  // payload; headers do not count against the budget.
  ASSERT_EQ(core.budget(), 8'388'352);
  core.receive(frame(Command::open, 3));
  // 256 full data frames use the budget up exactly.
  Bytes chunk(kMaxFrameData, 'd');
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(core.wantsInput()) << i;
    core.receive(frame(Command::data, 3, chunk));
  }
  EXPECT_EQ(core.budget(), 0);
  EXPECT_FALSE(core.wantsInput());
  // Frames that arrive anyway wait, unhandled.
  core.receive(frame(Command::open, 5));
  EXPECT_EQ(core.backlogSize(), 1u);
  // The 8 bytes are the header of the held open; the backlog of 1 is still stream 3 alone.
  EXPECT_EQ(core.bufferedInput(), 8u);

  std::vector<Event> ev;
  // Clears the events raised so far, so the check below sees just what the read causes.
  core.takeEvents(ev);
  ASSERT_EQ(core.acceptStream(), std::optional<uint32_t>(3));
  uint8_t one[1];
  // A single byte read lifts the budget from 0 to 1, which is enough to want input again.
  ASSERT_EQ(core.readStream(3, one).value_or(0), 1u);
  core.takeEvents(ev);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Event::Kind::inputReady);
  EXPECT_TRUE(core.wantsInput());
  // Goes back to the held bytes without new input; the open for stream 5 is now handled and
  // reaches the backlog.
  core.pump();
  EXPECT_EQ(core.acceptStream(), std::optional<uint32_t>(5));
  EXPECT_EQ(core.bufferedInput(), 0u);

  // Closing a stream returns its unread data to the budget.
  core.closeStream(3);
  // One byte was returned by the read above and the other 8388351 by the close. Without the second
  // part, streams closed unread would shrink the budget for good.
  EXPECT_EQ(core.budget(), 8'388'352);
}

// The 10 bytes use up the budget exactly and leave no held frame behind. The read must still raise
// inputReady; if that depended on held bytes, a transport that had stopped reading would never
// start again.
TEST(SessionCore, ReaderResumesWhenBudgetRanOutAtTheLastBufferedFrame) {
  Config cfg;
  cfg.maxReceiveBuffer = 10;
  SessionCore core(Role::server, cfg);
  core.receive(frame(Command::open, 3));
  core.receive(frame(Command::data, 3, Bytes(10, 'x')));  // nothing follows it
  EXPECT_FALSE(core.wantsInput());
  std::vector<Event> ev;
  core.takeEvents(ev);
  core.acceptStream();
  uint8_t b[4];
  ASSERT_EQ(core.readStream(3, b).value_or(0), 4u);
  core.takeEvents(ev);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Event::Kind::inputReady);
  EXPECT_TRUE(core.wantsInput());
}

TEST(SessionCore, FullBacklogHoldsFurtherOpens) {
  Config cfg;
  cfg.acceptBacklog = 3;
  SessionCore core(Role::server, cfg);
  // Three opens fill the backlog, so the one for stream 8 stays in the input buffer.
  for (uint32_t id : {2u, 4u, 6u, 8u}) core.receive(frame(Command::open, id));
  EXPECT_EQ(core.backlogSize(), 3u);
  EXPECT_FALSE(core.wantsInput());
  // An open for a live id would not need room, but it waits behind the held one.
  core.receive(frame(Command::data, 2, {'x'}));
  EXPECT_EQ(core.bufferedOn(2), 0u);
  // Accepting one stream frees a place. pump then handles the open for 8 and, after it, the data
  // for 2, keeping the order of arrival.
  EXPECT_EQ(core.acceptStream(), std::optional<uint32_t>(2));
  EXPECT_TRUE(core.wantsInput());
  core.pump();
  EXPECT_EQ(core.backlogSize(), 3u);
  EXPECT_EQ(core.bufferedOn(2), 1u);
  // Stream 2, already accepted, and the three still waiting.
  EXPECT_EQ(core.streamCount(), 4u);
}

// Streams 3 and 5 open; a write of three frames on 3, its first frame sent,
// and a write of one byte ('B') on 5 behind it. Returns their tickets.
std::pair<uint64_t, uint64_t> bigWriteUnderway(SessionCore& core) {
  // Expects a core in the client role, whose first two ids are 3 and 5. Draining sends their open
  // frames, so the next frame taken belongs to the big write.
  EXPECT_TRUE(core.openStream() && core.openStream());
  drain(core);
  // The core frames from the writer's buffers: they must outlive it.
  static const Bytes big(kMaxFrameData * 2 + 10, 'A');
  static const Bytes small = {'B'};
  // 2 * 32767 + 10 = 65544 bytes become frames of 32767, 32767 and 10 bytes, and they share one
  // ticket.
  uint64_t t1 = core.writeStream(3, big);
  uint64_t t2 = core.writeStream(5, small);
  Bytes f;
  EXPECT_EQ(core.takeFrame(f), t1);
  core.frameSent();
  return {t1, t2};
}

TEST(SessionCore, ControlFramesGoBeforeQueuedData) {
  SessionCore core(Role::client);
  auto [t1, t2] = bigWriteUnderway(core);  // first data frame is on its way
  auto c = core.openStream();  // control frames overtake queued data
  uint64_t closeTicket = core.closeStream(5);
  EXPECT_EQ(core.ticketState(t2), TicketState::aborted) << "close drops the stream's queued data";
  auto frames = drain(core);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], frame(Command::open, 7));
  EXPECT_EQ(frames[1], frame(Command::close, 5));
  // What is left of the big write follows the control frames: one full frame and the last 10
  // bytes. Its ticket turns to sent once the last of them is confirmed.
  EXPECT_EQ(frames[2].size(), 8 + kMaxFrameData);
  EXPECT_EQ(frames[3], frame(Command::data, 3, Bytes(10, 'A')));
  EXPECT_EQ(core.ticketState(t1), TicketState::sent);
  EXPECT_EQ(core.ticketState(c->ticket), TicketState::sent);
  EXPECT_EQ(core.ticketState(closeTicket), TicketState::sent);
}

// A close while a write of the same stream is partly framed: the close
// frame goes first, so the rest of the write must not follow it, and the
// writer learns that its data did not all go out.
TEST(SessionCore, CloseCutsAPartlyFramedWrite) {
  SessionCore core(Role::client);
  auto [t1, t2] = bigWriteUnderway(core);
  core.closeStream(3);
  // One of its three frames has already gone out, yet the ticket reads aborted: sent is kept for
  // writes that left completely.
  EXPECT_EQ(core.ticketState(t1), TicketState::aborted);
  auto frames = drain(core);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frame(Command::close, 3));
  // The write on stream 5 is untouched by the close of stream 3.
  EXPECT_EQ(frames[1], frame(Command::data, 5, {'B'}));
  EXPECT_EQ(core.ticketState(t2), TicketState::sent);
}

TEST(SessionCore, DataLeavesInSubmissionOrder) {
  SessionCore core(Role::client);
  core.openStream();
  core.openStream();
  drain(core);
  // Named buffers, not temporaries, because they are read when drain takes the frames, after
  // writeStream has returned.
  Bytes x = {'x'}, y = {'y'}, z = {'z'};
  core.writeStream(5, x);
  core.writeStream(3, y);
  core.writeStream(5, z);
  // The frames leave in the order of the calls, 5, 3, 5; they are neither sorted by id nor grouped
  // by stream.
  auto frames = drain(core);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], frame(Command::data, 5, {'x'}));
  EXPECT_EQ(frames[1], frame(Command::data, 3, {'y'}));
  EXPECT_EQ(frames[2], frame(Command::data, 5, {'z'}));
}

TEST(SessionCore, ReleasedTicketSendsNothingMore) {
  SessionCore core(Role::client);
  core.openStream();
  drain(core);
  Bytes big(kMaxFrameData * 3, 'A');
  uint64_t t = core.writeStream(3, big);
  Bytes f;
  core.takeFrame(f);
  core.frameSent();
  // Releasing gives up the write after one of its three frames. The core frames from the caller's
  // buffer, so it must not come back for the rest once the caller is free to drop it.
  core.release(t);
  EXPECT_FALSE(core.hasOutput());
  // A released ticket can still be asked about; here it reads aborted, since part of the data
  // never left.
  EXPECT_EQ(core.ticketState(t), TicketState::aborted);
}

}  // namespace
}  // namespace qv::mux
