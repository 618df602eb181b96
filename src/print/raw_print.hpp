// Raw printing: a file's bytes sent untouched to a printer as one job (label printers and other
// devices with their own command language), then a short watch of the job. Every answer, success
// or failure, ends with the status tag that the page reads: [[zeva:st=printed]],
// [[zeva:st=queued]] or [[zeva:st=stuck;dev=NAME]].
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "print/spooler.hpp"

namespace zeva::print {

inline constexpr std::string_view kRawDocumentName = "ZEVA Label";
inline constexpr int kRawWatchPolls = 16;
inline constexpr std::chrono::milliseconds kRawWatchPause{250};

// The stuck-job name of a job's status bits, in the order that decides: PaperOut, Offline,
// UserIntervention, Blocked, Error; none when no fault bit is set.
std::optional<std::string_view> job_fault_name(uint32_t bits);

// `imprimir_raw`: reads the file and removes it at once, whatever happens next; sends its bytes as
// one raw job and watches it for up to 16 polls 250 ms apart. A job whose bytes cannot all be
// written is cancelled: it never prints truncated.
Result<std::string> imprimir_raw(Spooler& spooler, Clock& clock, const std::filesystem::path& file,
                                 const std::optional<std::string>& printer);

}  // namespace zeva::print
