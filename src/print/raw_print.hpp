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
#include "print/print_trace.hpp"
#include "print/spooler.hpp"

namespace zeva::print {

inline constexpr std::string_view kRawDocumentName = "ZEVA Label";
inline constexpr int kRawWatchPolls = 16;
inline constexpr std::chrono::milliseconds kRawWatchPause{250};

// The stuck-job name of a job's status bits, in the order that decides: PaperOut, Offline,
// UserIntervention, Blocked, Error; none when no fault bit is set.
std::optional<std::string_view> job_fault_name(uint32_t bits);

// What the watch of a queued job found: printed (it completed or left the queue), or still waiting
// when the watch ran out. `text` is the page's job text with its status tag.
struct JobOutcome {
  bool printed = false;
  std::string text;
};

// The watch that raw jobs and documents share: up to 16 polls 250 ms apart; a held job is released
// once. A job stuck at the printer (a fault, or held after its release) is an error whose text names
// the state: "enfileirou (job #{}) mas a impressora está {} — ...".
Result<JobOutcome> watch_job(Spooler& spooler, Clock& clock, const std::string& printer, uint32_t job);

inline constexpr std::string_view kRawVazio = "conteúdo raw vazio — nada foi enviado à impressora";

// `imprimir_raw`: reads the file and removes it at once, whatever happens next; sends its bytes as
// one raw job and watches it. An empty file is refused before the spooler sees anything (the
// scheduler would abort an empty job, which reads as a printer fault). A job whose bytes cannot all
// be written is cancelled: it never prints truncated. The job and the answer are logged (print_trace.hpp).
Result<std::string> imprimir_raw(Spooler& spooler, Clock& clock, const std::filesystem::path& file,
                                 const std::optional<std::string>& printer);
// The same in a print whose command logs the answer: only the job taken is logged here.
Result<std::string> imprimir_raw(Spooler& spooler, Clock& clock, const std::filesystem::path& file,
                                 const std::optional<std::string>& printer, PrintTrace& trace);

}  // namespace zeva::print
