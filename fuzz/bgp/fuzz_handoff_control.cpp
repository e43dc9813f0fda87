// The control part of the worker's hand-off message, as recvmsg leaves it,
// through parseHandoffControl. First byte even: the rest is the control
// bytes as they stand (lengths that lie, stubs, any level and type). Odd:
// the rest describes control messages (level, type, descriptors), laid out
// the way the kernel writes them, and the parse must find exactly those.
//
// Either way: never a read outside the bytes (they sit in a buffer of
// exactly their size), an accepted message has exactly one descriptor, a
// refusal has one of the documented identities, and no descriptor is
// invented (at most one per four bytes). The numbers are only numbers here:
// nothing is closed.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bgp/scm.hpp"
#include "input_reader.hpp"

using namespace qv;
using namespace qv::bgp;

namespace {

[[noreturn]] void bad() { std::abort(); }

using Reader = qv::fuzz::InputReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> control;
  size_t expectMsgs = 0;
  bool expectNotRights = false;
  std::vector<int> expectFds;
  const bool built = data[0] & 1;
  if (!built) {
    control.assign(data + 1, data + size);
  } else {
    Reader r{data + 1, size - 1};
    const size_t msgs = r.byte() % 5;
    size_t lastPad = 0;
    for (size_t m = 0; m < msgs; ++m) {
      const uint8_t what = r.byte();
      const int level = (what & 1) ? SOL_SOCKET : (what & 2) ? SOL_IP : static_cast<int>(r.byte());
      const int type = (what & 4) ? SCM_RIGHTS : (what & 8) ? SCM_CREDENTIALS : static_cast<int>(r.byte());
      const size_t n = r.byte() % 8;
      std::vector<int> fds;
      for (size_t i = 0; i < n; ++i) fds.push_back(r.byte() | r.byte() << 8);
      const size_t at = control.size();
      control.resize(at + CMSG_SPACE(n * sizeof(int)));
      lastPad = CMSG_SPACE(n * sizeof(int)) - CMSG_LEN(n * sizeof(int));
      cmsghdr h{};
      h.cmsg_len = CMSG_LEN(n * sizeof(int));
      h.cmsg_level = level;
      h.cmsg_type = type;
      std::memcpy(control.data() + at, &h, sizeof h);
      if (n) std::memcpy(control.data() + at + CMSG_LEN(0), fds.data(), n * sizeof(int));
      ++expectMsgs;
      if (level == SOL_SOCKET && type == SCM_RIGHTS)
        expectFds.insert(expectFds.end(), fds.begin(), fds.end());
      else
        expectNotRights = true;
    }
    // The last message's padding may be cut off, as when the buffer ends.
    if (r.byte() & 1) control.resize(control.size() - lastPad);
  }
  // Exactly the input's size on the heap: ASan sees any read past it.
  auto* exact = new uint8_t[control.size()];
  if (!control.empty()) std::memcpy(exact, control.data(), control.size());
  HandoffControl got = parseHandoffControl(std::span<const uint8_t>(exact, control.size()));
  delete[] exact;

  if (got.fds.size() > control.size() / sizeof(int)) bad();
  if (!got.err) {
    if (got.fds.size() != 1) bad();
  } else if (!got.err.is(errInvalidCmsgCount) && !got.err.is(errInvalidFdCount) && !got.err.is(errnoKind(EINVAL))) {
    bad();
  }
  if (built) {
    if (got.fds != expectFds) bad();
    const ErrorKind* want = nullptr;
    if (expectMsgs != 1)
      want = &errInvalidCmsgCount;
    else if (expectNotRights)
      want = &errnoKind(EINVAL);
    else if (expectFds.size() != 1)
      want = &errInvalidFdCount;
    if (want ? !got.err.is(*want) : static_cast<bool>(got.err)) bad();
  }
  return 0;
}
