// One receive call on a usrsctp socket, for the interoperability tests and
// the benchmark that drive usrsctp as the other end.
#pragma once

#include <sys/types.h>
#include <usrsctp.h>

#include <cstdint>
#include <span>

namespace qv::sctp::sim {

// The bytes received into `buf` (<= 0 when nothing came); `info` tells the
// stream and PPID, `flags` whether it was a notification.
inline ssize_t usrsctpReceive(struct socket* s, std::span<uint8_t> buf, sctp_rcvinfo& info, int& flags) {
  info = {};
  socklen_t infolen = sizeof info;
  unsigned int infotype = 0;
  flags = 0;
  sockaddr_conn from{};
  socklen_t fromlen = sizeof from;
  return usrsctp_recvv(s, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromlen, &info, &infolen,
                       &infotype, &flags);
}

}  // namespace qv::sctp::sim
