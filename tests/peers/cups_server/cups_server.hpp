// A private CUPS scheduler for tests: its configuration, spool and socket in a temporary folder, the
// real `cupsd` started in the foreground and stopped with the object. Its queues write every job to
// files through a capture backend: queue "x" with the device "capture:<folder>/x" leaves job N as
// <folder>/x/job-N (the bytes the device would get) and job-N.copies (the copies it was asked for).
//
//   test::CupsServer cups;                       // no queue yet
//   cups.add_queue("etiquetas");                 // raw: bytes reach the device untouched
//   print::CupsSpooler spooler(cups.socket());   // the program's side, on this scheduler
//
// Started by root, cupsd will not run its backends as root: they run as lp, and the folders they
// write belong to lp. Started by an ordinary user, everything runs as that user; nothing needs root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zeva::test {

class CupsServer {
 public:
  CupsServer();
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // The scheduler's socket (what CUPS_SERVER names for clients).
  const std::string& socket() const { return socket_; }
  const std::filesystem::path& folder() const { return dir_; }

  // A raw queue that captures its jobs; `options` are further lpadmin arguments
  // (e.g. {"-o", "media-default=iso_a4_210x297mm"}).
  void add_queue(const std::string& name, const std::vector<std::string>& options = {});
  // A queue whose jobs arrive held and cannot be released (its policy refuses Release-Job).
  void add_locked_held_queue(const std::string& name);
  // A queue whose jobs arrive held (anyone may release them).
  void add_held_queue(const std::string& name);
  // A queue that takes only its own format ("application/vnd.zeva-etiqueta"), for which no filter
  // exists: documents (PDF, images) are refused as a format it cannot print; raw jobs still pass.
  void add_single_format_queue(const std::string& name);
  // A queue whose device never answers: its backend reports the printer offline ("offline-report")
  // and holds the job as a network printer that is switched off does.
  void add_offline_queue(const std::string& name);
  void disable(const std::string& name);
  // The queue refuses new jobs (cupsreject).
  void reject(const std::string& name);
  void set_default(const std::string& name);

  // The bytes that reached queue's device for job `id`, once they are there (none after timeout).
  std::optional<std::string> captured(const std::string& queue, uint32_t id,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The copies the device was asked for, for a captured job.
  std::string copies_of(const std::string& queue, uint32_t id) const;
  // Names of the job files captured by the queue so far, in job order.
  std::vector<std::string> captured_jobs(const std::string& queue) const;

  // Runs a CUPS client program (lpadmin, cupsdisable, ...) against this scheduler; aborts the test
  // binary's current test with its output when it fails.
  void run_client(const std::string& program, std::vector<std::string> args) const;

 private:
  void write_config() const;
  void start();
  void stop();

  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace zeva::test
