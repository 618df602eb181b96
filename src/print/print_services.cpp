#include "print/print_services.hpp"

#include "print/spooler_cups.hpp"

namespace zeva::print {

PrintServices print_services_do_programa(const shell::AppHandle& app) {
  static const auto spooler = std::make_shared<CupsSpooler>();
  PrintServices s;
  s.runtime = &app.runtime();
  s.spooler = spooler;
  s.guard = net::GuardaDeRede::producao();
  s.temp = app.paths().temp;
  s.app = app;
  return s;
}

}  // namespace zeva::print
