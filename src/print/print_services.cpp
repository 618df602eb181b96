/*
 * Fills a PrintServices for the running program: all calls share one spooler, and the runtime,
 * kept by address, must outlive the result.
 */
#include "print/print_services.hpp"

#include "print/spooler_cups.hpp"

namespace zeva::print {

PrintServices print_services_do_programa(Runtime& rt, const std::filesystem::path& temp) {
  static const auto spooler = std::make_shared<CupsSpooler>();
  PrintServices s;
  s.runtime = &rt;
  s.spooler = spooler;
  s.guard = net::GuardaDeRede::producao();
  s.temp = temp;
  return s;
}

}  // namespace zeva::print
