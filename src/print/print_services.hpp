// What the printing commands use from outside. The program wires CUPS, the production guard and its
// private temporary folder; tests wire a private scheduler, a loopback guard and a folder of theirs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "net/rede_segura.hpp"
#include "print/spooler.hpp"
#include "shell/app.hpp"

namespace zeva::print {

// A downloaded document larger than this is refused (the file would otherwise grow without bound
// for as long as the server sends).
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{256} << 20;

// The times of the hidden print view: its probe loop and its print.
struct WebviewPrintTiming {
  std::chrono::milliseconds settle{250};        // before the first probe
  std::chrono::milliseconds ceiling{6000};      // probing stops here
  std::chrono::milliseconds probe_wait{1200};   // for one probe's answer
  std::chrono::milliseconds pause{200};         // between probes
  std::chrono::milliseconds print_wait{60000};  // for the print's outcome
};

struct PrintServices {
  Runtime* runtime = nullptr;
  std::shared_ptr<Spooler> spooler;
  std::shared_ptr<net::UrlGuard> guard;
  std::optional<std::string> ca_file;  // tests only: trust their CA for downloads
  std::filesystem::path temp;          // the program's private temporary folder
  uint64_t download_cap = kMaxDownloadBytes;
  // With an application, HTML documents are rendered by its web engine in a hidden print view (the
  // spooler's own filters cannot lay out HTML); without one they go to the spooler as they are.
  shell::AppHandle app;
  WebviewPrintTiming webview_timing;
};

// The running program's: the CUPS spooler of the user's configuration, the production guard, the
// application's pools, private temporary folder and web engine.
PrintServices print_services_do_programa(const shell::AppHandle& app);

}  // namespace zeva::print
