// One packet of every chunk type the codec builds, and INIT / INIT ACK
// carrying every parameter record. Used by the tshark cross-check and to
// seed the fuzz corpora.
#pragma once

#include <string>
#include <vector>

#include "sctp/packet/codec.hpp"

namespace qv::sctp::codectest {

struct SamplePacket {
  std::string name;
  packet pkt;
};

std::vector<SamplePacket> samplePackets();

// Every parameter record, filled with non-trivial values.
std::vector<paramPtr> everyParam();

}  // namespace qv::sctp::codectest
