/*
 * Sends a file's bytes to a printer as one job and reports what became of it. The file is read and
 * removed, the printer checked, the job created, written and finished, and then watch_job polls
 * until it has a verdict or runs out of polls. The order matters: the job must be finished before
 * its handle is dropped, since dropping an unfinished job cancels it.
 */
#include "print/raw_print.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "print/print_files.hpp"

namespace zeva::print {
namespace {

std::string queued_text(uint32_t job) {
  return fmt::format("enfileirada (job #{}){} — aguardando a impressora [[zeva:st=queued]]", job, "");
}

// Hands every byte to the job, from where the spooler's last answer left off.
Result<void> write_everything(RawJob& job, std::span<const uint8_t> bytes) {
  // The spooler may take less than offered: of 1000 bytes, an answer of 400 makes the next write
  // start at byte 400. An answer of 0 is an error, because repeating it would loop forever; the
  // min keeps `done` within the buffer.
  size_t done = 0;
  while (done < bytes.size()) {
    auto n = job.write(bytes.subspan(done));
    if (!n) return fail("WritePrinter: " + n.error());
    if (*n == 0) return fail("WritePrinter escreveu 0 bytes (spooler recusou)");
    done += std::min(*n, bytes.size() - done);
  }
  return {};
}

}  // namespace

// A poll that gets no answer tells nothing: the job is not taken for printed because the spooler did
// not answer.
Result<JobOutcome> watch_job(Spooler& spooler, Clock& clock, const std::string& printer, uint32_t job) {
  // Remembers that the one release was spent: a second Paused poll is then a failure, and a job
  // that leaves the queue is reported as recovered.
  bool resumed = false;
  for (int i = 0; i < kRawWatchPolls; ++i) {
    if (auto poll = spooler.poll_job(printer, job)) {
      if (poll->gone)
        return JobOutcome{true, fmt::format("impressa ✓ (job #{} saiu da fila){} [[zeva:st=printed]]", job,
                                            resumed ? " (recuperada automaticamente)" : "")};
      const uint32_t bits = poll->bits;
      // Success is tested before the faults, so a job that is complete and also carries an error
      // bit counts as printed. Faults come before Paused, so a held job on an offline printer is
      // reported as Offline and not released.
      if (bits & (job_bits::kPrinted | job_bits::kComplete))
        return JobOutcome{true, fmt::format("impressa ✓ (job #{}) [[zeva:st=printed]]", job)};
      if (auto fault = job_fault_name(bits))
        return fail(fmt::format(
            "enfileirou (job #{}) mas a impressora está {} — verifique papel/energia/conexão [[zeva:st=stuck;dev={}]]",
            job, *fault, *fault));
      if (bits & job_bits::kPaused) {
        if (resumed)
          return fail(fmt::format(
              "enfileirou (job #{}) mas segue Paused mesmo após despausar [[zeva:st=stuck;dev=Paused]]", job));
        // The effect is read from the next poll. A release on the 16th poll has none, so that job
        // is answered as still queued.
        spooler.resume_job(printer, job);
        resumed = true;
      }
    }
    clock.sleep_for(kRawWatchPause);
  }
  return JobOutcome{false, queued_text(job)};
}

std::optional<std::string_view> job_fault_name(uint32_t bits) {
  if (bits & job_bits::kPaperOut) return "PaperOut";
  if (bits & job_bits::kOffline) return "Offline";
  if (bits & job_bits::kUserIntervention) return "UserIntervention";
  if (bits & job_bits::kBlocked) return "Blocked";
  if (bits & job_bits::kError) return "Error";
  return std::nullopt;
}

Result<std::string> imprimir_raw(Spooler& spooler, Clock& clock, const std::filesystem::path& file,
                                 const std::optional<std::string>& printer) {
  PrintTrace trace(printer, "raw");
  return trace.ended(imprimir_raw(spooler, clock, file, printer, trace));
}

Result<std::string> imprimir_raw(Spooler& spooler, Clock& clock, const std::filesystem::path& file,
                                 const std::optional<std::string>& printer, PrintTrace& trace) {
  // Read before the unlink, and both before any check, so that no refusal below leaves the file
  // behind.
  auto content = read_whole(file);
  ::unlink(file.c_str());
  if (!printer) return fail("impressão raw exige nome da impressora");
  if (!content) return fail("ler bin falhou: " + content.error());
  if (content->empty()) return fail(std::string(kRawVazio));

  if (auto open = spooler.check_printer(*printer); !open)
    return fail(fmt::format("OpenPrinter falhou ({}) — a impressora '{}' existe e está online?", open.error(), *printer));

  auto job = spooler.create_raw_job(*printer, std::string(kRawDocumentName));
  if (!job) return fail("StartDocPrinter falhou: " + job.error());
  RawJob& j = **job;
  const uint32_t id = j.id();
  trace.taken(*printer, id);
  // A job that fails to open its document or to take every byte is cancelled (dropping it does).
  if (auto page = j.start_document(); !page) return fail("StartPagePrinter: " + page.error());
  TRY_VOID(write_everything(j, *content));
  // From here the job may print, and the reset only lets go of the handle. Every return above this
  // line drops an unfinished job, which cancels it.
  j.finish();
  job->reset();

  // A printer that stopped answering would make every poll fail; this gives the queued answer at
  // once instead of after 16 pauses of 250 ms, about 4 seconds.
  if (!spooler.check_printer(*printer)) return queued_text(id);
  return TRY(watch_job(spooler, clock, *printer, id)).text;
}

}  // namespace zeva::print
