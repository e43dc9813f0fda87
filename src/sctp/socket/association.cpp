// Association set-up, state machine, chunk dispatch, shutdown, ABORT, the
// timers' expiries and the stream registry: the core, run under the lock.
// Data transfer is in association_data.cpp, stream reset and FORWARD TSN in
// association_reconfig.cpp, the threads, wake-ups and Close around the core
// in association_driver.cpp.
#include "sctp/socket/association.hpp"

#include <algorithm>
#include <random>

#include "core/strfmt.hpp"
#include "sctp/packet/chunk/abort.hpp"
#include "sctp/packet/chunk/cookie_ack.hpp"
#include "sctp/packet/chunk/cookie_echo.hpp"
#include "sctp/packet/chunk/error.hpp"
#include "sctp/packet/chunk/forward_tsn.hpp"
#include "sctp/packet/chunk/heartbeat.hpp"
#include "sctp/packet/chunk/heartbeat_ack.hpp"
#include "sctp/packet/chunk/init.hpp"
#include "sctp/packet/chunk/init_ack.hpp"
#include "sctp/packet/chunk/reconfig.hpp"
#include "sctp/packet/chunk/selective_ack.hpp"
#include "sctp/packet/chunk/shutdown.hpp"
#include "sctp/packet/chunk/shutdown_ack.hpp"
#include "sctp/packet/chunk/shutdown_complete.hpp"
#include "sctp/packet/param/heartbeat_info.hpp"
#include "sctp/packet/param/state_cookie.hpp"
#include "sctp/packet/param/supported_extensions.hpp"
#include "sctp/packet/param/zero_checksum.hpp"

