// The identity file reader: whatever the file holds, loading it never
// crashes, never ends the process, and gives either what the file says or
// an empty identity (after resetting the file).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/local_config.hpp"
#include "core/log.hpp"

namespace {

struct Setup {
  std::string home;
  std::string file;
  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-fuzz-identity-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) __builtin_trap();
    home = tmpl;
    file = home + "/.config/quorvane/quorvaneagent.conf";

    qv::setLogSink([](std::string_view) {});
    qv::setFatalHook([] { __builtin_trap(); });  // a fatal ending is a finding
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  std::string text(reinterpret_cast<const char*>(data), size);

  // The decoder alone, and its round trip.
  qv::LocalConfig direct;
  bool parsed = !qv::json::decode(text, direct);
  if (parsed) {
    qv::LocalConfig back;
    if (qv::json::decode(qv::json::encode(direct), back)) __builtin_trap();
    if (back.AuthToken != direct.AuthToken || back.UUID != direct.UUID || back.LastSave != direct.LastSave)
      __builtin_trap();
  }

  // The whole load through a file.
  qv::LocalConfigStore store(
      [](const std::string& k) { return k == "HOME" ? setup.home : std::string(); }, qv::realClock());
  (void)store.getAgentConfigLocation();
  ::mkdir((setup.home + "/.config").c_str(), 0700);
  ::mkdir((setup.home + "/.config/quorvane").c_str(), 0700);
  if (FILE* f = std::fopen(setup.file.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  auto cfg = store.load();
  if (!cfg) __builtin_trap();
  if (parsed && (cfg->AuthToken != direct.AuthToken || cfg->UUID != direct.UUID)) __builtin_trap();
  if (!parsed && (!cfg->AuthToken.empty() || !cfg->UUID.empty())) __builtin_trap();
  return 0;
}
