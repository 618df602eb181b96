/*
 * Reads the printers once from the spooler, off the calling thread, and converts the entries into
 * either of the page's two list shapes, keeping their order.
 */
#include "print/printer_list.hpp"

#include "print/status_bits.hpp"

namespace zeva::print {

// The order of the tests is the priority when several bits are set: paused and out of paper reads
// "PaperOut". Bits not tested here read "Normal".
std::string_view nome_do_status_da_impressora(uint32_t s) {
  if (s & printer_bits::kOffline) return "Offline";
  if (s & printer_bits::kPaperOut) return "PaperOut";
  if (s & printer_bits::kPaused) return "Paused";
  if (s & printer_bits::kError) return "Error";
  return "Normal";
}

// list_printers can't report a failure, so the error here is the pool's; an unreachable spooler
// shows as an empty list.
Result<std::vector<PrinterEntry>> enumerar_impressoras(Runtime& rt, Spooler& spooler) {
  auto r = rt.run_blocking([&spooler] { return spooler.list_printers(); });
  if (!r) return fail("enumerar impressoras: " + r.error());
  return std::move(r).value();
}

std::vector<PrinterInfo> printer_infos(const std::vector<PrinterEntry>& entries) {
  std::vector<PrinterInfo> out;
  for (const auto& e : entries) out.push_back({e.name, e.is_default});
  return out;
}

std::vector<PrinterInfoDetailed> printer_infos_detailed(const std::vector<PrinterEntry>& entries) {
  std::vector<PrinterInfoDetailed> out;
  for (const auto& e : entries)
    out.push_back({e.name, e.is_default, std::string(nome_do_status_da_impressora(e.status)), e.media});
  return out;
}

}  // namespace zeva::print
