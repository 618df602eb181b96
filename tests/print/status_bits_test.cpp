// The mapping of CUPS job and printer states onto the status bits, and the names the page sees.
#include "print/status_bits.hpp"

#include <gtest/gtest.h>

#include "print/printer_list.hpp"
#include "print/raw_print.hpp"

namespace zeva::print {
namespace {

using V = std::vector<std::string>;

TEST(StatusBits, JobStatesAndPrinterReasons) {
  // The states are IPP job states: 3 pending, 4 held, 5 processing, 6 stopped, 7 canceled, 8
  // aborted, 9 completed. The reasons are the printer's and add their bits to those of a job still
  // in the queue: state 5 with an empty tray gives printing and paper out together. For states 7
  // and 9 the job's own end decides and the tray is ignored.
  struct {
    int state;
    V reasons;
    bool gone;
    uint32_t bits;
  } cases[] = {
      {3, {"none"}, false, 0},
      {3, {"paused"}, false, 0},  // a stopped queue's jobs wait: the watch answers queued
      {4, {}, false, job_bits::kPaused},
      {5, {}, false, job_bits::kPrinting},
      {6, {}, false, 0},
      {7, {"media-empty-error"}, true, 0},
      {8, {}, false, job_bits::kError},
      {9, {"media-empty-error"}, false, job_bits::kPrinted | job_bits::kComplete},
      {5, {"media-empty-error"}, false, job_bits::kPrinting | job_bits::kPaperOut},
      {3, {"media-needed"}, false, job_bits::kPaperOut},
      {3, {"offline-report"}, false, job_bits::kOffline},
      {4, {"media-jam-error", "door-open"}, false, job_bits::kPaused | job_bits::kUserIntervention},
      {3, {"spool-area-full"}, false, job_bits::kBlocked},
      {3, {"other-error"}, false, job_bits::kError},
      // Warnings and reports are not faults.
      {3, {"media-empty-warning", "toner-low-report", "media-jam-report", "cups-waiting-for-job-completed"}, false, 0},
  };
  for (const auto& c : cases) {
    JobPoll p = job_status_from_ipp(c.state, c.reasons);
    EXPECT_EQ(p.gone, c.gone) << c.state;
    EXPECT_EQ(p.bits, c.bits) << c.state << " " << (c.reasons.empty() ? "" : c.reasons[0]);
  }
}

TEST(StatusBits, EveryReasonKeywordCountsAsAnError) {
  // The rows come from the mapping table itself, so a keyword added there is tested without a
  // change here. State 3 sets no bits of its own, which lets the result equal the row's bits
  // exactly.
  for (const auto& row : reason_table()) {
    std::string kw(row.keyword);
    EXPECT_EQ(printer_status_from_ipp(3, V{kw}), row.printer) << kw;
    // This keyword already ends in a severity suffix, so a second one would make a reason that
    // isn't in the table.
    if (kw != "offline-report") {
      EXPECT_EQ(printer_status_from_ipp(3, V{kw + "-error"}), row.printer) << kw;
    }
    EXPECT_EQ(job_status_from_ipp(3, V{kw}).bits, row.job) << kw;
  }
}

TEST(StatusBits, PrinterNamesAsTheListsShowThem) {
  // These are IPP printer states: 3 idle, 4 processing, 5 stopped. A stopped printer reads Paused
  // unless a stronger reason is present, as offline is here.
  struct {
    int state;
    V reasons;
    const char* name;
  } cases[] = {
      {3, {"none"}, "Normal"},
      {4, {}, "Normal"},
      {5, {"paused"}, "Paused"},
      {5, {"offline-report"}, "Offline"},
      {3, {"media-empty-error", "other-error"}, "PaperOut"},
      {5, {"other"}, "Paused"},
      {3, {"other-error"}, "Error"},
      {3, {"toner-low-warning"}, "Normal"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nome_do_status_da_impressora(printer_status_from_ipp(c.state, c.reasons)), c.name) << c.name;

  // The bits' own order decides, whatever else is set.
  struct {
    uint32_t bits;
    const char* name;
  } bits[] = {{0x81, "Offline"}, {0x3, "Paused"}, {0x12, "PaperOut"}, {0x400, "Normal"}, {0x0, "Normal"}};
  // Printer bits have their own meaning: 0x80 is offline here, while in a job's bits it means
  // printed. Offline wins over paused (0x81) and paused over error (0x3). A bit without a name,
  // such as 0x400, reads Normal.
  for (const auto& b : bits) EXPECT_EQ(nome_do_status_da_impressora(b.bits), b.name) << b.bits;
}

// The most telling fault is named first: 0x600 gives UserIntervention ahead of Blocked, and 0x22
// gives Offline ahead of Error. Paused (0x1) and printing (0x10) are not faults and have no name,
// which leaves a paused job to the release step.
TEST(StatusBits, StuckJobNamesInTheirOrder) {
  struct {
    uint32_t bits;
    std::optional<std::string_view> name;
  } cases[] = {{0x41, "PaperOut"}, {0x600, "UserIntervention"}, {0x22, "Offline"}, {0x202, "Blocked"},
               {0x2, "Error"},     {0x1, std::nullopt},          {0x10, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(job_fault_name(c.bits), c.name) << c.bits;
}

}  // namespace
}  // namespace zeva::print
