// The spooler over CUPS (libcups): jobs and printers of the scheduler that `CUPS_SERVER` (or the
// client configuration) names, or of the one given to the constructor.
#pragma once

#include <memory>
#include <string>

#include "print/spooler.hpp"

namespace zeva::print {

class CupsSpooler final : public Spooler {
 public:
  // server: a host name or the path of the scheduler's socket; empty for libcups' own choice.
  explicit CupsSpooler(std::string server = {}) : server_(std::move(server)) {}

  Result<void> check_printer(const std::string& printer) override;
  Result<std::unique_ptr<RawJob>> create_raw_job(const std::string& printer, const std::string& title) override;
  Result<JobPoll> poll_job(const std::string& printer, uint32_t job) override;
  void resume_job(const std::string& printer, uint32_t job) override;
  std::vector<PrinterEntry> list_printers() override;
  Result<DocumentQueued, DocumentRefused> print_file(const DocumentJob& job) override;

 private:
  std::string server_;
};

// A printer name that CUPS could hold: 1 to 127 bytes, no space, control character, "/", "\\",
// "?", "'", "\"" or "#". Names come from the page and end up inside a request path.
bool cups_printer_name_ok(const std::string& name);

}  // namespace zeva::print
