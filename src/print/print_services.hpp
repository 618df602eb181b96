// What the printing commands use from outside. The program wires CUPS, the production guard and its
// private temporary folder; tests wire a private scheduler, a loopback guard and a folder of theirs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "net/rede_segura.hpp"
#include "print/spooler.hpp"

namespace zeva::print {

struct PrintServices {
  Runtime* runtime = nullptr;
  std::shared_ptr<Spooler> spooler;
  std::shared_ptr<net::UrlGuard> guard;
  std::optional<std::string> ca_file;  // tests only: trust their CA for downloads
  std::filesystem::path temp;          // the program's private temporary folder
};

// The running program's: the CUPS spooler of the user's configuration, the production guard.
PrintServices print_services_do_programa(Runtime& rt, const std::filesystem::path& temp);

}  // namespace zeva::print
