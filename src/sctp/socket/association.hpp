// An SCTP association run entirely in user space over a packet connection
// (every write one SCTP packet, every read one packet).
//
// The protocol core is sans-I/O: it takes a received packet and the time it
// arrived, returns the packets to send at a given time, and says when its
// next timer is due (nextTimerDue); handleTimeout(id, now) hands it an
// expiry. It reads no clock and holds no thread. The driver around it (the
// read and write loops, started only when the Config names a NetConn, the
// lock, the wake-ups and the one clock entry for the timers) reads the
// injected clock; tests drive it with a ManualClock and an in-memory link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/conn.hpp"
#include "core/log.hpp"
#include "sctp/packet/chunk/selective_ack.hpp"
#include "sctp/tx/control_queue.hpp"
#include "sctp/packet/param/param.hpp"
#include "sctp/socket/engine_errors.hpp"
#include "sctp/rx/payload_queue.hpp"
#include "sctp/tx/pending_queue.hpp"
#include "sctp/tx/rto_manager.hpp"
#include "sctp/socket/rtx_timer.hpp"
#include "sctp/rx/data_tracker.hpp"
#include "sctp/socket/heartbeat_handler.hpp"
#include "sctp/socket/stream_reset_handler.hpp"
#include "sctp/tx/congestion_control.hpp"
#include "sctp/tx/retransmission_queue.hpp"
#include "sctp/socket/stream.hpp"

namespace qv::sctp {

class chunkInit;
class chunkInitAck;
class chunkCookieEcho;
class chunkHeartbeat;
class chunkAbort;
class chunkError;
class chunkReconfig;
class chunkForwardTSN;
class chunkShutdown;
class paramOutgoingResetRequest;
class errorCause;

inline constexpr uint32_t initialMTU = 1228;
inline constexpr size_t receiveMTU = 8192;
// What the read loop takes from the connection at once: many packets, as
// many as a frame connection's read queue holds (one SACK answers them all).
inline constexpr size_t kReadBatchBytes = 256 * 1024;
inline constexpr uint32_t initialRecvBufSize = 1048576;
inline constexpr uint32_t defaultMaxMessageSize = 65536;
inline constexpr uint16_t defaultSCTPSrcDstPort = 5000;
inline constexpr uint32_t commonHeaderSize = 12;
inline constexpr uint32_t dataChunkHeaderSize = 16;
inline constexpr size_t acceptChSize = 16;

struct Config {
  std::string Name;               // log prefix; empty: the association's address
  qv::ConnPtr NetConn;            // the packet connection; empty: no loops (driven by the caller)
  uint32_t MaxReceiveBufferSize = 0;  // 0: 1048576
  uint32_t MaxMessageSize = 0;        // 0: 65536
  bool EnableZeroChecksum = false;
  std::shared_ptr<qv::LoggerFactory> LoggerFactory;  // empty: no logging
  Millis RTOMax{0};                   // zero: 60 s
  // Injected time: timers and "now" (empty: the real clock).
  std::shared_ptr<qv::Clock> Clock;
  // Injected randomness for the initial TSN and verification tag (empty:
  // the process-wide generator). Tests seed it to replay runs.
  std::function<uint32_t()> Random;
};

enum associationState : uint32_t {
  closed = 0,
  cookieWait = 1,
  cookieEchoed = 2,
  established = 3,
  shutdownAckSent = 4,
  shutdownPending = 5,
  shutdownReceived = 6,
  shutdownSent = 7,
};
// "Closed", "CookieWait", ... or "Invalid association state %d".
std::string String(associationState s);

struct associationStats {
  std::atomic<uint64_t> nPacketsReceived{0}, nPacketsSent{0}, nDATAs{0}, nSACKsReceived{0}, nSACKsSent{0},
      nT3Timeouts{0}, nAckTimeouts{0}, nFastRetrans{0},
      nOversizedDropped{0};  // inbound packets longer than receiveMTU, lost
};

class Association final : public std::enable_shared_from_this<Association> {
 public:
  // Creates the association, runs the handshake as initiator and returns
  // once it is complete or has failed.
  static Result<std::shared_ptr<Association>> Client(Config config);
  // The passive side: answers INIT and COOKIE ECHO and returns once the
  // peer's COOKIE ECHO has established the association.
  static Result<std::shared_ptr<Association>> Server(Config config);
  static Result<std::shared_ptr<Association>> establish(Config config, bool isClient);

