// A document job from start to answer: handed to the spooler, which must take it (a job id), then
// watched as raw jobs are (raw_print.hpp), so that a refusal, a job stuck at the printer and a job
// still waiting read the same on every printing path.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "print/print_services.hpp"
#include "print/raw_print.hpp"
#include "print/spooler.hpp"

namespace zeva::print {

struct DocumentFailure {
  std::optional<DocumentRefused> refused;  // the spooler did not take the document: no job exists
  std::string text;                        // otherwise the page's text (a stuck job, a failed task)
};

// Blocking. The file is the spooler's copy once this answers; the caller removes its own.
Result<JobOutcome, DocumentFailure> print_and_watch(const PrintServices& s, const DocumentJob& job);

// The scheduler's media keyword for a paper of width x height millimetres: a standard size's name
// ("iso_a5_148x210mm") or a custom size ("custom_80x200mm_80x200mm").
std::string media_for_mm(double width_mm, double height_mm);

}  // namespace zeva::print
