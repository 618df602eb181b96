// The private scheduler that the printing tests share, started once per test binary, with its
// queues:
//   "etiquetas"  raw, the default printer
//   "pdf"        raw, default paper A4 (documents reach its device as they were sent)
//   "retida"     every job arrives held, and its policy refuses to release them
//   "liberavel"  every job arrives held, and anyone may release it
//   "pausada"    disabled (stopped)
//   "recusa"     rejects new jobs
//   "so-etiqueta" takes only a format of its own: documents are refused, raw jobs pass
//   "desligada"  its device never answers: the printer reports itself offline
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "peers/cups_server/cups_server.hpp"
#include "print/print_trace.hpp"
#include "print/spooler_cups.hpp"
#include "support/test_support.hpp"

namespace zeva::print::testing_support {

// An answer that carries the scheduler's reason for an unknown printer: the reason's words come in the
// user's language, only the status name after them is fixed.
inline ::testing::Matcher<const std::string&> names_an_unknown_printer(const std::string& before,
                                                                       const std::string& after = "") {
  return ::testing::AllOf(::testing::StartsWith(before), ::testing::EndsWith("(client-error-not-found)" + after),
                          ::testing::SizeIs(::testing::Gt(before.size() + after.size() + 24)));
}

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
      cups.add_queue("recusa");
      cups.reject("recusa");
      cups.add_single_format_queue("so-etiqueta");
      cups.add_offline_queue("desligada");
      cups.set_default("etiquetas");
    }
  };
  static Shared shared;
  return shared.cups;
}

// The real clock, except that its sleeps last four times as long: the raw job watch's sixteen polls
// then cover about sixteen seconds, time enough for the scheduler of a busy machine to finish a job.
class PatientClock final : public Clock {
 public:
  SystemTime now_system() const override { return real_.now_system(); }
  SteadyTime now_steady() const override { return real_.now_steady(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override { return real_.sleep_for(d * 4, stop); }

 private:
  RealClock real_;
};

// The job number in an answer such as "impressa ✓ (job #12) [[zeva:st=printed]]".
inline uint32_t job_of(const std::string& answer) {
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex("#([0-9]+)"))) return 0;
  return uint32_t(std::stoul(m[1]));
}

// The first job that reaches the queue's device after `before` jobs had.
inline std::optional<std::string> next_capture(const test::CupsServer& cups, const std::string& queue, size_t before) {
  std::string name;
  if (!test::wait_until([&] {
        auto jobs = cups.captured_jobs(queue);
        if (jobs.size() <= before) return false;
        name = jobs[before];
        return true;
      }))
    return std::nullopt;
  return test::read_file(cups.folder() / "capture" / queue / name);
}

// The printing trace's lines that a capture holds, as "LEVEL message", in order.
inline std::vector<std::string> print_trace(const CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.target == kPrintLogTarget) out.push_back(std::string(level_name(r.level)) + " " + r.message);
  return out;
}

}  // namespace zeva::print::testing_support
