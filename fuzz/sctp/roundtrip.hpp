// Properties shared by the SCTP packet fuzz targets.
#pragma once

#include <cstdlib>

#include "sctp/packet/codec.hpp"

namespace qv::sctp::fuzz {

// A parsed packet builds, parses again, and builds to the same bytes; every
// record prints.
inline void checkRoundTrip(const packet& p) {
  for (const auto& c : p.chunks) {
    (void)c->String();
    (void)c->check();
    (void)c->valueLength();
  }
  (void)p.String();
  auto b1 = p.marshal(true);
  if (!b1) abort();  // parsed records always build
  packet q;
  if (Error e = q.unmarshal(true, SharedBytes(*b1))) abort();
  if (q.chunks.size() != p.chunks.size()) abort();
  for (size_t i = 0; i < p.chunks.size(); i++)
    if (q.chunks[i]->typ != p.chunks[i]->typ) abort();
  if (q.sourcePort != p.sourcePort || q.destinationPort != p.destinationPort ||
      q.verificationTag != p.verificationTag)
    abort();
  auto b2 = q.marshal(true);
  if (!b2 || *b2 != *b1) abort();
}

}  // namespace qv::sctp::fuzz
