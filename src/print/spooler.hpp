// The print spooler as the printing commands see it. One implementation talks to CUPS
// (spooler_cups.cpp); tests of the job watch script one of their own.
//
// Error texts are the spooler's own description, for the page after a Portuguese prefix, e.g.
// "The printer or class does not exist. (client-error-not-found)".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "print/status_bits.hpp"

namespace zeva::print {

// One printer as the lists show it, in the spooler's order.
struct PrinterEntry {
  std::string name;
  std::string media;    // the default paper form ("A4", "Letter"), or empty
  uint32_t status = 0;  // printer_bits
  bool is_default = false;
};

// A raw job being written. Dropping a job that was neither finished nor cancelled cancels it, so
// that a job cut short never prints truncated.
class RawJob {
 public:
  virtual ~RawJob() = default;
  virtual uint32_t id() const = 0;
  // Opens the job's one document (the data goes to the device untouched).
  virtual Result<void> start_document() = 0;
  // Hands bytes to the spooler; answers how many it took (0 means it refused them).
  virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
  // Closes the document: the job may print. The spooler's answer is for the watch to find out.
  virtual void finish() = 0;
  // Withdraws the job: nothing of it prints.
  virtual void cancel() = 0;
};

// A file printed as a document: the spooler's filters render it (PDF, PNG, ...).
struct DocumentJob {
  std::filesystem::path file;
  std::optional<std::string> printer;  // none: the user's default printer
  std::string title;
  uint32_t copies = 1;
  std::optional<std::string> media;  // a paper size keyword ("iso_a4_210x297mm"); none: the printer's
};

// A document the spooler took: its job, on the printer that has it (the default printer resolved).
struct DocumentQueued {
  uint32_t id = 0;
  std::string printer;
};

// IPP status codes that the printing paths tell apart (RFC 8011, 13.1.5).
namespace ipp_status {
inline constexpr int kNotFound = 0x0406;            // client-error-not-found
inline constexpr int kServiceUnavailable = 0x0502;  // server-error-service-unavailable
}  // namespace ipp_status

// A document the spooler would not take: its status code and the scheduler's own reason, e.g.
// "Destination \"x\" is not accepting jobs. (server-error-not-accepting-jobs)".
struct DocumentRefused {
  int code = 0;
  std::string text;
  // The job the scheduler had made before it refused the document (then cancelled); none when it
  // refused before making one.
  std::optional<DocumentQueued> job = std::nullopt;
  // The printer does not exist or the scheduler cannot be reached.
  bool unavailable() const { return code == ipp_status::kNotFound || code == ipp_status::kServiceUnavailable; }
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Whether the printer exists and answers; the error says why not.
  virtual Result<void> check_printer(const std::string& printer) = 0;
  // Creates a job on the printer (nothing printable yet).
  virtual Result<std::unique_ptr<RawJob>> create_raw_job(const std::string& printer, const std::string& title) = 0;
  // The job's status bits, or gone. An error is a poll that got no answer.
  virtual Result<JobPoll> poll_job(const std::string& printer, uint32_t job) = 0;
  // Asks for a held job to go on; the outcome shows in the next poll.
  virtual void resume_job(const std::string& printer, uint32_t job) = 0;
  // Never fails: a spooler that cannot be asked gives an empty list.
  virtual std::vector<PrinterEntry> list_printers() = 0;
  // Queues the file: the job exists once this answers. Refused when the scheduler cannot be reached,
  // the printer is unknown, the queue rejects jobs or cannot print the document's format.
  virtual Result<DocumentQueued, DocumentRefused> print_file(const DocumentJob& job) = 0;
};

}  // namespace zeva::print
