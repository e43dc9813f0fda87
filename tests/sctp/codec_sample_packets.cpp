/*
 * Builds a fixed list of named packets covering the chunk types, with the same contents on each
 * call. samplePackets() fills chunk records by hand and wraps them with withChunk(), which adds
 * the common header; the INIT and INIT ACK chunks come from init(), which attaches the records of
 * everyParam(). Records are held by shared pointers, and some are used in more than one packet, so
 * changing a record after it has been added changes each packet that holds it.
 */
#include "codec_sample_packets.hpp"

#include <memory>

namespace qv::sctp::codectest {

namespace {

SharedBytes text(std::string_view s) { return SharedBytes::copyOf(s); }

// INIT must travel with verification tag 0, so its caller passes 0; the other packets take the
// default.
packet withChunk(chunkPtr c, uint32_t tag = 0xCAFEF00D) {
  packet p;
  p.sourcePort = 5000;
  p.destinationPort = 5001;
  p.verificationTag = tag;
  p.chunks.push_back(std::move(c));
  return p;
}

// T must offer the INIT field names; chunkInit and chunkInitAck both do. Stream counts differ (16
// and 17) so that swapped fields show up, and the initial TSN lies above 2147483647, so it would
// turn negative if handled as a signed 32-bit value.
template <class T>
std::shared_ptr<T> init() {
  auto c = std::make_shared<T>();
  c->initiateTag = 0x11223344;
  c->advertisedReceiverWindowCredit = 1024 * 1024;
  c->numOutboundStreams = 16;
  c->numInboundStreams = 17;
  c->initialTSN = 4000000000u;
  c->params = everyParam();
  return c;
}

}  // namespace

// Creates new records on each call, so INIT and INIT ACK do not share any. Several have lengths
// that are not a multiple of 4, such as the heartbeat info with 4 + 14 = 18 bytes, which makes
// padding between parameters matter.
std::vector<paramPtr> everyParam() {
  auto hb = std::make_shared<paramHeartbeatInfo>();
  hb->heartbeatInformation = text("heartbeat-info");
  auto cookie = std::make_shared<paramStateCookie>();
  cookie->cookie = SharedBytes(Bytes(32, 0x5a));
  auto reset = std::make_shared<paramOutgoingResetRequest>();
  reset->reconfigRequestSequenceNumber = 10;
  reset->reconfigResponseSequenceNumber = 9;
  reset->senderLastTSN = 77;
  // Three 2-byte identifiers make the parameter 4 + 12 + 6 = 22 bytes long.
  reset->streamIdentifiers = {1, 2, 3};
  auto resp = std::make_shared<paramReconfigResponse>();
  resp->reconfigResponseSequenceNumber = 12;
  resp->result = reconfigResultSuccessPerformed;
  auto zero = std::make_shared<paramZeroChecksumAcceptable>();
  zero->edmid = dtlsErrorDetectionMethod;
  auto rnd = std::make_shared<paramRandom>();
  rnd->randomData = SharedBytes(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                      24, 25, 26, 27, 28, 29, 30, 31, 32});
  auto list = std::make_shared<paramChunkList>();
  list->chunkTypes = {ctPayloadData, ctSack};
  auto hmac = std::make_shared<paramRequestedHMACAlgorithm>();
  hmac->availableAlgorithms = {hmacSHA256, hmacSHA128};
  auto ext = std::make_shared<paramSupportedExtensions>();
  ext->ChunkTypes = {ctReconfig, ctForwardTSN};
  return {hb,   cookie, reset, resp, std::make_shared<paramECNCapable>(), zero, rnd, list, hmac, ext,
          std::make_shared<paramForwardTSNSupported>()};
}

