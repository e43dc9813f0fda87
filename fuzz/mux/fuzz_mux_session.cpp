// Arbitrary bytes from the peer into a server-role multiplexer session,
// interleaved with what an application does (accept, read, write, close).
//
// Input: one byte choosing the receive budget and the accept backlog (small,
// so that holding input back and resuming is reached), then steps: a control
// byte whose low 6 bits + 1 give how many input bytes to feed next and whose
// high 2 bits pick an application action.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mux/session_core.hpp"

using namespace qv::mux;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void drainOutput(SessionCore& core) {
  qv::Bytes f;
  while (core.takeFrame(f) != 0) {
    check(f.size() >= kHeaderSize, "frame shorter than a header");
    FrameHeader h = decodeHeader(f.data());
    check(h.version == kProtocolVersion, "sent version");
    check(h.command <= static_cast<uint8_t>(Command::data), "sent command");
    check(h.length == f.size() - kHeaderSize && h.length <= kMaxFrameData, "sent length");
    core.frameSent();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Config cfg;
  cfg.maxReceiveBuffer = 1 + (data[0] & 0x0f) * 4096;
  cfg.acceptBacklog = 1 + (data[0] >> 4);
  SessionCore core(Role::server, cfg);
  std::vector<uint32_t> accepted;
  std::vector<uint64_t> tickets;
  const uint8_t payload[100] = {};
  uint8_t buf[777];

  size_t pos = 1;
  while (pos < size) {
    uint8_t c = data[pos++];
    size_t n = std::min<size_t>((c & 0x3f) + 1, size - pos);
    core.receive({data + pos, n});
    pos += n;
    switch (c >> 6) {
      case 0:
        break;
      case 1:
        while (auto id = core.acceptStream()) accepted.push_back(*id);
        for (uint32_t id : accepted)
          if (core.hasStream(id)) (void)core.readStream(id, buf);
        break;
      case 2:
        if (!accepted.empty()) {
          core.closeStream(accepted.back(), true);
          accepted.pop_back();
        }
        break;
      case 3:
        if (auto o = core.openStream()) {
          tickets.push_back(o->ticket);
          accepted.push_back(o->streamId);
          tickets.push_back(core.writeStream(o->streamId, payload));
        }
        break;
    }
    core.pump();
    drainOutput(core);
    for (uint64_t t : tickets) core.release(t);
    tickets.clear();

    // The peer holds no more streams than the backlog plus what we took.
    check(core.backlogSize() <= cfg.acceptBacklog, "backlog bound");
    check(core.streamCount() <= cfg.acceptBacklog + accepted.size(), "stream bound");
    // Every received byte not yet read is charged to the budget.
    check(core.budget() + static_cast<int64_t>(core.bufferedTotal()) == cfg.maxReceiveBuffer, "budget accounting");
    // At most one frame beyond the budget, plus what waits unhandled.
    check(core.budget() > -0x10000, "budget overrun");
    check(core.bufferedInput() <= size, "input held");
  }
  core.inputEnded(qv::ErrEOF);
  check(core.failed(), "ended");
  for (uint32_t id : accepted) {
    if (!core.hasStream(id)) continue;
    while (true) {
      auto r = core.readStream(id, buf);
      if (!r || *r == 0) break;
    }
  }
  return 0;
}