  // Creation without starting anything (the sans-I/O entry).
  static std::shared_ptr<Association> createAssociation(Config config);
  // Starts the association: as initiator (sends INIT) or passive. Starts
  // the read and write loops when the Config has a NetConn.
  void init(bool isClient);

  ~Association();

  // ---- application ---------------------------------------------------------
  Result<StreamPtr> OpenStream(uint16_t streamIdentifier, PayloadProtocolIdentifier defaultPayloadType);
  // The next stream the peer opened; blocks. An error once the association ended.
  Result<StreamPtr> AcceptStream();
  // Non-blocking form; null when none is waiting.
  StreamPtr tryAcceptStream();
  Error Close();
  // Closes without waiting for the read loop (the state goes to Closed,
  // the connection is closed, timers stop, the write loop ends).
  Error closeAssociation();
  uint32_t MTU() const { return mtu_; }
  double SRTT() const { return srtt_.load(); }
  uint32_t CWND() const {
    std::lock_guard lk(lock_);
    return cc_->cwnd();
  }
  uint32_t RWND() const { return rwnd_.load(); }
  uint32_t MaxMessageSize() const { return maxMessageSize_; }
  associationState state() const { return static_cast<associationState>(state_.load()); }
  const std::string& name() const { return name_; }
  const std::shared_ptr<LeveledLogger>& log() const { return log_; }
  const associationStats& stats() const { return stats_; }
  const std::shared_ptr<qv::Clock>& clock() const { return clock_; }

  // ---- sans-I/O core ---------------------------------------------------------
  // One received packet. Returns an error only for a received ABORT, which
  // ends the read loop.
  Error handleInbound(const SharedBytes& raw);
  // What one read-loop iteration does with a packet when the caller drives
  // the association: handleInbound, and on its error the read loop's end.
  void feedInbound(std::span<const uint8_t> raw);
  // Packets to send now, and whether the association keeps running.
  std::pair<std::vector<Bytes>, bool> gatherOutbound();
  // The same, appended to `out` (a caller that loops keeps one vector).
  bool gatherOutboundInto(std::vector<Bytes>& out);
  // The same at the given time (when chunks go in flight, how long
  // partially reliable ones have been on their way).
  bool gatherOutboundInto(std::vector<Bytes>& out, TimePoint now);
  // Hands written datagrams back; their buffers are reused for later
  // packets. `pkts` is left empty.
  void recyclePackets(std::vector<Bytes>& pkts);
  // Ends a caller-driven association the way a failing read ends the read
  // loop (streams get err, the accept queue closes).
  void endReadLoop(const Error& err);
  // The handshake outcome once known (success is an empty Error).
  std::optional<Error> handshakeOutcome() const;
  // True once the read loop has ended (or endReadLoop ran).
  bool readLoopEnded() const { return readLoopEnded_.isSet(); }

  // ---- used by streams -------------------------------------------------------
  // Queues the chunks of one message (moved out of the list; the caller may
  // reuse the list's capacity).
  Error sendPayloadData(std::vector<payloadDataPtr>& chunks);
  size_t bufferedAmount() const;
  // The receive window this side would advertise now (bytes).
  uint32_t receiveWindow() const;
  // Blocks until the association holds fewer than `limit` bytes (pending
  // plus in flight) or has closed. Woken when a SACK releases bytes and
  // when the association closes; never polls.
  void waitForRoom(size_t limit);
  Error sendResetRequest(uint16_t streamIdentifier);
  uint32_t maxPayloadSize() const { return maxPayloadSize_; }
  // A stream's reader took data out of its queue (called without the
  // stream's lock). When the last SACK offered a nearly closed window and
  // reading has opened half the buffer again, a SACK goes out at once: the
  // peer, holding data it may not send, would otherwise wait for the
  // delayed-acknowledgement timer.
  void onStreamRead();