std::vector<SamplePacket> samplePackets() {
  std::vector<SamplePacket> out;

  // A complete message: both fragment flags are set. Its 12 bytes of user data need no padding.
  auto data = std::make_shared<chunkPayloadData>();
  data->beginningFragment = true;
  data->endingFragment = true;
  data->immediateSack = true;
  data->tsn = 123456789;
  data->streamIdentifier = 3;
  data->streamSequenceNumber = 42;
  data->payloadType = PayloadTypeWebRTCString;
  data->userData = text("hello, world");
  // The first fragment of an unordered message, since only the beginning flag is set. Its 3 bytes
  // of user data need one byte of padding. The TSN follows directly on that of the first chunk.
  auto data2 = std::make_shared<chunkPayloadData>();
  data2->unordered = true;
  data2->beginningFragment = true;
  data2->tsn = 123456790;
  data2->streamIdentifier = 7;
  data2->streamSequenceNumber = 0;
  data2->payloadType = PayloadTypeWebRTCBinary;
  data2->userData = text("odd");
  packet twoData = withChunk(data);
  twoData.chunks.push_back(data2);
  out.push_back({"DATA", twoData});

  out.push_back({"INIT", withChunk(init<chunkInit>(), 0)});
  out.push_back({"INIT ACK", withChunk(init<chunkInitAck>())});

  auto sack = std::make_shared<chunkSelectiveAck>();
  sack->cumulativeTSNAck = 1000;
  sack->advertisedReceiverWindowCredit = 65536;
  // Gap blocks are offsets from the cumulative TSN: with 1000 they stand for 1002 to 1003 and 1005
  // to 1009. The duplicates lie below 1000, in the range already acknowledged.
  sack->gapAckBlocks = {{2, 3}, {5, 9}};
  sack->duplicateTSN = {998, 999};
  out.push_back({"SACK", withChunk(sack)});

  auto hbInfo = std::make_shared<paramHeartbeatInfo>();
  hbInfo->heartbeatInformation = text("ping-0123");
  auto hb = std::make_shared<chunkHeartbeat>();
  // raw holds the parameter in wire form and params holds the record. Keep both in step: the
  // tshark test takes its expected parameter types from params.
  hb->raw = SharedBytes(*hbInfo->marshal());
  hb->params = {hbInfo};
  out.push_back({"HEARTBEAT", withChunk(hb)});
  auto hbAck = std::make_shared<chunkHeartbeatAck>();
  hbAck->params = {hbInfo};
  out.push_back({"HEARTBEAT ACK", withChunk(hbAck)});

  auto uia = std::make_shared<errorCauseUserInitiatedAbort>();
  // Causes stand back to back without padding: lengths here are multiples
  // of 4 so that decoders which expect RFC padding between causes agree.
  uia->upperLayerAbortReason = text("going away!!");
  auto pv = std::make_shared<errorCauseProtocolViolation>();
  // With their 4-byte headers the two causes take 4 + 12 = 16 and 4 + 8 = 12 bytes.
  pv->additionalInformation = text("bad TSN!");
  auto abort = std::make_shared<chunkAbort>();
  abort->errorCauses = {uia, pv};
  out.push_back({"ABORT", withChunk(abort)});

  auto shutdown = std::make_shared<chunkShutdown>();
  shutdown->cumulativeTSNAck = 555;
  out.push_back({"SHUTDOWN", withChunk(shutdown)});
  out.push_back({"SHUTDOWN ACK", withChunk(std::make_shared<chunkShutdownAck>())});

  auto unrec = std::make_shared<errorCauseUnrecognizedChunkType>();
  // A complete COOKIE ACK chunk, header only with Length 4, so that a decoder which looks inside
  // the cause finds a valid chunk.
  unrec->unrecognizedChunk = SharedBytes(Bytes{ctCookieAck, 0, 0, 4});
  auto imp = std::make_shared<errorCauseInvalidMandatoryParameter>();
  auto errChunk = std::make_shared<chunkError>();
  errChunk->errorCauses = {unrec, imp};
  out.push_back({"ERROR", withChunk(errChunk)});

  auto echo = std::make_shared<chunkCookieEcho>();
  echo->cookie = SharedBytes(Bytes(32, 0x5a));
  out.push_back({"COOKIE ECHO", withChunk(echo)});
  out.push_back({"COOKIE ACK", withChunk(std::make_shared<chunkCookieAck>())});
  out.push_back({"SHUTDOWN COMPLETE", withChunk(std::make_shared<chunkShutdownComplete>())});

  auto reset = std::make_shared<paramOutgoingResetRequest>();
  reset->reconfigRequestSequenceNumber = 3;
  reset->reconfigResponseSequenceNumber = 2;
  reset->senderLastTSN = 123456790;
  reset->streamIdentifiers = {7};
  auto resp = std::make_shared<paramReconfigResponse>();
  resp->reconfigResponseSequenceNumber = 5;
  resp->result = reconfigResultSuccessNOP;
  auto reconfig = std::make_shared<chunkReconfig>();
  reconfig->paramA = reset;
  reconfig->paramB = resp;
  out.push_back({"RECONFIG", withChunk(reconfig)});
  auto reconfig1 = std::make_shared<chunkReconfig>();
  // paramB stays null here, so code that walks the parameters of a RECONFIG has to check for it.
  // The response record is the same object as in the packet before.
  reconfig1->paramA = resp;
  out.push_back({"RECONFIG (one parameter)", withChunk(reconfig1)});

  auto fwd = std::make_shared<chunkForwardTSN>();
  fwd->newCumulativeTSN = 123456790;
  // Pairs of stream and stream sequence number; 65535 is the largest value the 16-bit field can
  // hold.
  fwd->streams = {{7, 1}, {8, 65535}};
  out.push_back({"FORWARD TSN", withChunk(fwd)});
  return out;
}

}  // namespace qv::sctp::codectest
