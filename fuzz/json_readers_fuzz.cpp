// libFuzzer target: every reader of JSON text that comes from outside, fed the same bytes: the JSON
// reader itself, a second start's message, the settings store's file (settings, monitor and window
// state; a damaged one is set aside), a window's remembered state, the update feed, the local
// service's answers and the light-copy recipe. None may throw: each answers a value or an error. A
// value the reader accepts must write back as text that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "cftv/receita_da_copia_leve.hpp"
#include "core/json.hpp"
#include "fuzz_folder.hpp"
#include "local_bridge/api_local.hpp"
#include "shell/modules/single_instance.hpp"
#include "shell/modules/store.hpp"
#include "shell/modules/updater.hpp"
#include "shell/modules/window_state.hpp"

namespace fs = std::filesystem;
using namespace zeva;

namespace {

const fs::path& folder() {
  static const zeva::fuzz::FuzzFolder f("zeva-fuzz-json-");
  return f.path();
}

[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "json_readers_fuzz: %s\n", what);
  std::abort();
}

void read_everything(std::string_view text) {
  if (auto j = json_parse(text)) {
    auto again = json_parse(json_dump(*j));
    if (!again || *again != *j) stop("an accepted value does not read back from its own text");
  }
  (void)shell::read_second_start(text);
  (void)shell::read_update_feed(text);
  (void)local_bridge::pane_da_resposta(text);
  (void)local_bridge::valor_da_resposta(text);
  (void)cftv::ler_receita(text);

  const fs::path file = folder() / ".window-state.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (auto store = shell::SettingsStore::open(file)) {
    const Json entries = (*store)->entries();
    for (auto it = entries.begin(); it != entries.end(); ++it) (void)shell::remembered_window(it.value());
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder(), ec)) fs::remove(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    read_everything(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    stop(e.what());
  } catch (...) {
    stop("an exception of unknown type");
  }
  return 0;
}
