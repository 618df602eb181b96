// Raw jobs: the write loop and the watch against a scripted spooler (every status the watch must
// tell apart), then the same path against the private scheduler.
#include "print/raw_print.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "core/text.hpp"
#include "print/print_files.hpp"
#include "print/print_fixture.hpp"

namespace zeva::print {
namespace {

using namespace std::chrono_literals;
using testing_support::job_of;
using testing_support::names_an_unknown_printer;
using testing_support::shared_cups;

// A spooler that answers from a script and records what it was asked.
struct ScriptedSpooler final : Spooler {
  // The job keeps its whole state in the spooler it refers to, so a test can still read the
  // outcome after imprimir_raw has destroyed the job. The spooler must outlive the job.
  struct Job final : RawJob {
    ScriptedSpooler& s;
    explicit Job(ScriptedSpooler& sp) : s(sp) {}
    // A job dropped halfway counts as cancelled. After finish() this call changes nothing, because
    // cancel() looks at the finished flag first.
    ~Job() override { cancel(); }
    uint32_t id() const override { return 7; }
    Result<void> start_document() override { return {}; }
    // Each script entry is either an error or the largest number of bytes to accept. The count is
    // capped by what is offered: an entry of 100 against 18 remaining bytes stores and returns 18.
    // The call is counted before the script is consulted, so failed writes count too.
    Result<size_t> write(std::span<const uint8_t> bytes) override {
      ++s.writes;
      // Calling front() on an empty deque is undefined, so a write beyond the script becomes an
      // ordinary error that the test will see.
      if (s.takes.empty()) return fail("the script has no more writes");
      auto take = s.takes.front();
      s.takes.pop_front();
      if (!take) return unexpected(take.error());
      size_t n = std::min(*take, bytes.size());
      s.written.append(reinterpret_cast<const char*>(bytes.data()), n);
      return n;
    }
    // The first of finish() and cancel() wins: each checks the other's flag, so both flags can't
    // be set on one job.
    void finish() override {
      if (!s.finished && !s.cancelled) s.finished = true;
    }
    void cancel() override {
      if (!s.finished) s.cancelled = true;
    }
  };

  std::deque<Result<size_t>> takes;
  std::deque<Result<JobPoll>> polls;
  std::string written;
  int writes = 0, polled = 0, resumes = 0, created = 0;
  bool finished = false, cancelled = false;

  Result<void> check_printer(const std::string&) override { return {}; }
  Result<std::unique_ptr<RawJob>> create_raw_job(const std::string&, const std::string& title) override {
    EXPECT_EQ(title, "ZEVA Label");
    ++created;
    return std::unique_ptr<RawJob>(new Job(*this));
  }
  Result<JobPoll> poll_job(const std::string&, uint32_t job) override {
    EXPECT_EQ(job, 7u);
    ++polled;
    // Once the script runs out, the answer says neither printed nor faulty. The watch then goes on
    // until its own limit, which is how the queued answer is reached.
    if (polls.empty()) return JobPoll{};
    auto p = polls.front();
    polls.pop_front();
    return p;
  }
  void resume_job(const std::string&, uint32_t) override { ++resumes; }
  std::vector<PrinterEntry> list_printers() override { return {}; }
  Result<DocumentQueued, DocumentRefused> print_file(const DocumentJob&) override { return DocumentQueued{}; }
};

JobPoll bits(uint32_t b) { return JobPoll{false, b}; }
const JobPoll kGone{true, 0};

struct RawScripted : ::testing::Test {
  test::TempDir dir;
  ManualClock clock{SystemTime{}, true};
  ScriptedSpooler spooler;

