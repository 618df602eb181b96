/*
 * Translates the scheduler's numeric job and printer states, together with the printer's reason
 * keywords, into bit sets. Both translators start from the state number and then OR in one table
 * row per recognised reason, using the job column for a job and the printer column for a printer.
 * Nothing is kept between calls, and an unknown state or keyword adds no bit instead of failing.
 */
#include "print/status_bits.hpp"

#include <array>

#include "core/text.hpp"

namespace zeva::print {
namespace {

// IPP job-state and printer-state values (RFC 8011, 5.3.7 and 5.4.11).
constexpr int kJobPending = 3, kJobHeld = 4, kJobProcessing = 5, kJobStopped = 6, kJobCanceled = 7,
              kJobAborted = 8, kJobCompleted = 9;
constexpr int kPrinterProcessing = 4, kPrinterStopped = 5;

// Printer-state-reasons keywords (RFC 8011, 5.4.12, and PWG 5100.9) and the bits they stand for.
constexpr std::array<ReasonBits, 14> kReasons = {{
    {"offline", job_bits::kOffline, printer_bits::kOffline},
    {"offline-report", job_bits::kOffline, printer_bits::kOffline},
    {"shutdown", job_bits::kOffline, printer_bits::kOffline},
    {"media-empty", job_bits::kPaperOut, printer_bits::kPaperOut},
    {"media-needed", job_bits::kPaperOut, printer_bits::kPaperOut},
    {"media-jam", job_bits::kUserIntervention, printer_bits::kPaperJam},
    {"door-open", job_bits::kUserIntervention, printer_bits::kDoorOpen},
    {"cover-open", job_bits::kUserIntervention, printer_bits::kDoorOpen},
    {"input-tray-missing", job_bits::kUserIntervention, printer_bits::kUserIntervention},
    {"output-area-full", job_bits::kUserIntervention, printer_bits::kOutputBinFull},
    {"toner-empty", job_bits::kUserIntervention, printer_bits::kNoToner},
    {"marker-supply-empty", job_bits::kUserIntervention, printer_bits::kNoToner},
    {"spool-area-full", job_bits::kBlocked, printer_bits::kError},
    {"other", job_bits::kError, printer_bits::kError},
}};

// The row of a reason, or null. "-error" is the severity of a fault; "-warning" and "-report"
// reasons are information (toner low, media low), save "offline-report", listed by its full name.
const ReasonBits* reason_row(std::string_view reason) {
  // The full keyword is tried before any suffix is looked at; otherwise "offline-report" would be
  // dropped by the "-report" test below.
  for (const auto& r : kReasons)
    if (r.keyword == reason) return &r;
  if (ends_with(reason, "-warning") || ends_with(reason, "-report")) return nullptr;
  if (ends_with(reason, "-error")) {
    // Six is the length of "-error": "media-jam-error" becomes "media-jam" and finds its row,
    // while an unlisted stem still ends as null.
    reason.remove_suffix(6);
    for (const auto& r : kReasons)
      if (r.keyword == reason) return &r;
  }
  return nullptr;
}

}  // namespace

std::span<const ReasonBits> reason_table() { return kReasons; }

JobPoll job_status_from_ipp(int job_state, std::span<const std::string> printer_reasons) {
  JobPoll p;
  // Canceled, aborted and completed return at once, so a later printer fault cannot alter a
  // finished job; the other states break out to collect reasons.
  switch (job_state) {
    case kJobCanceled: p.gone = true; return p;
    case kJobAborted: p.bits = job_bits::kError; return p;
    case kJobCompleted: p.bits = job_bits::kPrinted | job_bits::kComplete; return p;
    case kJobHeld: p.bits = job_bits::kPaused; break;
    case kJobProcessing: p.bits = job_bits::kPrinting; break;
    case kJobPending:
    case kJobStopped:
    default: break;
  }
  // A processing job on a printer that reports "media-empty-error" gets 0x10 | 0x40 = 0x50.
  for (const auto& r : printer_reasons)
    if (const ReasonBits* row = reason_row(r)) p.bits |= row->job;
  return p;
}

uint32_t printer_status_from_ipp(int printer_state, std::span<const std::string> printer_reasons) {
  uint32_t bits = 0;
  if (printer_state == kPrinterStopped) bits |= printer_bits::kPaused;
  if (printer_state == kPrinterProcessing) bits |= printer_bits::kPrinting;
  // Reasons add to the state bit: a stopped printer with "toner-empty" gives 0x1 | 0x40000 =
  // 0x40001.
  for (const auto& r : printer_reasons)
    if (const ReasonBits* row = reason_row(r)) bits |= row->printer;
  return bits;
}

}  // namespace zeva::print