  // ---- timers ------------------------------------------------------------------
  // When the core's next timer is due (kNoDeadline: none is running).
  TimePoint nextTimerDue() const;

  // Introspection for tests and debug lines.
  uint32_t ssthresh() const;
  bool inFastRecovery() const;
  size_t inflightCount() const;
  size_t pendingCount() const;
  bool useForwardTSN() const;

 private:
  using Lock = std::unique_lock<std::mutex>;
  explicit Association(Config config);
  void setupTimers();

  // Driver.
  void readLoop();
  void writeLoop();
  // Wakes the write loop; the driver's, called with the lock released.
  void awakeWriteLoop();
  // Where the write loop would be woken to send what the core has now: the
  // calling thread gathers and writes in its place when nobody else is
  // writing and the connection takes the packets without waiting; else the
  // loop is woken (and writes first what this thread gathered). Called
  // with the lock released.
  void transmitOrWake();
  // The write loop's end after a failed write.
  void onWriteFailure(const Error& e);
  // What the driver does when it finds the association over (a failed
  // write, the write loop told to end): state Closed, the timers closed,
  // writers released. Call with the lock released.
  void markClosed();
  // Tells the write loop to end once it next looks.
  void endWriteLoop();
  void onReadLoopEnd(const Error& err);
  void closeAllTimers();
  // The core's part of closing (under the lock): state Closed, the timers
  // closed for good, writers released; the driver then closes the
  // connection and ends the write loop (closeTransport).
  void closeLocked();
  bool takeCloseWanted() { return std::exchange(closeWanted_, false); }
  // The driver's part, with the lock released: the connection's close
  // error, if any.
  Error closeTransport();

  // Timers (core, under the lock). The timer `id` may be due at `now`: a
  // timer that is not (stopped, or restarted later since) does nothing.
  void handleTimeout(int id, TimePoint now);
  // Every timer due at `now`.
  void handleTimeouts(TimePoint now);
  TimePoint nextTimerDueLocked() const;
  rtxTimer& retransmissionTimer(int id);
  // A retransmission timer passed its limit and stopped.
  void handleTimerFailure(int id);
  // The driver's side (under the lock): one clock entry, due no later than
  // the core's next timer; when it fires, onTimerEntry hands the expiries
  // to the core and arms the entry for the next.
  void armTimers();
  void onTimerEntry(uint64_t gen);
  void onT3RtxTimeout(unsigned nRtos);
  void gatherOutboundReconfigPackets(const std::vector<uint16_t>& sis, std::vector<Bytes>& out, TimePoint now);
  void logStats(bool full);

  // The core asks for the write loop (under the lock): it has something
  // new to gather. The driver takes the request once it drops the lock
  // and wakes the loop then.
  void wantWrite() { writeWanted_ = true; }
  bool takeWriteWanted() { return std::exchange(writeWanted_, false); }

  // The INIT of the initiator, and the wait for its INIT ACK.
  void startHandshake(TimePoint now);

  // State.
  void setState(associationState s);
  void handshakeDone(const Error& err);