  // The file is written again for each print, because imprimir_raw removes the file it is given.
  std::filesystem::path file(std::string_view content) {
    auto p = dir / "job.bin";
    test::write_file(p, content);
    return p;
  }
  Result<std::string> run(std::string_view content = "^XA^XZ") {
    // One write that takes the entire content. The entry goes to the back of the script, so a test
    // that has left other entries there would see those used first.
    spooler.takes.push_back(content.size());
    return imprimir_raw(spooler, clock, file(content), "etiquetas");
  }
};

TEST_F(RawScripted, TheWatchTellsPrintedStuckAndQueuedApart) {
  const Result<JobPoll> no_answer = fail("server down");
  // Each row scripts the polls and gives the expected answer and number of releases. A job showing
  // only 0x1 is released once; if the next poll shows 0x1 again, it is stuck. A fault bit is
  // judged before the pause: 0x41 answers PaperOut with no release. A release is mentioned in the
  // answer when the job then leaves the queue, but not when a poll reports it printed, as 0x1080
  // does after 0x1.
  struct {
    std::vector<Result<JobPoll>> polls;
    bool ok;
    std::string answer;
    int resumes;
  } cases[] = {
      {{kGone}, true, "impressa ✓ (job #7 saiu da fila) [[zeva:st=printed]]", 0},
      {{bits(0x10), bits(0x1), kGone}, true,
       "impressa ✓ (job #7 saiu da fila) (recuperada automaticamente) [[zeva:st=printed]]", 1},
      {{bits(0x1), bits(0x1080)}, true, "impressa ✓ (job #7) [[zeva:st=printed]]", 1},
      {{bits(0x1), bits(0x1)}, false,
       "enfileirou (job #7) mas segue Paused mesmo após despausar [[zeva:st=stuck;dev=Paused]]", 1},
      {{bits(0x41)}, false,
       "enfileirou (job #7) mas a impressora está PaperOut — verifique papel/energia/conexão "
       "[[zeva:st=stuck;dev=PaperOut]]",
       0},
      {{bits(0x600)}, false,
       "enfileirou (job #7) mas a impressora está UserIntervention — verifique papel/energia/conexão "
       "[[zeva:st=stuck;dev=UserIntervention]]",
       0},
      // Printed wins over a fault bit.
      {{bits(0x82)}, true, "impressa ✓ (job #7) [[zeva:st=printed]]", 0},
      // A poll without an answer tells nothing; the job is not taken for printed.
      {{no_answer, no_answer, bits(0x80)}, true, "impressa ✓ (job #7) [[zeva:st=printed]]", 0},
      {{}, true, "enfileirada (job #7) — aguardando a impressora [[zeva:st=queued]]", 0},
  };
  for (const auto& c : cases) {
    // A new spooler for each row clears the counters, the written bytes and any leftover script.
    // This also makes the poll count after the loop belong to the last row alone, the one with no
    // scripted polls.
    spooler = ScriptedSpooler{};
    spooler.polls.assign(c.polls.begin(), c.polls.end());
    auto r = run();
    // This must stop the test on a mismatch, since the next line reads the value or the error
    // according to the expected outcome.
    ASSERT_EQ(bool(r), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *r : r.error(), c.answer);
    EXPECT_EQ(spooler.resumes, c.resumes) << c.answer;
    EXPECT_EQ(spooler.written, "^XA^XZ");
  }
  // The queued answer came after the sixteenth poll, about four seconds in.
  EXPECT_EQ(spooler.polled, 16);
}

// The content has 28 bytes. The writes take 5, 5 and then the remaining 18, although the last
// entry would allow 100. A loop that offered the content from its start again would leave repeated
// bytes in the written text.
TEST_F(RawScripted, WritesOnFromWhereTheSpoolerLeftOff) {
  const std::string content = "^XA^FO50,50^FDetiqueta^FS^XZ";
  spooler.takes = {5, 5, 100};
  spooler.polls = {kGone};
  auto r = imprimir_raw(spooler, clock, file(content), "etiquetas");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(spooler.written, content);
  EXPECT_EQ(spooler.writes, 3);
  EXPECT_TRUE(spooler.finished);
}

// In both rows the spooler takes 4 of the 10 bytes and then fails or accepts nothing. Accepting 0
// bytes has to end the loop as an error, because the loop would otherwise make no progress. The
// job is cancelled, and no poll follows since there is nothing left to watch.
TEST_F(RawScripted, AJobThatCannotTakeEveryByteIsCancelledNotPrintedTruncated) {
  struct {
    std::deque<Result<size_t>> takes;
    std::string error;
  } cases[] = {
      {{4, Result<size_t>(fail("Broken pipe (os error 32)"))}, "WritePrinter: Broken pipe (os error 32)"},
      {{4, 0}, "WritePrinter escreveu 0 bytes (spooler recusou)"},
  };
  for (const auto& c : cases) {
    spooler = ScriptedSpooler{};
    spooler.takes = c.takes;
    auto r = imprimir_raw(spooler, clock, file("0123456789"), "etiquetas");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(spooler.cancelled);
    EXPECT_FALSE(spooler.finished);
    EXPECT_EQ(spooler.polled, 0);
  }
}

TEST_F(RawScripted, EmptyContentIsRefusedBeforeTheSpooler) {
  // With this script a watch would report the job as printed at once, so a run that went past the
  // empty check would succeed and fail the test. The file is removed even though no job was
  // created.
  spooler.polls = {kGone};
  auto p = file("");
  auto r = imprimir_raw(spooler, clock, p, "etiquetas");
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error(), "conteúdo raw vazio — nada foi enviado à impressora");
  EXPECT_EQ(spooler.created, 0);
  EXPECT_EQ(spooler.polled, 0);
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_F(RawScripted, TheFileIsRemovedWhateverHappens) {
  auto p = file("^XA^XZ");
  // Without a printer name the print is refused before any write, and the file still has to go.
  auto r = imprimir_raw(spooler, clock, p, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "impressão raw exige nome da impressora");
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(spooler.writes, 0);

  // A file that can't be read gives the system's own reason after the prefix. It is also the one
  // case here where there is nothing to remove.
  auto missing = imprimir_raw(spooler, clock, dir / "nada.bin", "etiquetas");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ler bin falhou: open: No such file or directory (os error 2)");
}

// ---- against the private scheduler

struct RawCups : ::testing::Test {
  // The server is shared between tests, so job numbers depend on what ran before. The tests read
  // the number from the answer with job_of instead of expecting a fixed one.
  test::CupsServer& cups = shared_cups();
  // Passed by the tests whose answer depends on what a real device or its backend does. Where the
  // outcome doesn't need that progress, the tests pass a ManualClock.
  testing_support::PatientClock patient;
  CupsSpooler spooler{cups.socket()};
  test::TempDir dir;

