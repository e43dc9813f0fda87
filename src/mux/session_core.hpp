// The multiplexer session without I/O: bytes from the connection underneath
// go in, frames to write come out, and the streams' buffers, the accept
// backlog, the receive budget and the send queues live here. It never blocks,
// starts no thread and reads no clock; a driver (session.hpp) feeds it from
// one reader and one writer task and turns its events into wake-ups.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "mux/frame.hpp"

namespace qv::mux {

// The dialling side opens odd ids from 3 upwards, the other side even ids
// from 2 upwards.
enum class Role { client, server };

struct Config {
  uint8_t version = kProtocolVersion;
  // Keep-alive is off: nothing is sent for it and silence never ends a session.
  size_t maxFrameSize = kMaxFrameData;
  // Received data not yet read by the application; when it is used up the
  // session stops reading the connection underneath.
  int64_t maxReceiveBuffer = 8'388'352;
  // Per-stream flow control exists only in protocol version 2; kept for the
  // record, without effect here.
  size_t maxStreamBuffer = 524'272;
  // Streams opened by the peer and not yet accepted.
  size_t acceptBacklog = 1024;
  // How long an open, close or no-op frame may wait to be written (driver).
  Duration controlFrameTimeout = std::chrono::seconds(30);
};

struct Event {
  enum class Kind : uint8_t {
    incoming,    // a stream opened by the peer waits to be accepted
    readable,    // data, end of stream or failure on `streamId`
    ticketDone,  // `ticket` was sent or aborted
    sendReady,   // frames wait to be taken
    inputReady,  // reading the connection may go on (budget or backlog freed)
    failed,      // the session ended; error() says why
  };
  Kind kind;
  uint32_t streamId = 0;
  uint64_t ticket = 0;
};

enum class TicketState { pending, sent, aborted };

class SessionCore {
 public:
  explicit SessionCore(Role role, Config cfg = {});

  const Config& config() const { return cfg_; }
  Role role() const { return role_; }

  // ---- receive side --------------------------------------------------------
  // Space for at least `want` more bytes of input. Only the reading task uses
  // it; it stays valid until commitInput().
  std::span<uint8_t> inputBuffer(size_t want);
  // Adds `n` bytes written into inputBuffer() and handles complete frames.
  void commitInput(size_t n);
  // Copies bytes in and handles complete frames.
  void receive(std::span<const uint8_t> bytes);
  // Handles buffered complete frames while nothing holds input back.
  void pump();
  // The connection underneath gave no more bytes: the session ends.
  void inputEnded(const Error& cause);
  // True while the connection should be read: the session is alive, the
  // budget is not used up and no open frame waits for backlog room.
  bool wantsInput() const;
  int64_t budget() const { return budget_; }
  size_t bufferedInput() const { return inEnd_ - inStart_; }

  // ---- streams ---------------------------------------------------------------
  struct Opened {
    uint32_t streamId;
    uint64_t ticket;  // the open frame
  };
  Result<Opened> openStream();
  std::optional<uint32_t> acceptStream();
  size_t backlogSize() const { return backlog_.size(); }
  // Copies buffered data; 0 means nothing yet. ErrEOF after the peer's close
  // once the buffer is empty, the session's error once it failed.
  Result<size_t> readStream(uint32_t id, std::span<uint8_t> out);
  bool hasStream(uint32_t id) const { return streams_.contains(id); }
  size_t streamCount() const { return streams_.size(); }
  size_t bufferedOn(uint32_t id) const;
  // Received data held by all streams; with budget() it always makes up
  // the configured receive budget.
  size_t bufferedTotal() const;
  bool peerClosed(uint32_t id) const;
  std::optional<WindowUpdate> peerWindow(uint32_t id) const;
  // Queues data frames for `data`, which must stay valid until the ticket is
  // done or released. Empty data gives a ticket that is already sent.
  uint64_t writeStream(uint32_t id, std::span<const uint8_t> data);
  // Forgets the stream (its unread data returns to the budget), aborts its
  // queued data and queues one close frame. 0 when nothing is to be sent.
  // A detached ticket needs no release().
  uint64_t closeStream(uint32_t id, bool detached = false);

  // ---- send side -------------------------------------------------------------
  bool hasOutput() const { return !control_.empty() || !data_.empty(); }
  // Puts the next frame, header and data, into `out`: control frames first,
  // otherwise in submission order. Returns its ticket (0: nothing to send).
  uint64_t takeFrame(Bytes& out);
  // The frame last taken has been written.
  void frameSent();
  TicketState ticketState(uint64_t ticket) const;
  // Forgets a ticket; its frames not yet taken are withdrawn.
  void release(uint64_t ticket);

  // ---- session ---------------------------------------------------------------
  void end(Error e);
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  // Moves the pending events into `out` (cleared first).
  void takeEvents(std::vector<Event>& out);

 private:
  struct StreamRec {
    std::deque<Bytes> chunks;  // received data, oldest first
    size_t headOffset = 0;     // read position in chunks.front()
    size_t buffered = 0;
    bool finReceived = false;
    std::optional<WindowUpdate> window;  // last window update from the peer
  };
  struct Outgoing {
    uint64_t ticket;
    Command cmd;
    uint32_t streamId;
    std::span<const uint8_t> data;
    size_t taken = 0;  // data bytes already put into frames
  };
  struct TicketRec {
    TicketState state = TicketState::pending;
    bool detached = false;
  };

  void handleFrame(const FrameHeader& h, std::span<const uint8_t> data);
  uint64_t queueControl(Command cmd, uint32_t id, bool detached);
  void finishTicket(uint64_t ticket, TicketState st);
  void giveBack(size_t n);
  // Emits inputReady when wantsInput() turned true (it was `before`).
  void resumed(bool before);
  void emit(Event::Kind k, uint32_t id = 0, uint64_t ticket = 0) { events_.push_back(Event{k, id, ticket}); }

  const Role role_;
  const Config cfg_;
  uint64_t nextId_;  // last id we opened (64 bits to see the overflow)

  // Input not yet handled: in_[inStart_, inEnd_) of inCap_ bytes. Not
  // zero-filled: its pages become resident as input reaches them.
  std::unique_ptr<uint8_t[]> in_;
  size_t inCap_ = 0;
  size_t inStart_ = 0, inEnd_ = 0;
  int64_t budget_;
  bool backlogHold_ = false;  // next frame opens a stream and the backlog is full

  std::unordered_map<uint32_t, StreamRec> streams_;
  std::vector<Bytes> spare_;  // emptied chunks for reuse
  std::deque<uint32_t> backlog_;

  std::deque<Outgoing> control_, data_;
  std::unordered_map<uint64_t, TicketRec> tickets_;
  uint64_t nextTicket_ = 1;
  uint64_t inFlight_ = 0;  // ticket of the frame being written, when it is its last
  bool failed_ = false;
  Error error_;
  std::vector<Event> events_;
};

}  // namespace qv::mux