  // Inbound.
  Result<std::shared_ptr<struct packet>> unmarshalPacket(const SharedBytes& raw);
  Error checkPacket(const struct packet& p);
  // A received packet, which arrived at `now` (under the lock): every
  // chunk in turn, then the acknowledgement decision. An error (a received
  // ABORT) ends the read loop.
  Error handlePacket(const struct packet& p, TimePoint now);
  // One chunk of it.
  Error handleChunk(const struct packet& p, const std::shared_ptr<chunk>& c, TimePoint now);
  Result<std::vector<packet>> handleInit(const struct packet& p, const chunkInit& i);
  Error handleInitAck(const struct packet& p, const chunkInitAck& i, TimePoint now);
  std::vector<packet> handleCookieEcho(const chunkCookieEcho& c);
  void handleCookieAck();
  std::vector<packet> handleHeartbeat(const chunkHeartbeat& c);
  std::vector<packet> handleData(const payloadDataPtr& d);
  std::vector<packet> handlePeerLastTSNAndAcknowledgement(bool sackImmediately);
  Error handleSack(const chunkSelectiveAck& s, TimePoint now);
  // Passes on what the retransmission queue made of a SACK: the T3-rtx
  // stop, the RTT samples and the ends of fast recovery.
  void processSelectiveAck(const RetransmissionQueue::SackOutcome& r, Tsn cumulativeTsnAck, TimePoint now);
  void onCumulativeTSNAckPointAdvanced(uint64_t totalBytesAcked, TimePoint now);
  void processFastRetransmission(Tsn cumTSNAckPoint, Tsn htna, bool cumTSNAckPointAdvanced);
  // One RTT sample from a chunk first sent at `sentAt`, acknowledged at `now`.
  void measureRtt(TimePoint sentAt, TimePoint now);
  void postprocessSack(associationState oldState, bool shouldAwakeWriteLoop, TimePoint now);
  void handleShutdown(const chunkShutdown& c);
  void handleShutdownAck();
  void handleShutdownComplete();
  Error handleAbort(const chunkAbort& c);
  std::vector<packet> handleForwardTSN(const chunkForwardTSN& c);
  Result<std::vector<packet>> handleReconfig(const chunkReconfig& c, TimePoint now);
  Result<std::vector<packet>> handleReconfigParam(const paramPtr& raw, TimePoint now);
  std::optional<packet> resetStreamsIfAny(const paramOutgoingResetRequest& req);
  uint32_t getMyReceiverWindowCredit() const;

  // Outbound.
  packet newPacket() const;
  void sendInit();
  void sendCookieEcho();
  Bytes marshalPacket(const packet& p, bool* ok);
  // A datagram buffer from the pool of written ones, or a new one.
  Bytes takeBuffer();
  // Marshals a packet holding only `c` and appends it to out; false (and
  // nothing appended) when the chunk cannot be marshalled.
  bool pushSingleChunk(const chunk& c, std::vector<Bytes>& out);
  bool gatherOutboundLocked(std::vector<Bytes>& out, TimePoint now);
  void gatherDataPacketsToRetransmit(std::vector<Bytes>& out, TimePoint now);
  void gatherOutboundDataAndReconfigPackets(std::vector<Bytes>& out, TimePoint now);
  void gatherOutboundFastRetransmissionPackets(std::vector<Bytes>& out, TimePoint now);
  void gatherOutboundSackPackets(std::vector<Bytes>& out);
  void gatherOutboundForwardTSNPackets(std::vector<Bytes>& out);
  bool gatherOutboundShutdownPackets(std::vector<Bytes>& out, TimePoint now);
  // Moves the DATA chunks that cwnd and rwnd let go now to the in-flight
  // queue and appends them to `chunks`; reset markers met on the way append
  // their stream to `sis`.
  void popPendingDataChunksToSend(TimePoint now, std::vector<payloadDataPtr>& chunks, std::vector<uint16_t>& sis);
  // Gives `c` its TSN and puts it in flight, charging its length to rwnd.
  void movePendingDataChunkToInflightQueue(const payloadDataPtr& c, TimePoint now);
  // Bundles DATA chunks into MTU-sized packets and marshals them into out;
  // a packet that fails to marshal is logged with failText and skipped.
  void bundleDataChunksIntoPackets(const std::vector<payloadDataPtr>& chunks, std::vector<Bytes>& out,
                                   const char* failText);
  std::vector<payloadDataPtr> getDataPacketsToRetransmit(TimePoint now);
  // Gives up on a chunk beyond its stream's limits (transmissions, or time
  // since its first transmission by `now`).
  void checkPartialReliabilityStatus(chunkPayloadData& c, TimePoint now);
  std::shared_ptr<chunkForwardTSN> createForwardTSN(const RetransmissionQueue::ForwardTsn& f);
  chunkSelectiveAck createSelectiveAckChunk();

