#include "tunnel/settings.hpp"

#include <sys/stat.h>

#include <mutex>

namespace qv::tunnel {

namespace {
std::mutex rootMu;
std::string& root() {
  static std::string r;
  return r;
}
}  // namespace

std::atomic<bool>& debugConnections() {
  static std::atomic<bool> on{false};
  return on;
}

void setMarkerRoot(std::string r) {
  std::lock_guard lk(rootMu);
  root() = std::move(r);
}

std::string markerPath(std::string_view absolute) {
  std::lock_guard lk(rootMu);
  return root() + std::string(absolute);
}

bool markerExists(std::string_view absolute) {
  struct stat st {};
  return ::stat(markerPath(absolute).c_str(), &st) == 0;
}

}  // namespace qv::tunnel