namespace qv::sctp {

namespace {

// A logger that drops everything (Config without a LoggerFactory).
class nullLogger final : public LeveledLogger {
 public:
  void tracef(const char*, ...) override {}
  void debugf(const char*, ...) override {}
  void warnf(const char*, ...) override {}
  void errorf(const char*, ...) override {}
  // Lets callers skip building their log arguments, as setState does.
  bool enabled(LogLevel) const override { return false; }
};

// The process-wide generator for initial TSNs and verification tags.
uint32_t globalRandom() {
  // The generator is seeded once, on first use. Associations share it and may be created on
  // different threads, so each draw holds the mutex.
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}());
  std::lock_guard lk(mu);
  return static_cast<uint32_t>(gen());
}

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string String(associationState s) {
  switch (s) {
    case closed:
      return "Closed";
    case cookieWait:
      return "CookieWait";
    case cookieEchoed:
      return "CookieEchoed";
    case established:
      return "Established";
    case shutdownAckSent:
      return "ShutdownAckSent";
    case shutdownPending:
      return "ShutdownPending";
    case shutdownReceived:
      return "ShutdownReceived";
    case shutdownSent:
      return "ShutdownSent";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return strprintf("Invalid association state %u", static_cast<uint32_t>(s));
}

// ---- creation ----------------------------------------------------------------

Association::Association(Config c)
    : netConn_(std::move(c.NetConn)),
      clock_(c.Clock ? std::move(c.Clock) : realClock()),
      random_(c.Random ? std::move(c.Random) : std::function<uint32_t()>(globalRandom)),
      maxReceiveBufferSize_(c.MaxReceiveBufferSize ? c.MaxReceiveBufferSize : initialRecvBufSize),
      maxMessageSize_(c.MaxMessageSize ? c.MaxMessageSize : defaultMaxMessageSize),
      rx_(maxReceiveBufferSize_),
      readLoopEnded_(clock_) {
  // Without a configured name the object's address tells associations apart in the log.
  name_ = c.Name.empty() ? strprintf("%p", static_cast<void*>(this)) : c.Name;
  log_ = c.LoggerFactory ? c.LoggerFactory->newLogger("sctp") : nullptr;
  // Covers both a missing factory and a factory that returns null, so the rest of the class uses
  // log_ without a check.
  if (!log_) log_ = std::make_shared<nullLogger>();
  recvZeroChecksum_ = c.EnableZeroChecksum;
  rtoMgr_ = std::make_unique<rtoManager>(c.RTOMax);

  // The send counter, the retransmission queue and the reset handler must all start from this one
  // value. It is also what INIT and INIT ACK announce, and handleTimeout compares against it to
  // tell whether any DATA was acknowledged.
  initialTSN_ = random_();
  myNextTSN_ = initialTSN_;
  rtx_ = RetransmissionQueue(Tsn(initialTSN_));
  reset_ = StreamResetHandler(initialTSN_);
  // The initiate tag must not be 0 (RFC 9260 3.3.2); redraw in that case.
  do myVerificationTag_ = random_();
  while (myVerificationTag_ == 0);
  cc_ = newStandardCongestionControl(mtu_);
  log_->tracef("[%s] updated cwnd=%u ssthresh=%u inflight=%zu (INI)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(),
               rtx_.outstandingBytes());
}

// Only the two handshake timers are limited, by maxInitRetrans; the other retransmission timers
// get noMaxRetrans. rtoMax_ is passed to each timer on construction, so it must be set before this
// runs.
void Association::setupTimers() {
  auto mk = [&](unsigned maxRetrans) { return std::make_unique<rtxTimer>(maxRetrans, rtoMax_); };
  t1Init_ = mk(maxInitRetrans);
  t1Cookie_ = mk(maxInitRetrans);
  t2Shutdown_ = mk(noMaxRetrans);
  t3RTX_ = mk(noMaxRetrans);
  tReconfig_ = mk(noMaxRetrans);
  ackTimer_ = std::make_unique<ackTimer>();
}

std::shared_ptr<Association> Association::createAssociation(Config config) {
  // Read before config is moved from. The timers are made after construction, once rtoMax_ is in
  // place, and the object is owned by a shared_ptr from the start because createStream calls
  // weak_from_this.
  Millis rtoMax = config.RTOMax;
  std::shared_ptr<Association> a(new Association(std::move(config)));
  a->rtoMax_ = rtoMax;
  a->setupTimers();
  return a;
}

Association::~Association() {
  closeAllTimers();
  for (auto* t : {&readThread_, &writeThread_}) {
    if (!t->joinable()) continue;
    // The last reference may be dropped on one of the association's own threads. A thread can't
    // join itself, and destroying a std::thread that is still joinable ends the process, so that
    // one is detached.
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
}

void Association::startHandshake(TimePoint now) {
  auto init = std::make_shared<chunkInit>();
  // Only announces the number; myNextTSN_ is not advanced, so the first DATA chunk can carry it.
  init->initialTSN = myNextTSN_;
  init->numOutboundStreams = myMaxNumOutboundStreams_;
  init->numInboundStreams = myMaxNumInboundStreams_;
  init->initiateTag = myVerificationTag_;
  init->advertisedReceiverWindowCredit = maxReceiveBufferSize_;
  auto ext = std::make_shared<paramSupportedExtensions>();
  ext->ChunkTypes = {ctReconfig, ctForwardTSN};
  init->params.push_back(ext);
  if (recvZeroChecksum_) {
    auto z = std::make_shared<paramZeroChecksumAcceptable>();
    z->edmid = dtlsErrorDetectionMethod;
    init->params.push_back(z);
  }
  // Kept so that a T1-init expiry can send the same INIT again. handleInitAck or a matching COOKIE
  // ECHO releases it.
  storedInit_ = init;
  sendInit();
  setState(cookieWait);
  t1Init_->start(rtoMgr_->getRTO(), now);
}

// Publishes the result for handshakeOutcome. An empty Error means success, while no value at all
// means the handshake is still running. It uses its own mutex, so a waiter does not need the core
// lock.
void Association::handshakeDone(const Error& err) {
  {
    std::lock_guard lk(outcomeMu_);
    if (outcome_) return;  // the first outcome counts
    outcome_ = err;
  }
  outcomeCv_.notify_all();
}

std::optional<Error> Association::handshakeOutcome() const {
  std::lock_guard lk(outcomeMu_);
  return outcome_;
}

void Association::setState(associationState s) {
  // The exchange yields the old state in the same step, so a repeated setting of the same state is
  // not logged as a change.
  auto old = static_cast<associationState>(state_.exchange(s));
  if (old != s && log_->enabled(LogLevel::Debug))
    log_->debugf("[%s] state change: '%s' => '%s'", name_.c_str(), String(old).c_str(), String(s).c_str());
}

void Association::closeAllTimers() {
  // The pointers are null until setupTimers has run, hence the checks; the destructor also comes
  // through here, possibly after an earlier close.
  for (auto* t : {&t1Init_, &t1Cookie_, &t2Shutdown_, &t3RTX_, &tReconfig_})
    if (*t) (*t)->close();
  if (ackTimer_) ackTimer_->close();
  if (timerEntry_.armed) timerEntry_.handle.cancel();
  timerEntry_.armed = false;
  ++timerEntry_.gen;
}

// Ends the association as far as the core is concerned. It joins no thread and does not touch the
// connection, since it runs under the lock, often in the middle of handling a packet; closeWanted_
// passes the request on.
void Association::closeLocked() {
  log_->debugf("[%s] closing association..", name_.c_str());
  setState(closed);
  roomFreed_.store(true, std::memory_order_release);
  closeAllTimers();
  closeWanted_ = true;
}

// ---- inbound -------------------------------------------------------------------

Error Association::checkPacket(const packet& p) {
  if (p.sourcePort == 0) return ErrSCTPPacketSourcePortZero;
  if (p.destinationPort == 0) return ErrSCTPPacketDestinationPortZero;
  for (const auto& c : p.chunks) {
    // An INIT must travel alone and with tag 0, because its sender does not know the receiver's
    // tag yet.
    if (c->typ == ctInit) {
      if (p.chunks.size() != 1) return ErrInitChunkBundled;
      if (p.verificationTag != 0) return ErrInitChunkVerifyTagNotZero;
    }
  }
  return {};
}

// Turns the tracker's decision into timer actions and returns true when a SACK should go out now.
bool Association::decideAcknowledgement(TimePoint now) {
  switch (rx_.decide()) {
    case DataTracker::AckDecision::sendNow:
      // The SACK sent now covers what the delay was waiting for; a timer left running would ask
      // for another one.
      ackTimer_->stop();
      return true;
    case DataTracker::AckDecision::startDelayTimer:
      ackTimer_->start(now);
      return false;
    case DataTracker::AckDecision::none:
      break;
  }
  return false;
}

Error Association::handlePacket(const packet& p, TimePoint now) {
  // Clears the triggers left by the previous packet, so it must come before the first chunk, just
  // as decide must come after the last.
  rx_.beginPacket();
  // handleChunk logs most failures and returns no error, so one bad chunk does not stop those
  // behind it. Only an ABORT ends the loop early, and then no acknowledgement is decided because
  // the association is already closed.
  for (const auto& c : p.chunks)
    if (auto err = handleChunk(p, c, now)) return err;
  // The acknowledgement decision is taken once for the whole packet.
  if (decideAcknowledgement(now)) wantWrite();
  return {};
}

Error Association::handleChunk(const packet& p, const chunkPtr& c, TimePoint now) {
  if (auto [_, err] = c->check(); err) {
    log_->errorf("[%s] failed validating chunk: %s ", name_.c_str(), err.message().c_str());
    return {};
  }
  // Handlers that reply return whole packets, which are queued together below. Those that only set
  // a flag, such as the shutdown ones, call wantWrite themselves and leave answers empty.
  std::vector<packet> answers;
  Error err;
  switch (c->typ) {
    case ctInit: {
      auto r = handleInit(p, static_cast<const chunkInit&>(*c));
      if (r)
        answers = std::move(*r);
      else
        err = r.error();
      break;
    }
    case ctInitAck:
      err = handleInitAck(p, static_cast<const chunkInitAck&>(*c), now);
      break;
    case ctCookieEcho:
      answers = handleCookieEcho(static_cast<const chunkCookieEcho&>(*c));
      break;
    case ctCookieAck:
      handleCookieAck();
      break;
    case ctHeartbeat:
      answers = handleHeartbeat(static_cast<const chunkHeartbeat&>(*c));
      break;
    case ctPayloadData:
      // Passed as a shared pointer, unlike the other chunks, because the receive queues hold on to
      // DATA after this packet is gone.
      answers = handleData(std::static_pointer_cast<chunkPayloadData>(c));
      break;
    case ctSack:
      err = handleSack(static_cast<const chunkSelectiveAck&>(*c), now);
      break;
    case ctShutdown:
      handleShutdown(static_cast<const chunkShutdown&>(*c));
      break;
    case ctShutdownAck:
      handleShutdownAck();
      break;
    case ctShutdownComplete:
      handleShutdownComplete();
      break;
    case ctAbort:
      return handleAbort(static_cast<const chunkAbort&>(*c));
    case ctError: {
      const auto& e = static_cast<const chunkError&>(*c);
      log_->debugf("[%s] Error chunk, with following errors: %s", name_.c_str(), e.causesInParens().c_str());
      break;
    }
    case ctForwardTSN:
      answers = handleForwardTSN(static_cast<const chunkForwardTSN&>(*c));
      break;
    case ctReconfig: {
      auto r = handleReconfig(static_cast<const chunkReconfig&>(*c), now);
      if (r)
        answers = std::move(*r);
      else
        err = r.error();
      break;
    }
    default:
      err = ErrChunkTypeUnhandled;
      break;
  }
  if (err) {
    log_->errorf("Failed to handle chunk: %s", err.message().c_str());
    return {};
  }
  if (!answers.empty()) {
    // Replies go through the control queue, which gatherOutboundLocked empties before it builds
    // any DATA or SACK packet.
    controlQueue_.pushAll(std::move(answers));
    wantWrite();
  }
  return {};
}

packet Association::newPacket() const {
  packet p;
  p.sourcePort = sourcePort_;
  p.destinationPort = destinationPort_;
  p.verificationTag = peerVerificationTag_;
  return p;
}

void Association::sendInit() {
  log_->debugf("[%s] sending INIT", name_.c_str());
  if (!storedInit_) {
    log_->errorf("[%s] failed to send init: %s", name_.c_str(), Error(ErrInitNotStoredToSend).message().c_str());
    return;
  }
  // Set before newPacket, which copies the ports and the peer's tag from the members.
  sourcePort_ = defaultSCTPSrcDstPort;
  destinationPort_ = defaultSCTPSrcDstPort;
  packet p = newPacket();
  // An INIT always goes out with tag 0, whatever a bad INIT ACK or a
  // crossing INIT has made us learn meanwhile: a peer drops any other.
  p.verificationTag = 0;
  p.chunks.push_back(storedInit_);
  controlQueue_.push(std::move(p));
  wantWrite();
}

void Association::sendCookieEcho() {
  if (!storedCookieEcho_) {
    log_->errorf("[%s] failed to send cookie-echo: %s", name_.c_str(),
                 Error(ErrCookieEchoNotStoredToSend).message().c_str());
    return;
  }
  log_->debugf("[%s] sending COOKIE-ECHO", name_.c_str());
  packet p = newPacket();
  p.chunks.push_back(storedCookieEcho_);
  controlQueue_.push(std::move(p));
  wantWrite();
}

// Answers an INIT with an INIT ACK and takes over the peer's parameters. The state stays as it is:
// the association becomes established only when the cookie comes back in handleCookieEcho. The
// states before established are all accepted, so two INITs that cross each other both get an
// answer.
Result<std::vector<packet>> Association::handleInit(const packet& p, const chunkInit& i) {
  auto st = state();
  log_->debugf("[%s] chunkInit received in state '%s'", name_.c_str(), String(st).c_str());
  if (st != closed && st != cookieWait && st != cookieEchoed)
    return fail(Error::withDetail(ErrHandleInitState, String(st)));

  // Both sides settle on the smaller count: with a limit of 1000 here and 10 from the peer, 10
  // remains. A repeated INIT can lower the limits further but not raise them.
  myMaxNumInboundStreams_ = std::min(i.numInboundStreams, myMaxNumInboundStreams_);
  myMaxNumOutboundStreams_ = std::min(i.numOutboundStreams, myMaxNumOutboundStreams_);
  peerVerificationTag_ = i.initiateTag;
  // The packet's ports are swapped, so that replies go back to the port the INIT came from.
  sourcePort_ = p.destinationPort;
  destinationPort_ = p.sourcePort;
  // The tracker stores the number before it: an initial TSN of 1000 gives a cumulative TSN of 999,
  // which makes 1000 the next one expected.
  rx_.setPeerInitialTsn(Tsn(i.initialTSN));
  setRwnd(i.advertisedReceiverWindowCredit);
  cc_->onPeerInitialWindow(i.advertisedReceiverWindowCredit);
  log_->tracef("[%s] updated cwnd=%u ssthresh=%u inflight=%zu (INI)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(),
               rtx_.outstandingBytes());

  for (const auto& prm : i.params) {
    if (auto ext = std::dynamic_pointer_cast<paramSupportedExtensions>(prm)) {
      for (auto t : ext->ChunkTypes) {
        if (t == ctForwardTSN) {
          log_->debugf("[%s] use ForwardTSN (on init)", name_.c_str());
          useForwardTSN_ = true;
        }
      }
    } else if (auto z = std::dynamic_pointer_cast<paramZeroChecksumAcceptable>(prm)) {
      // Checksums may be left out only if the peer names the same error detection method. The
      // offer is remembered separately, because handleTimeout may later turn sendZeroChecksum_ off
      // and on again.
      sendZeroChecksum_ = z->edmid == dtlsErrorDetectionMethod;
      peerAcceptsZeroChecksum_ = sendZeroChecksum_;
    }
  }
  if (!useForwardTSN_) log_->warnf("[%s] not using ForwardTSN (on init)", name_.c_str());

  auto ack = std::make_shared<chunkInitAck>();
  ack->initialTSN = myNextTSN_;
  ack->numOutboundStreams = myMaxNumOutboundStreams_;
  ack->numInboundStreams = myMaxNumInboundStreams_;
  ack->initiateTag = myVerificationTag_;
  ack->advertisedReceiverWindowCredit = maxReceiveBufferSize_;
  // Made once and then reused, so a retransmitted INIT gets the same cookie and a COOKIE ECHO
  // answering an earlier INIT ACK still matches.
  if (!myCookie_) {
    auto ck = newRandomStateCookie();
    if (!ck) return fail(ck.error());
    myCookie_ = *ck;
  }
  ack->params.push_back(myCookie_);
  if (recvZeroChecksum_) {
    auto z = std::make_shared<paramZeroChecksumAcceptable>();
    z->edmid = dtlsErrorDetectionMethod;
    ack->params.push_back(z);
  }
  auto ext = std::make_shared<paramSupportedExtensions>();
  ext->ChunkTypes = {ctReconfig, ctForwardTSN};
  ack->params.push_back(ext);
  log_->debugf("[%s] sendZeroChecksum=%s (on init)", name_.c_str(), tf(sendZeroChecksum_));
  log_->debugf("[%s] sending INIT ACK", name_.c_str());

  packet out = newPacket();
  out.chunks.push_back(ack);
  std::vector<packet> v;
  v.push_back(std::move(out));
  return v;
}

// Second step on the side that sent the INIT: learns the peer's parameters, stops T1-init and
// sends the cookie back under T1-cookie.
Error Association::handleInitAck(const packet& p, const chunkInitAck& i, TimePoint now) {
  auto st = state();
  log_->debugf("[%s] chunkInitAck received in state '%s'", name_.c_str(), String(st).c_str());
  // A duplicate INIT ACK arriving after the move to cookieEchoed is ignored here, so it can't
  // reset the TSN or the window.
  if (st != cookieWait) return {};
  // Ports first: a stray INIT ACK must not change anything.
  if (sourcePort_ != p.destinationPort || destinationPort_ != p.sourcePort) {
    log_->warnf("[%s] handleInitAck: port mismatch", name_.c_str());
    return {};
  }

  myMaxNumInboundStreams_ = std::min(i.numInboundStreams, myMaxNumInboundStreams_);
  myMaxNumOutboundStreams_ = std::min(i.numOutboundStreams, myMaxNumOutboundStreams_);
  peerVerificationTag_ = i.initiateTag;
  rx_.setPeerInitialTsn(Tsn(i.initialTSN));
  setRwnd(i.advertisedReceiverWindowCredit);
  log_->debugf("[%s] initial rwnd=%u", name_.c_str(), rwnd_.load());
  cc_->onPeerInitialWindow(rwnd_.load());
  log_->tracef("[%s] updated cwnd=%u ssthresh=%u inflight=%zu (INI)", name_.c_str(), cc_->cwnd(), cc_->ssthresh(),
               rtx_.outstandingBytes());
  t1Init_->stop();
  storedInit_.reset();

  std::shared_ptr<paramStateCookie> cookie;
  for (const auto& prm : i.params) {
    if (auto c = std::dynamic_pointer_cast<paramStateCookie>(prm)) {
      cookie = c;
    } else if (auto ext = std::dynamic_pointer_cast<paramSupportedExtensions>(prm)) {
      for (auto t : ext->ChunkTypes) {
        if (t == ctForwardTSN) {
          log_->debugf("[%s] use ForwardTSN (on initAck)", name_.c_str());
          useForwardTSN_ = true;
        }
      }
    } else if (auto z = std::dynamic_pointer_cast<paramZeroChecksumAcceptable>(prm)) {
      sendZeroChecksum_ = z->edmid == dtlsErrorDetectionMethod;
      peerAcceptsZeroChecksum_ = sendZeroChecksum_;
    }
  }
  log_->debugf("[%s] sendZeroChecksum=%s (on initAck)", name_.c_str(), tf(sendZeroChecksum_));
  if (!useForwardTSN_) log_->warnf("[%s] not using ForwardTSN (on initAck)", name_.c_str());
  if (!cookie) return ErrInitAckNoCookie;

  // The cookie is returned unchanged, since the peer compares it with the one it issued. The chunk
  // is stored for resending when T1-cookie expires.
  auto echo = std::make_shared<chunkCookieEcho>();
  echo->cookie = cookie->cookie;
  storedCookieEcho_ = echo;
  sendCookieEcho();
  t1Cookie_->start(rtoMgr_->getRTO(), now);
  setState(cookieEchoed);
  return {};
}

// Completes the handshake on the side that issued the cookie and answers with a COOKIE ACK. An
// unknown cookie, or a state in which shutdown has begun, gets no answer.
std::vector<packet> Association::handleCookieEcho(const chunkCookieEcho& c) {
  auto st = state();
  log_->debugf("[%s] COOKIE-ECHO received in state '%s'", name_.c_str(), String(st).c_str());
  std::vector<packet> out;
  // handleInit creates the cookie, so without one no INIT has been answered and there is nothing
  // to compare.
  if (!myCookie_) {
    log_->debugf("[%s] COOKIE-ECHO received before initialization", name_.c_str());
    return out;
  }
  auto mine = std::static_pointer_cast<paramStateCookie>(myCookie_);
  bool match = mine->cookie == c.cookie;
  switch (st) {
    case closed:
    case cookieWait:
    case cookieEchoed:
      if (!match) return out;
      // When both sides have sent an INIT, this side may have its own INIT or COOKIE ECHO
      // outstanding. The matching cookie settles the handshake, so both timers stop and both
      // stored chunks go; otherwise they would be sent again after the association is established.
      t1Init_->stop();
      storedInit_.reset();
      t1Cookie_->stop();
      storedCookieEcho_.reset();
      setState(established);
      handshakeDone(Error());
      break;
    // The peer repeats its COOKIE ECHO when the COOKIE ACK was lost. It gets another one, while
    // state and outcome stay untouched.
    case established:
      if (!match) return out;
      break;
    default:
      return out;
  }
  packet p = newPacket();
  p.chunks.push_back(std::make_shared<chunkCookieAck>());
  out.push_back(std::move(p));
  return out;
}

void Association::handleCookieAck() {
  auto st = state();
  log_->debugf("[%s] COOKIE-ACK received in state '%s'", name_.c_str(), String(st).c_str());
  // Ignores a repeated COOKIE ACK, and one that comes after a crossing COOKIE ECHO has already
  // established the association.
  if (st != cookieEchoed) return;
  t1Cookie_->stop();
  storedCookieEcho_.reset();
  setState(established);
  handshakeDone(Error());
}

std::vector<packet> Association::handleHeartbeat(const chunkHeartbeat& c) {
  log_->tracef("[%s] chunkHeartbeat", name_.c_str());
  std::vector<packet> out;
  // A HEARTBEAT without its info parameter yields no acknowledgement and is dropped with a
  // warning.
  auto ack = heartbeat_.handleHeartbeat(c);
  if (!ack) {
    log_->warnf("[%s] failed to handle Heartbeat, no ParamHeartbeatInfo", name_.c_str());
    return out;
  }
  packet p = newPacket();
  p.chunks.push_back(ack);
  out.push_back(std::move(p));
  return out;
}

// ---- shutdown and abort --------------------------------------------------------

void Association::handleShutdown(const chunkShutdown&) {
  switch (state()) {
    case established:
      // With DATA still unacknowledged the SHUTDOWN ACK has to wait, and the state only records
      // the peer's wish. With nothing in flight the flag is set at once, and the next gather
      // builds the chunk.
      if (!rtx_.empty()) {
        setState(shutdownReceived);
      } else {
        willSendShutdownAck_ = true;
        setState(shutdownAckSent);
        wantWrite();
      }
      break;
    // Both sides have sent a SHUTDOWN. Each answers the other's with a SHUTDOWN ACK without
    // waiting further.
    case shutdownSent:
      willSendShutdownAck_ = true;
      setState(shutdownAckSent);
      wantWrite();
      break;
    default:
      break;
  }
}

void Association::handleShutdownAck() {
  auto st = state();
  // The state is left alone so that gatherOutboundLocked still reaches the shutdown packets. T2
  // stops because its SHUTDOWN or SHUTDOWN ACK has been answered.
  if (st == shutdownSent || st == shutdownAckSent) {
    t2Shutdown_->stop();
    willSendShutdownComplete_ = true;
    wantWrite();
  }
}

void Association::handleShutdownComplete() {
  // Counts only while a SHUTDOWN ACK is outstanding; in any other state the chunk is ignored.
  if (state() == shutdownAckSent) {
    t2Shutdown_->stop();
    closeLocked();
  }
}

Error Association::handleAbort(const chunkAbort& c) {
  // Closes in any state. The returned error carries the peer's causes and makes handlePacket stop
  // at this chunk.
  closeLocked();
  return Error::withText(ErrChunk,
                         strprintf("[%s] %s: %s", name_.c_str(), ErrChunk.text, c.causesInParens().c_str()));
}

// Sends at most one shutdown chunk per call and returns false once SHUTDOWN COMPLETE has been
// built, the last packet of the association. Each flag is cleared as it is used; a T2 expiry sets
// it again for a resend.
bool Association::gatherOutboundShutdownPackets(std::vector<Bytes>& out, TimePoint now) {
  bool ok = true;
  if (willSendShutdown_) {
    willSendShutdown_ = false;
    chunkShutdown s;
    s.cumulativeTSNAck = rtx_.cumulativeAckPoint().value();
    // T2 runs only if the packet was really built. SHUTDOWN COMPLETE below starts no timer, as
    // nothing answers it.
    if (pushSingleChunk(s, out)) t2Shutdown_->start(rtoMgr_->getRTO(), now);
  } else if (willSendShutdownAck_) {
    willSendShutdownAck_ = false;
    if (pushSingleChunk(chunkShutdownAck(), out)) t2Shutdown_->start(rtoMgr_->getRTO(), now);
  } else if (willSendShutdownComplete_) {
    willSendShutdownComplete_ = false;
    if (pushSingleChunk(chunkShutdownComplete(), out)) ok = false;
  }
  return ok;
}

// ---- outbound ------------------------------------------------------------------

Bytes Association::marshalPacket(const packet& p, bool* ok) {
  // The checksum is left out only when zero checksums are in use and no chunk in the packet
  // requires one.
  bool doChecksum = !sendZeroChecksum_ || chunkMandatoryChecksum(p.chunks);
  Bytes b = takeBuffer();
  *ok = !p.marshalInto(b, doChecksum);
  return b;
}

// Writes a packet with one chunk straight into a buffer, without a packet object. When the chunk
// can't be serialized it returns false and leaves out as it was, which lets the caller skip
// starting a timer.
bool Association::pushSingleChunk(const chunk& c, std::vector<Bytes>& out) {
  Bytes b = takeBuffer();
  beginPacket(b, sourcePort_, destinationPort_, peerVerificationTag_);
  if (appendChunk(b, c)) return false;
  finishPacket(b, !sendZeroChecksum_ || c.typ == ctInit || c.typ == ctCookieEcho);
  out.push_back(std::move(b));
  return true;
}

std::pair<std::vector<Bytes>, bool> Association::gatherOutbound() {
  std::vector<Bytes> out;
  bool ok = gatherOutboundInto(out);
  return {std::move(out), ok};
}

// Appends all that may be sent in the present state. A false result means that the packets in out
// are the last ones, after an ABORT or a SHUTDOWN COMPLETE.
bool Association::gatherOutboundLocked(std::vector<Bytes>& out, TimePoint now) {
  // out may already hold packets, so only the growth is added to the statistics.
  const size_t before = out.size();
  bool ok = true;
  // An ABORT overrides everything else: queued control packets and data are not gathered any more.
  if (willSendAbort_) {
    willSendAbort_ = false;
    chunkAbort abort;
    if (willSendAbortCause_) abort.errorCauses.push_back(willSendAbortCause_);
    pushSingleChunk(abort, out);
    stats_.nPacketsSent.fetch_add(out.size() - before, std::memory_order_relaxed);
    return false;
  }
  // Emptied in every state, since the handshake packets are sent from states for which the switch
  // below has no case. A packet that can't be serialized is skipped and the rest still go out.
  if (controlQueue_.size() != 0) {
    for (auto& p : controlQueue_.popAll()) {
      bool good;
      auto b = marshalPacket(p, &good);
      if (!good) {
        log_->warnf("[%s] failed to serialize a control packet", name_.c_str());
        continue;
      }
      out.push_back(std::move(b));
    }
  }
  switch (state()) {
    case established:
      // Lost DATA is gathered before new DATA, so it gets the first use of whatever the windows
      // allow.
      gatherDataPacketsToRetransmit(out, now);
      gatherOutboundDataAndReconfigPackets(out, now);
      gatherOutboundFastRetransmissionPackets(out, now);
      gatherOutboundSackPackets(out);
      gatherOutboundForwardTSNPackets(out);
      break;
    case shutdownAckSent:
      ok = gatherOutboundShutdownPackets(out, now);
      break;
    case shutdownPending:
    case shutdownReceived:
    case shutdownSent:
      // Unlike in established, no new DATA and no stream reset is gathered here; what is in flight
      // is still repeated and received data still acknowledged.
      gatherDataPacketsToRetransmit(out, now);
      gatherOutboundFastRetransmissionPackets(out, now);
      gatherOutboundSackPackets(out);
      ok = gatherOutboundShutdownPackets(out, now);
      break;
    default:
      break;
  }
  stats_.nPacketsSent.fetch_add(out.size() - before, std::memory_order_relaxed);
  return ok;
}

// ---- timers --------------------------------------------------------------------

rtxTimer& Association::retransmissionTimer(int id) {
  // Any id not listed selects the reconfiguration timer, so the caller has to deal with timerAck
  // first.
  switch (id) {
    case timerT1Init:
      return *t1Init_;
    case timerT1Cookie:
      return *t1Cookie_;
    case timerT2Shutdown:
      return *t2Shutdown_;
    case timerT3RTX:
      return *t3RTX_;
    default:
      return *tReconfig_;
  }
}

TimePoint Association::nextTimerDue() const {
  std::lock_guard lk(lock_);
  return nextTimerDueLocked();
}

TimePoint Association::nextTimerDueLocked() const {
  // Dereferences the timers without a check, so it may only run after setupTimers.
  TimePoint at = ackTimer_->due();
  for (const auto* t : {&t1Init_, &t1Cookie_, &t2Shutdown_, &t3RTX_, &tReconfig_}) at = std::min(at, (*t)->due());
  return at;
}

void Association::handleTimeouts(TimePoint now) {
  for (int id = 0; id < kNumTimers; ++id) handleTimeout(id, now);
}

void Association::handleTimeout(int id, TimePoint now) {
  if (id == timerAck) {
    // The acknowledgement timer is handled apart because it has no retry count and no failure. Its
    // expiry only marks the SACK as due; gatherOutboundSackPackets is left to send it.
    if (!ackTimer_->expire(now)) return;
    log_->tracef("[%s] ack timed out (ackState: %d)", name_.c_str(), rx_.ackState());
    stats_.nAckTimeouts.fetch_add(1, std::memory_order_relaxed);
    rx_.requestImmediate();
    wantWrite();
    return;
  }
  rtxTimer& t = retransmissionTimer(id);
  // expire decides by the given time, so handleTimeouts can offer each timer in turn and those not
  // yet due return here. A timer that has used up its retries is reported and sends nothing.
  switch (t.expire(now)) {
    case rtxTimer::Expiry::notYet:
      return;
    case rtxTimer::Expiry::failure:
      handleTimerFailure(id);
      return;
    case rtxTimer::Expiry::timeout:
      break;
  }
  // The test below holds until the first DATA is acknowledged: with an initial TSN of 1000 the
  // acknowledged point is 999 and its next is 1000. The flips then come at expiries 3, 6, 9 and so
  // on of the same timer.
  const unsigned nRtos = t.nRtos();

  // Before any DATA is acknowledged, every third expiry flips the use of
  // zero checksums (a path that drops them would otherwise never recover).
  // Only ever towards a peer that offered to accept them.
  if (rtx_.cumulativeAckPoint().next() == Tsn(initialTSN_) && nRtos % 3 == 0 && peerAcceptsZeroChecksum_)
    sendZeroChecksum_ = !sendZeroChecksum_;

  switch (id) {
    case timerT1Init:
      if (!storedInit_)
        log_->debugf("[%s] failed to retransmit init (nRtos=%u): %s", name_.c_str(), nRtos,
                     Error(ErrInitNotStoredToSend).message().c_str());
      else
        sendInit();
      break;
    case timerT1Cookie:
      if (!storedCookieEcho_)
        log_->debugf("[%s] failed to retransmit cookie-echo (nRtos=%u): %s", name_.c_str(), nRtos,
                     Error(ErrCookieEchoNotStoredToSend).message().c_str());
      else
        sendCookieEcho();
      break;
    case timerT2Shutdown:
      // One timer guards both chunks, and the state tells which of them is unanswered. In other
      // states nothing is repeated.
      if (state() == shutdownSent)
        willSendShutdown_ = true;
      else if (state() == shutdownAckSent)
        willSendShutdownAck_ = true;
      break;
    case timerT3RTX:
      onT3RtxTimeout(nRtos);
      break;
    case timerReconfig:
      reset_.onTimeout();
      break;
  }
  // The cases above only queue a packet or set a flag, so the writer has to be woken to gather it.
  wantWrite();
}

// A failed T1 timer ends the handshake with an error, which wakes whoever waits for the outcome.
// The state is not changed here. The other timers only leave a log entry.
void Association::handleTimerFailure(int id) {
  switch (id) {
    case timerT1Init:
      log_->errorf("[%s] retransmission failure: T1-init", name_.c_str());
      handshakeDone(ErrHandshakeInitAck);
      break;
    case timerT1Cookie:
      log_->errorf("[%s] retransmission failure: T1-cookie", name_.c_str());
      handshakeDone(ErrHandshakeCookieEcho);
      break;
    case timerT2Shutdown:
      log_->errorf("[%s] retransmission failure: T2-shutdown", name_.c_str());
      break;
    case timerT3RTX:
      log_->errorf("[%s] retransmission failure: T3-rtx (DATA)", name_.c_str());
      break;
    default:
      break;
  }
}

// ---- streams -------------------------------------------------------------------

StreamPtr Association::createStream(uint16_t id, bool accept) {
  // The stream gets a weak reference, so it does not keep the association alive while the
  // association holds the stream in streams_.
  auto s = std::make_shared<Stream>(weak_from_this(), id, log_, strprintf("%u:%s", id, name_.c_str()), clock_,
                                    maxPayloadSize_);
  if (accept) {
    // The stream is offered to the accept queue before it is registered. When the queue is full,
    // nothing is left in streams_, and a later chunk for the same id can try again.
    if (!acceptCh_.trySend(s)) {
      log_->debugf("[%s] dropped a new stream (acceptCh size: %zu)", name_.c_str(), acceptCh_.size());
      return nullptr;
    }
    streams_[id] = s;
    log_->debugf("[%s] accepted a new stream (streamIdentifier: %u)", name_.c_str(), id);
  } else {
    streams_[id] = s;
  }
  return s;
}

StreamPtr Association::getOrCreateStream(uint16_t id, bool accept, PayloadProtocolIdentifier ppi) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    // The payload type is applied to a stream that already exists as well, so the latest caller's
    // value holds.
    it->second->SetDefaultPayloadType(ppi);
    return it->second;
  }
  auto s = createStream(id, accept);
  // Null comes back only with accept set, when the accept queue was full. Callers on the receive
  // path have to allow for it.
  if (s) s->SetDefaultPayloadType(ppi);
  return s;
}

