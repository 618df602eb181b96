// The trace that printing leaves in the program's log, so that support can follow a print that
// failed: one line when the scheduler takes a job (its printer, number and kind), and one line when
// the print ends or is refused, with the text the page got. A refusal before any job exists (an
// empty document, an unknown printer, a failed download) has that second line only, and so has a
// document the scheduler refused after it had made its job (which names the job).
//
//   [zeva_crm_lib::print_commands][INFO] [print] job 12 taken by the scheduler: printer 'pdf', pdf
//   [zeva_crm_lib::print_commands][INFO] [print] job 12 on 'pdf' (pdf) answered: ""
//   [zeva_crm_lib::print_commands][WARN] [print] raw print on 'etiquetas' refused: conteúdo raw vazio — ...
//
// Nothing of a document is logged. Texts from outside (the page's printer name, answers that quote an
// address or a scheduler) are logged with control characters escaped, the credentials, query and
// fragment of any address left out (a download's address may carry a token), and at most
// kLoggedTextMax bytes of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zeva::print {

inline constexpr std::string_view kPrintLogTarget = "zeva_crm_lib::print_commands";
inline constexpr size_t kLoggedTextMax = 600;

// `text` as the log may hold it (above).
std::string text_for_log(std::string_view text);

// The trace of one print, from the command that answers the page; used by one thread at a time.
class PrintTrace {
 public:
  // printer: as the page named it; none for the default printer.
  explicit PrintTrace(std::optional<std::string> printer, std::string kind = {})
      : printer_(std::move(printer)), kind_(std::move(kind)) {}

  // What is printed ("raw", "pdf", "png", "html"), once the payload has said it.
  void set_kind(std::string kind) { kind_ = std::move(kind); }
  // The scheduler took the job, on `printer` (the default printer resolved): one line.
  void taken(const std::string& printer, uint32_t job);
  // The scheduler made the job but refused its document and it was cancelled: no line of its own,
  // the end's line names the job.
  void cancelled(const std::string& printer, uint32_t job) {
    printer_ = printer;
    job_ = job;
  }
  // The page's answer: one line, INFO for an answer, WARN for an error. Answers it unchanged.
  Result<std::string> ended(Result<std::string> answer);

 private:
  std::optional<std::string> printer_;
  std::string kind_;
  std::optional<uint32_t> job_;
};

}  // namespace zeva::print