  Result<std::string> print(const std::string& printer, std::string_view content, Clock& clock) {
    auto p = dir / "job.bin";
    test::write_file(p, content);
    return imprimir_raw(spooler, clock, p, printer);
  }
};

TEST_F(RawCups, TheDeviceGetsTheBytesAsSent) {
  std::string content;
  // Multiplying by 7, an odd number, makes each run of 256 bytes hold all 256 values, including
  // zero and those above 127. Adding i / 256 shifts each run by one from the run before, so a lost
  // or repeated block of 256 bytes shows up as a difference.
  for (int i = 0; i < 300000; ++i) content.push_back(char(i * 7 + i / 256));
  auto r = print("etiquetas", content, patient);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(starts_with(*r, "impressa ✓ (job #")) << *r;
  EXPECT_TRUE(ends_with(*r, "[[zeva:st=printed]]")) << *r;
  auto got = cups.captured("etiquetas", job_of(*r));
  ASSERT_TRUE(got);
  // The comparison is made inside EXPECT_TRUE so that a mismatch prints the two sizes and not
  // 300000 raw bytes.
  EXPECT_TRUE(*got == content) << "captured " << got->size() << " bytes of " << content.size();
  EXPECT_EQ(cups.copies_of("etiquetas", job_of(*r)), "1");
}

TEST_F(RawCups, HeldAndPausedQueuesAsTheWatchSeesThem) {
  ManualClock instant{SystemTime{}, true};
  // Held, and the queue's policy refuses the release: stuck.
  auto held = print("retida", "^XA^XZ", instant);
  ASSERT_FALSE(held);
  // The expected text takes its job number from the answer itself, so the wording is checked
  // exactly while the number may be any.
  EXPECT_EQ(held.error(), fmt::format("enfileirou (job #{}) mas segue Paused mesmo após despausar "
                                      "[[zeva:st=stuck;dev=Paused]]",
                                      job_of(held.error())));
  // A printer that does not answer: its backend says so while the job waits at the device.
  auto off = print("desligada", "^XA^XZ", patient);
  ASSERT_FALSE(off) << *off;
  EXPECT_EQ(off.error(), fmt::format("enfileirou (job #{}) mas a impressora está Offline — verifique "
                                     "papel/energia/conexão [[zeva:st=stuck;dev=Offline]]",
                                     job_of(off.error())));
  // A disabled queue keeps the job waiting: queued once the watch runs out.
  auto waiting = print("pausada", "^XA^XZ", instant);
  ASSERT_TRUE(waiting) << waiting.error();
  // The job is pending, not held, and a printer reason of "paused" sets no job bit. The watch
  // therefore finds nothing to release and no fault, and ends with a successful queued answer.
  EXPECT_EQ(*waiting, fmt::format("enfileirada (job #{}) — aguardando a impressora [[zeva:st=queued]]",
                                  job_of(*waiting)));
  // The comparison above takes its number from the same answer and would accept a job #0, so this
  // check rules that out.
  EXPECT_NE(job_of(*waiting), 0u);
}

// This is the counterpart of "retida": here the release is accepted, so the held job goes on to
// the device. The captured bytes prove that it printed, beyond what the answer says.
TEST_F(RawCups, AHeldJobIsReleasedOnceAndPrints) {
  auto r = print("liberavel", "^XA^FDsolta^XZ", patient);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("[[zeva:st=printed]]"), std::string::npos) << *r;
  EXPECT_EQ(cups.captured("liberavel", job_of(*r)), "^XA^FDsolta^XZ");
}

TEST_F(RawCups, AnUnknownPrinterIsNamedInTheAnswer) {
  ManualClock instant{SystemTime{}, true};
  auto unknown = print("nao-existe", "x", instant);
  ASSERT_FALSE(unknown);
  // The text between the two fixed parts comes from the scheduler, so it goes through a matcher
  // instead of an exact comparison.
  EXPECT_THAT(unknown.error(), names_an_unknown_printer("OpenPrinter falhou (",
                                                        ") — a impressora 'nao-existe' existe e está online?"));
  // A name that is no queue's name is refused by the program itself, in its own words.
  auto bad = print("../jobs", "x", instant);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "OpenPrinter falhou (invalid printer name (client-error-not-found)) — a impressora "
                         "'../jobs' existe e está online?");
}

