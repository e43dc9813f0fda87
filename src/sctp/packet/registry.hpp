// The one place that maps a type read off the wire to the record that parses
// it: chunk types for the packet parser, parameter types for the chunks that
// carry parameters (INIT, INIT ACK, HEARTBEAT, RE-CONFIG), cause codes for
// ABORT and ERROR. Only registry.cpp knows every record; the records know
// their bases and come here when they hold records of another kind, so no
// record's header reaches back up to the whole codec.
#pragma once

#include "sctp/packet/cause/error_cause.hpp"
#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

// Creates the record for a chunk type the packet parser accepts, or an empty
// pointer for any other type (HEARTBEAT ACK included).
chunkPtr newChunkForType(chunkType t);

// Creates the record for type t and lets it parse bytes (which start at the
// parameter's first byte). Types without a record fail with
// ErrParamTypeUnhandled.
Result<paramPtr> buildParam(paramType t, const SharedBytes& bytes);

// Reads the code and lets the record for codes 6, 7, 12 and 13 parse bytes
// (from the cause's first byte to the end of the enclosing value); other
// codes fail with ErrBuildErrorCaseHandle.
Result<errorCausePtr> buildErrorCause(const SharedBytes& bytes);

}  // namespace qv::sctp
