// The test's side of the fake ffmpeg (fake_ffmpeg_main.cpp): a folder of the test's own holding a
// link "ffmpeg" to the fake, its control file and the records of its runs.
//
//   zeva::test::FakeFfmpeg ff;
//   ff.behave({"exit=1"});                  // every run ends at once with status 1
//   start_something(ff.path());
//   ASSERT_TRUE(ff.wait_runs(3));
//   EXPECT_EQ(ff.runs()[0].args, expected_args);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace zeva::test {

class FakeFfmpeg {
 public:
  FakeFfmpeg();

  // The link to run, named "ffmpeg".
  std::filesystem::path path() const { return dir_.path() / "ffmpeg"; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // One line per run, the last repeating (see fake_ffmpeg_main.cpp for the words).
  void behave(const std::vector<std::string>& lines);

  struct Run {
    uint32_t pid = 0;
    std::vector<std::string> args;  // without argv[0]
    bool got_term = false;          // ended by SIGTERM
  };
  // The runs recorded so far, in the order they started (a run killed before it could write its
  // record is not among them).
  std::vector<Run> runs() const;
  size_t run_count() const;
  // Waits (a watchdog, not a timer) until at least n runs have recorded themselves.
  bool wait_runs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The fake's executable itself.
  static std::filesystem::path binary();

 private:
  TempDir dir_;
};

// True while the process exists and has not ended (a zombie counts as ended).
bool process_running(uint32_t pid);

}  // namespace zeva::test
