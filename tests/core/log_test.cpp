/*
 * Covers a log line's way from its format, through the process-wide Logger and its level filter,
 * to a file kept within a size limit. The Logger tests read lines back from a capture, while the
 * file tests hand LogFileSink a finished line and then look at the bytes on disk. The sink adds a
 * newline, which counts towards the limit.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace zeva;

namespace {

SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // Built from sys_days, so the time is UTC and the expected text does not depend on the machine's
  // time zone.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(LogFormat, LineIsUtcWithZeroPaddedFieldsTargetAndLevel) {
  EXPECT_EQ(format_log_line(utc(2026, 12, 14, 18, 52, 31), Level::Info, "zeva_crm_lib", "[ZEVA Desktop] Application started"),
            "[2026-12-14][18:52:31][zeva_crm_lib][INFO] [ZEVA Desktop] Application started");
  // The 999 ms are cut off, not rounded up: the line still says 05.
  EXPECT_EQ(format_log_line(utc(2001, 1, 2, 3, 4, 5) + std::chrono::milliseconds(999), Level::Warn, "t", "m"),
            "[2001-01-02][03:04:05][t][WARN] m");
  EXPECT_EQ(format_log_line(utc(2026, 1, 1, 0, 0, 0), Level::Error, "zeva_crm_lib::abertura", "x"),
            "[2026-01-01][00:00:00][zeva_crm_lib::abertura][ERROR] x");
}

TEST(Logger, UsesInjectedClockAndDropsDebugAndTrace) {
  auto clock = std::make_shared<ManualClock>(utc(2026, 12, 14, 18, 52, 31));
  Logger::instance().set_clock(clock);
  ScopedLogCapture cap;
  log(Level::Error, "a", "e");
  log(Level::Warn, "a", "w");
  log(Level::Info, "zeva_crm_lib", "i");
  log(Level::Debug, "zeva_crm_lib", "d");
  log(Level::Trace, "zeva_crm_lib::celular_whatsapp", "t");
  // The Logger outlives this test, so the manual clock must be taken out or later tests would get
  // its frozen time.
  Logger::instance().set_clock(nullptr);
  auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[2026-12-14][18:52:31][zeva_crm_lib][INFO] i");
  EXPECT_FALSE(cap->contains("d"));
}

TEST(LogFile, LineThatWouldPassTheLimitStartsAFreshFileHoldingOnlyIt) {
  test::TempDir dir;
  const fs::path file = dir / "logs/ZEVA CRM.log";
  fs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary) << std::string(4'999'990, 'x'); }
  // Opening picks up the 4,999,990 bytes already there; 20 more would make 5,000,010, past the
  // limit of 5,000,000, so the write drops the old content first.
  auto sink = LogFileSink::open(file);
  ASSERT_TRUE(sink);
  const std::string line(19, 'y');  // 19 bytes + newline = 20
  (*sink)->write(LogRecord{Level::Info, "t", line}, line);
  EXPECT_EQ(test::read_file(file), line + "\n");
  EXPECT_EQ((*sink)->size(), 20u);
}

TEST(LogFile, LineThatFitsExactlyIsAppended) {
  test::TempDir dir;
  const fs::path file = dir / "a.log";
  { std::ofstream(file, std::ios::binary) << std::string(4'999'980, 'x'); }
  auto sink = LogFileSink::open(file);
  ASSERT_TRUE(sink);
  const std::string line(19, 'y');
  (*sink)->write(LogRecord{Level::Info, "t", line}, line);
  // 4,999,980 + 20 is exactly the limit, which a write may reach but not pass.
  EXPECT_EQ(fs::file_size(file), 5'000'000u);
  // The next line would pass the limit: fresh file.
  (*sink)->write(LogRecord{Level::Info, "t", "z"}, "z");
  EXPECT_EQ(test::read_file(file), "z\n");
}

TEST(LogFile, FileAtOrPastTheLimitAtStartIsDeletedFirst) {
  // Opening is stricter than writing: a file already at 5,000,000 bytes has no room for another
  // line, so it goes at once.
  for (uint64_t size : {uint64_t{5'000'000}, uint64_t{6'000'000}}) {
    test::TempDir dir;
    const fs::path file = dir / "b.log";
    { std::ofstream(file, std::ios::binary) << std::string(size, 'x'); }
    auto sink = LogFileSink::open(file);
    ASSERT_TRUE(sink);
    EXPECT_EQ((*sink)->size(), 0u);
    (*sink)->write(LogRecord{Level::Info, "t", "first"}, "first");
    EXPECT_EQ(test::read_file(file), "first\n") << size;
  }
}

TEST(LogFile, OversizedSingleLineInEmptyFileIsStillWritten) {
  // "A non-empty file": a line longer than the limit goes into an empty file as it is.
  test::TempDir dir;
  // With a limit of 10, the first line takes 14 bytes. The file is then non-empty and past the
  // limit, so the next line replaces it.
  auto sink = LogFileSink::open(dir / "c.log", 10);
  ASSERT_TRUE(sink);
  (*sink)->write(LogRecord{Level::Info, "t", "0123456789abc"}, "0123456789abc");
  EXPECT_EQ(test::read_file(dir / "c.log"), "0123456789abc\n");
  (*sink)->write(LogRecord{Level::Info, "t", "next"}, "next");
  EXPECT_EQ(test::read_file(dir / "c.log"), "next\n");
}

TEST(LogFile, CreatesTheLogFolder) {
  test::TempDir dir;
  auto sink = LogFileSink::open(dir / "x/y/logs/ZEVA CRM.log");
  ASSERT_TRUE(sink);
  EXPECT_TRUE(fs::exists(dir / "x/y/logs/ZEVA CRM.log"));
}

}  // namespace