void Association::unregisterStream(const StreamPtr& s, const Error& err) {
  // The argument must not be the map's own entry, because erase destroys that pointer before the
  // stream is told of the error.
  streams_.erase(s->StreamIdentifier());
  s->endWithError(err);
}

Result<StreamPtr> Association::OpenStream(uint16_t streamIdentifier, PayloadProtocolIdentifier defaultPayloadType) {
  std::lock_guard lk(lock_);
  // With accept false the stream skips the accept queue, so the result is never null. An id
  // already in use returns the existing stream.
  return getOrCreateStream(streamIdentifier, false, defaultPayloadType);
}

Result<StreamPtr> Association::AcceptStream() {
  // Waits without holding lock_, as the core needs that lock to handle the packets that bring new
  // streams. An empty result means the queue was closed.
  auto s = acceptCh_.recv();
  if (!s) return fail(ErrStreamClosed);
  return *s;
}

StreamPtr Association::tryAcceptStream() {
  // Does not wait; null means that no stream could be taken just now.
  auto s = acceptCh_.tryRecv();
  return s ? *s : nullptr;
}

// ---- introspection -------------------------------------------------------------

uint32_t Association::ssthresh() const {
  // These getters take the lock because they are called from outside the core, which changes the
  // same objects under it. Code that already holds lock_ must read the members directly.
  std::lock_guard lk(lock_);
  return cc_->ssthresh();
}
bool Association::inFastRecovery() const {
  std::lock_guard lk(lock_);
  return cc_->inFastRecovery();
}
size_t Association::inflightCount() const {
  std::lock_guard lk(lock_);
  return rtx_.size();
}
size_t Association::pendingCount() const {
  std::lock_guard lk(lock_);
  return pendingQueue_.size();
}
bool Association::useForwardTSN() const {
  std::lock_guard lk(lock_);
  return useForwardTSN_;
}

}  // namespace qv::sctp
