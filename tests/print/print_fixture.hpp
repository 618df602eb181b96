// The private scheduler that the printing tests share, started once per test binary, with its
// queues:
//   "etiquetas"  raw, the default printer
//   "pdf"        raw, default paper A4 (documents reach its device as they were sent)
//   "retida"     every job arrives held, and its policy refuses to release them
//   "liberavel"  every job arrives held, and anyone may release it
//   "pausada"    disabled (stopped)
#pragma once

#include <regex>
#include <string>

#include "peers/cups_server/cups_server.hpp"
#include "print/spooler_cups.hpp"
#include "support/test_support.hpp"

namespace zeva::print::testing_support {

// Stopped when the binary ends.
inline test::CupsServer& shared_cups() {
  struct Shared {
    test::CupsServer cups;
    Shared() {
      cups.add_queue("etiquetas");
      cups.add_queue("pdf", {"-o", "media-default=iso_a4_210x297mm"});
      cups.add_locked_held_queue("retida");
      cups.add_held_queue("liberavel");
      cups.add_queue("pausada");
      cups.disable("pausada");
      cups.set_default("etiquetas");
    }
  };
  static Shared shared;
  return shared.cups;
}

// The job number in an answer such as "impressa ✓ (job #12) [[zeva:st=printed]]".
inline uint32_t job_of(const std::string& answer) {
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex("#([0-9]+)"))) return 0;
  return uint32_t(std::stoul(m[1]));
}

// The next job that reaches the queue's device after `before` jobs had.
inline std::optional<std::string> next_capture(const test::CupsServer& cups, const std::string& queue, size_t before) {
  std::string name;
  if (!test::wait_until([&] {
        auto jobs = cups.captured_jobs(queue);
        if (jobs.size() <= before) return false;
        name = jobs.back();
        return true;
      }))
    return std::nullopt;
  return test::read_file(cups.folder() / "capture" / queue / name);
}

}  // namespace zeva::print::testing_support