  // Streams.
  StreamPtr createStream(uint16_t id, bool accept);
  StreamPtr getOrCreateStream(uint16_t id, bool accept, PayloadProtocolIdentifier ppi);
  // Hands a received chunk to its stream (under the lock).
  void deliverToStream(const StreamPtr& s, const payloadDataPtr& d);
  // handleInbound without waking the write loop: `wake` is set when a SACK
  // is due.
  Error handleInboundPacket(const SharedBytes& raw, bool& wake);
  // The read loop's handling of the packets of one read: the streams that
  // became readable and the write loop are woken once, after the last.
  Error handleInboundBatch(std::span<const uint8_t> buf, const std::vector<size_t>& sizes);
  void unregisterStream(const StreamPtr& s, const Error& err);

  void setRwnd(uint32_t v) { rwnd_.store(v); }
  // Runs the calls into streams and the application collected while the
  // lock was held; call with the lock released.
  void runDeferred();
  // Wakes writers waiting in waitForRoom; call with the lock released.
  void signalRoom();
  // After the last chunk of a packet, under the lock: turns the triggers
  // into the acknowledgement state and timer; true when a SACK is due now.
  bool decideAcknowledgement(TimePoint now);

  // ---- identity
  std::string name_;
  std::shared_ptr<LeveledLogger> log_;
  qv::ConnPtr netConn_;
  std::shared_ptr<qv::Clock> clock_;
  std::function<uint32_t()> random_;

  // The association lock, guarding everything below unless noted.
  mutable std::mutex lock_;

  uint32_t myVerificationTag_ = 0;
  uint32_t peerVerificationTag_ = 0;
  uint16_t sourcePort_ = 0;
  uint16_t destinationPort_ = 0;

  uint32_t initialTSN_ = 0;
  uint32_t myNextTSN_ = 0;

  std::atomic<uint32_t> state_{closed};

  uint16_t myMaxNumInboundStreams_ = 65535;
  uint16_t myMaxNumOutboundStreams_ = 65535;
  bool useForwardTSN_ = false;
  bool sendZeroChecksum_ = false;
  bool recvZeroChecksum_ = false;
  // The peer offered to accept packets without a checksum.
  bool peerAcceptsZeroChecksum_ = false;
  Millis rtoMax_{0};
  std::shared_ptr<param> myCookie_;

  const uint32_t mtu_ = initialMTU;
  const uint32_t maxPayloadSize_ = initialMTU - (commonHeaderSize + dataChunkHeaderSize);
  uint32_t maxReceiveBufferSize_;
  uint32_t maxMessageSize_;

  // How much of our data may be in flight.
  std::unique_ptr<CongestionControl> cc_;
  std::atomic<uint32_t> rwnd_{0};
  std::atomic<double> srtt_{0};

  // The peer's DATA received: what to acknowledge and when.
  DataTracker rx_;
  HeartbeatHandler heartbeat_;
  // Our DATA sent and not yet cumulatively acknowledged.
  RetransmissionQueue rtx_;
  pendingQueue pendingQueue_;
  // Scratch lists of one gathering of new DATA (empty between gatherings).
  std::vector<payloadDataPtr> gatherChunks_;
  std::vector<uint16_t> gatherResets_;
  controlQueue controlQueue_;

