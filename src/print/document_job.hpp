// A document job from start to answer: handed to the spooler, which must take it (a job id), then
// watched as raw jobs are (raw_print.hpp), so that a refusal, a job stuck at the printer and a job
// still waiting read the same on every printing path.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "print/print_services.hpp"
#include "print/print_trace.hpp"
#include "print/raw_print.hpp"
#include "print/spooler.hpp"

namespace zeva::print {

struct DocumentFailure {
  std::optional<DocumentRefused> refused;  // the spooler did not take the document: no job is left
  std::string text;                        // otherwise the page's text (a stuck job, a failed task)
};

inline constexpr std::string_view kDocumentoVazio = "documento vazio — nada foi enviado à impressora";

// Blocking. The file is the spooler's copy once this answers; the caller removes its own. An empty
// file is refused before the spooler sees it. The job the scheduler takes goes to `trace`; the
// caller, which makes the page's text, logs the end.
Result<JobOutcome, DocumentFailure> print_and_watch(const PrintServices& s, const DocumentJob& job, PrintTrace& trace);

// The scheduler's media keyword for a paper of width x height millimetres: a standard size's name
// ("iso_a5_148x210mm") or a custom size ("custom_80x200mm_80x200mm").
std::string media_for_mm(double width_mm, double height_mm);

}  // namespace zeva::print
