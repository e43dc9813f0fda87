#include "core/build_settings.hpp"
#include "core/log.hpp"

int main() {
  qv::logf("quorvane agent - Version: %s, Built on %s", qv::Version, qv::BuildTime);
  return 0;
}