  std::shared_ptr<chunkInit> storedInit_;
  std::shared_ptr<chunkCookieEcho> storedCookieEcho_;

  std::unique_ptr<rtoManager> rtoMgr_;
  std::unique_ptr<rtxTimer> t1Init_, t1Cookie_, t2Shutdown_, t3RTX_, tReconfig_;
  std::unique_ptr<ackTimer> ackTimer_;

  // The driver's clock entry for the timers: at most one is pending; one
  // that fires early (the timer it was for stopped or moved) finds nothing
  // due and arms the next. `gen` tells the pending entry from superseded ones.
  struct ClockEntry {
    TimerHandle handle;
    bool armed = false;
    TimePoint at{};
    uint64_t gen = 0;
  } timerEntry_;

  // Raised by wantWrite and closeLocked, taken by the driver.
  bool writeWanted_ = false;
  bool closeWanted_ = false;
  bool willSendShutdownAck_ = false;
  bool willSendShutdownComplete_ = false;
  bool willSendShutdown_ = false;
  bool willSendAbort_ = false;
  std::shared_ptr<errorCause> willSendAbortCause_;

  // The last SACK offered less than a quarter of the receive buffer; read
  // without the lock by onStreamRead.
  std::atomic<bool> windowUpdateWanted_{false};

  // Our stream reset requests and the peer's.
  StreamResetHandler reset_;

  std::map<uint16_t, StreamPtr> streams_;
  qv::Channel<StreamPtr> acceptCh_{acceptChSize};

  // Wake-up signal of the write loop and its close event.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wakeRaised_ = false;
  bool closeWriteLoop_ = false;
  qv::Event readLoopEnded_;
  std::atomic<bool> readLoopEndRan_{false};
  std::thread readThread_, writeThread_;
  // Serialises joining the loops: Close may run on several threads at once,
  // and a thread may be joined only once.
  std::mutex joinMu_;

  // The handshake outcome, handed to the waiting Client/Server.
  mutable std::mutex outcomeMu_;
  std::condition_variable outcomeCv_;
  std::optional<Error> outcome_;

  // The right to gather and write packets: the write loop takes it for each
  // round; a thread that finds it free (a writer queueing DATA, the read
  // loop after a SACK) may transmit in the loop's place (transmitOrWake).
  // Ranks before the association lock.
  std::mutex txMu_;
  // Packets such a thread gathered but the connection would have made it
  // wait for, and whether the association ends after them: the write loop
  // writes them before gathering again. Guarded by txMu_.
  std::vector<Bytes> parked_;
  bool parkedEnd_ = false;

  // Written datagram buffers kept for reuse (a bounded number), so a busy
  // association does not allocate one per packet.
  std::mutex poolMu_;
  std::vector<Bytes> spare_;

  associationStats stats_;
  // Bytes released to streams, collected under the lock and handed to the
  // streams by runDeferred once it is dropped.
  std::vector<std::pair<StreamPtr, uint64_t>> deferred_;
  // Set with deferred_ so that a packet without such calls skips the lock.
  std::atomic<bool> hasDeferred_{false};
  // While the read loop handles a batch of packets (under the lock): the
  // streams that became readable, to be woken after the batch.
  bool inboundBatch_ = false;
  std::vector<StreamPtr> readableInBatch_;
  // Writers waiting for the association to send what it holds. The flag is
  // raised under the lock (a SACK released bytes, the association closed)
  // and turned into a wake-up once the lock is dropped: the waiters' mutex
  // ranks before the association lock.
  std::mutex roomMu_;
  std::condition_variable roomCv_;
  std::atomic<bool> roomFreed_{false};
  // Writers in waitForRoom: without any, a SACK costs no wake-up.
  std::atomic<int> roomWaiters_{0};
  // Scratch of handleSack, kept for its capacity.
  RetransmissionQueue::SackOutcome sackScratch_;
};

using AssociationPtr = std::shared_ptr<Association>;

}  // namespace qv::sctp
