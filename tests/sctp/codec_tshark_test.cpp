// Cross-check against Wireshark's SCTP dissector, an independent decoder:
// every buildable chunk type, and INIT / INIT ACK with every parameter
// record, written to a pcap file and dissected by tshark.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec_sample_packets.hpp"
#include "codec_test_util.hpp"

namespace qv::sctp {
namespace {

using namespace qv::sctp::codectest;
namespace fs = std::filesystem;

// Returns the first executable match in PATH order, or an empty string when there is none. Without
// a PATH two standard directories are tried, and empty PATH entries are skipped.
std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// Writes the low byte first whatever the byte order of the host, so the capture file has the same
// bytes on each machine.
void putLE32(std::ofstream& f, uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  f.write(b, 4);
}
void putLE16(std::ofstream& f, uint16_t v) {
  const char b[2] = {char(v), char(v >> 8)};
  f.write(b, 2);
}

// An IPv4 header (127.0.0.1 → 127.0.0.2, protocol 132) in front of an SCTP
// datagram.
Bytes ipv4(const Bytes& sctp) {
  const size_t total = 20 + sctp.size();
  // Bytes 2 and 3 hold the total length including this header. Bytes 10 and 11, the checksum, must
  // be zero while the sum is taken.
  Bytes h = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0x40, 0, 64, 132, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2};
  // Adds the header as big-endian 16-bit words, folds the carries back in and inverts the result.
  // For a 16-byte datagram the total is 36, the words add up to 0x1C3AC, folding gives 0xC3AD and
  // the checksum is 0x3C52.
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  sum = ~sum & 0xffff;
  h[10] = uint8_t(sum >> 8);
  h[11] = uint8_t(sum);
  h.insert(h.end(), sctp.begin(), sctp.end());
  return h;
}

void writePcap(const fs::path& file, const std::vector<Bytes>& datagrams) {
  std::ofstream f(file, std::ios::binary);
  // The reader recognises the byte order of the file from this magic number, so it must be written
  // in the same order as the other fields. Format version 2.4 comes next, then two zero fields and
  // the largest packet size.
  putLE32(f, 0xa1b2c3d4);
  putLE16(f, 2);
  putLE16(f, 4);
  putLE32(f, 0);
  putLE32(f, 0);
  putLE32(f, 65535);
  putLE32(f, 101);  // LINKTYPE_RAW: packets begin with the IP header
  uint32_t sec = 1700000000;
  for (const auto& d : datagrams) {
    const Bytes pkt = ipv4(d);
    // Each record starts with seconds, microseconds, captured length and original length. The two
    // lengths are equal because no packet is cut. Times start at a fixed value and advance by one
    // second per packet.
    putLE32(f, sec++);
    putLE32(f, 0);
    putLE32(f, uint32_t(pkt.size()));
    putLE32(f, uint32_t(pkt.size()));
    f.write(reinterpret_cast<const char*>(pkt.data()), std::streamsize(pkt.size()));
  }
}

// Runs cmd through the shell and returns its standard output. status receives the raw wait status,
// to be read with WIFEXITED and WEXITSTATUS; it is not written when popen fails, so the caller has
// to initialise it.
std::string runCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Keeps empty pieces: "a", two tabs and "b" give three columns. The test depends on this, since
// tshark leaves a column empty when a packet lacks the field. An empty string gives one empty
// piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// tshark prints some numbers in hex ("0x000d"): compare values.
std::string numbers(const std::string& field) {
  // Base 0 lets stoul accept both notations, so "0x000d,16" becomes "13,16", the form that join()
  // produces. An empty field stays empty.
  std::vector<std::string> out;
  for (const auto& v : split(field, ','))
    if (!v.empty()) out.push_back(std::to_string(std::stoul(v, nullptr, 0)));
  std::string s;
  for (size_t i = 0; i < out.size(); i++) s += (i ? "," : "") + out[i];
  return s;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
  return s;
}

// The fields tshark should show for a packet, derived from its records.
struct Expected {
  // Each list keeps the order of the values in the packet, because the comparison is made on the
  // joined text.
  std::vector<std::string> chunkTypes, tsns, sids, ssns, ppids, paramTypes, causeCodes;
};

Expected expectedFor(const packet& p) {
  Expected e;
  auto addParam = [&](const paramPtr& prm) {
    // The second parameter of a RECONFIG may be null and then adds nothing.
    if (prm) e.paramTypes.push_back(std::to_string(int(prm->typ)));
  };
  for (const auto& c : p.chunks) {
    // Chunk types without a branch below, such as SACK or SHUTDOWN, contribute only this entry.
    e.chunkTypes.push_back(std::to_string(int(c->typ)));
    if (auto d = std::dynamic_pointer_cast<chunkPayloadData>(c)) {
      e.tsns.push_back(std::to_string(d->tsn));
      e.sids.push_back(std::to_string(d->streamIdentifier));
      e.ssns.push_back(std::to_string(d->streamSequenceNumber));
      e.ppids.push_back(std::to_string(uint32_t(d->payloadType)));
    } else if (auto i = std::dynamic_pointer_cast<chunkInit>(c)) {
      for (const auto& prm : i->params) addParam(prm);
    } else if (auto ia = std::dynamic_pointer_cast<chunkInitAck>(c)) {
      for (const auto& prm : ia->params) addParam(prm);
    } else if (auto hb = std::dynamic_pointer_cast<chunkHeartbeat>(c)) {
      for (const auto& prm : hb->params) addParam(prm);
    } else if (auto hba = std::dynamic_pointer_cast<chunkHeartbeatAck>(c)) {
      for (const auto& prm : hba->params) addParam(prm);
    } else if (auto r = std::dynamic_pointer_cast<chunkReconfig>(c)) {
      addParam(r->paramA);
      addParam(r->paramB);
    } else if (auto a = std::dynamic_pointer_cast<chunkAbort>(c)) {
      for (const auto& cause : a->errorCauses) e.causeCodes.push_back(std::to_string(int(cause->code)));
    } else if (auto er = std::dynamic_pointer_cast<chunkError>(c)) {
      // The carried chunk's type is its first byte and comes after that of the ERROR chunk itself:
      // the sample gives chunk types "9,11" and cause codes "6,7".
      for (const auto& cause : er->errorCauses) {
        e.causeCodes.push_back(std::to_string(int(cause->code)));
        // tshark dissects the chunk an Unrecognized Chunk Type cause carries.
        if (auto u = std::dynamic_pointer_cast<errorCauseUnrecognizedChunkType>(cause))
          e.chunkTypes.push_back(std::to_string(int(u->unrecognizedChunk[0])));
      }
    }
  }
  return e;
}

TEST(CodecTshark, WiresharkDissectsEveryBuiltChunkAndParameter) {
  const std::string tshark = findProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";

  const std::string base = (fs::temp_directory_path() / "qv-sctp-tshark-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer with a terminating zero.
  std::vector<char> dirName(base.begin(), base.end());
  dirName.push_back('\0');
  ASSERT_NE(mkdtemp(dirName.data()), nullptr) << "mkdtemp: " << strerror(errno);
  const fs::path dir(dirName.data());
  const fs::path pcap = dir / "sctp.pcap";

  const auto samples = samplePackets();
  std::vector<Bytes> datagrams;
  for (const auto& s : samples) {
    auto b = s.pkt.marshal(true);
    ASSERT_TRUE(b) << s.name << ": " << b.error().message();
    // Our own parser reads back what it built (HEARTBEAT ACK excepted).
    if (s.pkt.chunks[0]->typ != ctHeartbeatAck) {
      packet back;
      Error e = back.unmarshal(true, SharedBytes(*b));
      EXPECT_FALSE(e) << s.name << ": " << e.message();
    }
    datagrams.push_back(*b);
  }
  // The stream is closed when writePcap returns, so the whole file is written before tshark opens
  // it.
  writePcap(pcap, datagrams);

  // The order here fixes the column numbers used in the checks below; a new field belongs at the
  // end, or the indexes must move with it.
  const char* fields[] = {"frame.number",       "sctp.checksum.status", "sctp.chunk_type",
                          "sctp.data_tsn_raw",    "sctp.data_sid",        "sctp.data_ssn",
                          "sctp.data_payload_proto_id", "sctp.parameter_type", "sctp.cause_code",
                          "_ws.malformed",      "_ws.expert.severity"};
  // The preferences make tshark verify the CRC-32c checksum and show TSNs as sent instead of
  // relative to the first one. Fields are separated by tabs, and each occurrence of a field in a
  // packet is listed, joined by commas.
  std::string cmd = "'" + tshark + "' -n -r '" + pcap.string() +
                    "' -o sctp.checksum:crc-32c -o sctp.tsn_analysis:FALSE -o sctp.relative_tsns:FALSE -T fields "
                    "-E separator=/t -E occurrence=a -E aggregator=,";
  for (const char* f : fields) cmd += std::string(" -e ") + f;
  // Standard error goes to a file so that warnings cannot mix with the columns and are at hand if
  // tshark fails.
  cmd += " 2>'" + (dir / "stderr").string() + "'";
  int status = 0;
  const std::string out = runCapture(cmd, &status);
  std::ifstream errFile(dir / "stderr");
  const std::string errText((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
  // The error text has been read by now, and removing the directory before the checks means a
  // failed one leaves no files behind.
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tshark failed: " << errText;

  auto lines = split(out, '\n');
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // tshark prints one line per packet, so line i belongs to sample i only if the counts agree.
  ASSERT_EQ(lines.size(), samples.size()) << out;
  for (size_t i = 0; i < samples.size(); i++) {
    SCOPED_TRACE(samples[i].name + ": " + lines[i]);
    auto col = split(lines[i], '\t');
    // Has to stop the test on a mismatch, because the checks below index the columns directly.
    ASSERT_EQ(col.size(), std::size(fields));
    const Expected e = expectedFor(samples[i].pkt);
    EXPECT_EQ(col[1], "1") << "checksum status (1 = good)";
    EXPECT_EQ(numbers(col[2]), join(e.chunkTypes));
    EXPECT_EQ(numbers(col[3]), join(e.tsns));
    EXPECT_EQ(numbers(col[4]), join(e.sids));
    EXPECT_EQ(numbers(col[5]), join(e.ssns));
    EXPECT_EQ(numbers(col[6]), join(e.ppids));
    EXPECT_EQ(numbers(col[7]), join(e.paramTypes));
    EXPECT_EQ(numbers(col[8]), join(e.causeCodes));
    EXPECT_EQ(col[9], "") << "tshark reports a malformed packet";
    // Expert severities: 0x00800000 is "error" (malformed); notes and
    // warnings about unusual but valid content are fine.
    for (const auto& sev : split(col[10], ','))
      if (!sev.empty()) {
        EXPECT_NE(std::stoul(sev, nullptr, 0), 0x00800000ul) << "expert error";
      }
  }
}

}  // namespace
}  // namespace qv::sctp
