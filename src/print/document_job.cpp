/*
 * Hands a document to the spooler and follows its job to an outcome, and finds the media name for
 * a paper size. Both spooler steps run through run_blocking, so each answer has two layers: an
 * outer error means the task itself failed, an inner one comes from the spooler or the watch.
 */
#include "print/document_job.hpp"

#include <cups/cups.h>
#include <cups/pwg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace zeva::print {

Result<JobOutcome, DocumentFailure> print_and_watch(const PrintServices& s, const DocumentJob& job, PrintTrace& trace) {
  // The scheduler would create the job and then cancel it for want of a file.
  std::error_code ec;
  // A size that cannot be read sets ec, so a missing file is not taken for an empty one and goes
  // on to the spooler.
  if (std::filesystem::file_size(job.file, ec) == 0 && !ec)
    return unexpected(DocumentFailure{std::nullopt, std::string(kDocumentoVazio)});
  auto queued = s.runtime->run_blocking([&] { return s.spooler->print_file(job); });
  if (!queued) return unexpected(DocumentFailure{std::nullopt, "tarefa de impressão: " + queued.error()});
  if (!*queued) {
    DocumentRefused refused = std::move(*queued).error();
    // Traced before refused is moved into the failure below.
    if (refused.job) trace.cancelled(refused.job->printer, refused.job->id);
    return unexpected(DocumentFailure{std::move(refused), {}});
  }
  const DocumentQueued& q = **queued;
  trace.taken(q.printer, q.id);
  auto watched = s.runtime->run_blocking([&] { return watch_job(*s.spooler, s.runtime->clock(), q.printer, q.id); });
  if (!watched) return unexpected(DocumentFailure{std::nullopt, "tarefa de impressão: " + watched.error()});
  if (!*watched) return unexpected(DocumentFailure{std::nullopt, std::move(*watched).error()});
  return std::move(*watched).value();
}

std::string media_for_mm(double width_mm, double height_mm) {
  // PWG sizes are in hundredths of millimetres.
  const int w = int(std::lround(std::clamp(width_mm, 0.0, 100000.0) * 100));
  // 80 mm gives 8000; the clamp holds the product to 10,000,000, which fits an int.
  const int h = int(std::lround(std::clamp(height_mm, 0.0, 100000.0) * 100));
  if (pwg_media_t* m = pwgMediaForSize(w, h); m && m->pwg) return m->pwg;
  char name[128];
  pwgFormatSizeName(name, sizeof name, "custom", nullptr, w, h, "mm");
  return name;
}

}  // namespace zeva::print
