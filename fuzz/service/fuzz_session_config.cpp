// The session-config reader fed arbitrary response bodies: it must never
// crash, and whatever it accepts must survive a write/read round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  qv::sessionConfig cfg;
  if (qv::decodeSessionConfig(body, cfg)) return 0;
  std::string once = qv::json::encode(cfg);
  qv::sessionConfig again;
  if (qv::decodeSessionConfig(once, again)) std::abort();
  if (qv::json::encode(again) != once) std::abort();
  return 0;
}
