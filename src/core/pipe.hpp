// An in-memory, full-duplex byte-stream connection pair (tests, and glue
// between in-process layers). Each direction buffers up to `capacity` bytes;
// writers block while it is full. Deadlines are on the given clock.
#pragma once

#include "core/conn.hpp"

namespace qv {

std::pair<ConnPtr, ConnPtr> makePipe(size_t capacity = 256 * 1024, std::shared_ptr<Clock> clock = realClock());

}  // namespace qv