TEST_F(RawCups, RefusalsNameTheSchedulersReason) {
  ManualClock instant{SystemTime{}, true};
  auto rejected = print("recusa", "^XA^XZ", instant);
  ASSERT_FALSE(rejected) << *rejected;
  // The queue exists, so the refusal comes under StartDocPrinter and not under OpenPrinter. Only
  // this prefix and the IPP status keyword are checked; the scheduler's sentence between them is
  // left open.
  EXPECT_TRUE(starts_with(rejected.error(), "StartDocPrinter falhou: ")) << rejected.error();
  EXPECT_NE(rejected.error().find("(server-error-not-accepting-jobs)"), std::string::npos) << rejected.error();

  // No scheduler at the address: the answer names the socket and why it cannot be reached.
  test::TempDir gone;
  // The directory exists but the socket file doesn't, which is why connect answers "No such file
  // or directory" (error 2) and not a refused connection.
  const std::string socket = (gone / "cups.sock").string();
  CupsSpooler nowhere(socket);
  auto p = dir / "job.bin";
  test::write_file(p, "^XA^XZ");
  auto r = imprimir_raw(nowhere, instant, p, "etiquetas");
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error(), "OpenPrinter falhou (cannot reach the print scheduler at " + socket +
                           ": connect: No such file or directory (os error 2)) — a impressora 'etiquetas' existe e "
                           "está online?");
}

// A raw print's trace: the job taken and the answer; a print that the scheduler refused before any job
// existed, the answer only.
TEST_F(RawCups, TheJobAndTheAnswerAreLogged) {
  // The capture has to exist before the first print, or the line about the taken job would be
  // missed.
  ScopedLogCapture logs;
  auto printed = print("etiquetas", "^XA^FDrastro^XZ", patient);
  ASSERT_TRUE(printed) << printed.error();
  ManualClock instant{SystemTime{}, true};
  auto rejected = print("recusa", "^XA^XZ", instant);
  ASSERT_FALSE(rejected) << *rejected;
  const uint32_t id = job_of(*printed);
  // The whole vector is compared, so an extra line, a missing one or a different order fails. The
  // refused print adds a single warning, with the same text that its caller received.
  EXPECT_EQ(testing_support::print_trace(*logs),
            (std::vector<std::string>{
                fmt::format("INFO [print] job {} taken by the scheduler: printer 'etiquetas', raw", id),
                fmt::format("INFO [print] job {} on 'etiquetas' (raw) answered: \"{}\"", id, *printed),
                "WARN [print] raw print on 'recusa' refused: " + rejected.error(),
            }));
}

TEST_F(RawCups, ACancelledJobNeverReachesTheDevice) {
  auto job = spooler.create_raw_job("etiquetas", "ZEVA Label");
  ASSERT_TRUE(job) << job.error();
  const uint32_t id = (*job)->id();
  ASSERT_TRUE((*job)->start_document());
  // The 10 bytes are the full length of the literal without its closing zero. The label is left
  // without its ^XZ end, and the document is open when the job is cancelled.
  ASSERT_TRUE((*job)->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("^XA^FDmeia"), 10)));
  (*job)->cancel();
  auto poll = spooler.poll_job("etiquetas", id);
  ASSERT_TRUE(poll) << poll.error();
  // A cancelled job is gone from the queue just as a printed one is, so this alone doesn't show
  // that nothing was printed. The check of the device's capture below settles that.
  EXPECT_TRUE(poll->gone);
  EXPECT_FALSE(cups.captured("etiquetas", id, 300ms));
}

}  // namespace
}  // namespace zeva::print
