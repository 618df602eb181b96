// The printer lists of the page: `list_printers` (name and default flag) and
// `list_printers_detailed` (with the state's name and the default paper form). Both come from one
// enumeration of the spooler, in its order.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "print/spooler.hpp"

namespace zeva::print {

struct PrinterInfo {
  std::string name;
  bool is_default = false;
};
constexpr auto record_fields(std::type_identity<PrinterInfo>) {
  return std::tuple{field("name", &PrinterInfo::name), field("is_default", &PrinterInfo::is_default)};
}

struct PrinterInfoDetailed {
  std::string name;
  bool is_default = false;
  std::string status;  // `nome_do_status_da_impressora`
  std::string media;   // "" when the printer has no default form
};
constexpr auto record_fields(std::type_identity<PrinterInfoDetailed>) {
  return std::tuple{field("name", &PrinterInfoDetailed::name), field("isDefault", &PrinterInfoDetailed::is_default),
                    field("status", &PrinterInfoDetailed::status), field("media", &PrinterInfoDetailed::media)};
}

// "Offline", "PaperOut", "Paused", "Error" or "Normal": the first of those bits that is set.
std::string_view nome_do_status_da_impressora(uint32_t printer_status);

// `enumerar_impressoras`: the spooler's list, read on the blocking pool.
Result<std::vector<PrinterEntry>> enumerar_impressoras(Runtime& rt, Spooler& spooler);

std::vector<PrinterInfo> printer_infos(const std::vector<PrinterEntry>& entries);
std::vector<PrinterInfoDetailed> printer_infos_detailed(const std::vector<PrinterEntry>& entries);

}  // namespace zeva::print
