// The status model of jobs and printers. The page's texts and the job watch were written for the
// Windows spooler, whose job and printer states are bit sets; those bit sets stay the internal model
// here, and the CUPS states (IPP job-state, printer-state and their state-reasons) are mapped onto
// them once, in status_bits.cpp, so that the watch and the printer lists read bits as they always did.
//
// Job (`job_status_from_ipp`):
//   job-state pending (3), stopped (6)  -> no bit (waiting; a disabled queue's jobs wait here)
//   job-state held (4)                  -> Paused   (the watch releases it once)
//   job-state processing (5)            -> Printing
//   job-state canceled (7)              -> the job has left the queue, as a deleted job does
//   job-state aborted (8)               -> Error
//   job-state completed (9)             -> Printed | Complete
//   and, while the job is not finished, each printer-state-reason of the printer (below).
// Printer (`printer_status_from_ipp`):
//   printer-state stopped (5) -> Paused; processing (4) -> Printing; idle (3) -> no bit;
//   and each printer-state-reason (below).
// Reasons, keyword without its "-error" suffix; "-report" and "-warning" reasons are not faults,
// except "offline-report", which is how CUPS backends say that the device does not answer:
//   keyword                         job bit            printer bit
//   offline, offline-report,
//   shutdown                        Offline            Offline
//   media-empty, media-needed       PaperOut           PaperOut
//   media-jam                       UserIntervention   PaperJam
//   door-open, cover-open           UserIntervention   DoorOpen
//   input-tray-missing              UserIntervention   UserIntervention
//   output-area-full                UserIntervention   OutputBinFull
//   toner-empty, marker-supply-empty UserIntervention  NoToner
//   spool-area-full                 Blocked            Error
//   other                           Error              Error
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeva::print {

// Job status bits (the values of the Windows job status set).
namespace job_bits {
inline constexpr uint32_t kPaused = 0x1;
inline constexpr uint32_t kError = 0x2;
inline constexpr uint32_t kPrinting = 0x10;
inline constexpr uint32_t kOffline = 0x20;
inline constexpr uint32_t kPaperOut = 0x40;
inline constexpr uint32_t kPrinted = 0x80;
inline constexpr uint32_t kBlocked = 0x200;
inline constexpr uint32_t kUserIntervention = 0x400;
inline constexpr uint32_t kComplete = 0x1000;
}  // namespace job_bits

// Printer status bits (the values of the Windows printer status set).
namespace printer_bits {
inline constexpr uint32_t kPaused = 0x1;
inline constexpr uint32_t kError = 0x2;
inline constexpr uint32_t kPaperJam = 0x8;
inline constexpr uint32_t kPaperOut = 0x10;
inline constexpr uint32_t kOffline = 0x80;
inline constexpr uint32_t kPrinting = 0x400;
inline constexpr uint32_t kOutputBinFull = 0x800;
inline constexpr uint32_t kNoToner = 0x40000;
inline constexpr uint32_t kUserIntervention = 0x100000;
inline constexpr uint32_t kDoorOpen = 0x400000;
}  // namespace printer_bits

// What a job poll answers: the job is gone from the queue, or its status bits.
struct JobPoll {
  bool gone = false;
  uint32_t bits = 0;
};

JobPoll job_status_from_ipp(int job_state, std::span<const std::string> printer_reasons);
uint32_t printer_status_from_ipp(int printer_state, std::span<const std::string> printer_reasons);

// One row of the reasons table, for the tests that walk it.
struct ReasonBits {
  std::string_view keyword;
  uint32_t job;
  uint32_t printer;
};
std::span<const ReasonBits> reason_table();

}  // namespace zeva::print
