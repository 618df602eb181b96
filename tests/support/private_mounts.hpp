// A test that needs a file system of its own (a small disk that fills up) runs again, alone, in a
// child process of the test program that has a mount namespace of its own: `unshare --mount` as
// root, else `unshare --user --map-root-user --mount` where the system lets a user make namespaces.
// The child mounts what it needs; its mounts go with it however it ends, and nothing outside it
// ever sees them. Where no namespace can be made (a container without the right, a system that
// forbids user namespaces), the test is skipped and says why.
//
//   TEST_F(Suite, Name) {
//     ZEVA_IN_PRIVATE_MOUNTS();  // in the test program: runs the child and ends here
//     test::SmallDisk disk(folder, 1 << 20);  // in the child
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zeva::test {

// In the child that rerun_in_private_mounts started.
bool in_private_mounts();

// Runs the current test again, alone, in a child with a mount namespace of its own, and reports the
// child's failures as this test's. Answers why it is skipped when the child could not start, or
// skipped itself.
std::optional<std::string> rerun_in_private_mounts();

// A tmpfs of `bytes` (rounded up to whole pages) mounted on `folder`, made when missing, in the
// child's own namespace; unmounted when dropped.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when mounted; else the system's reason.
  const std::string& error() const { return error_; }
  // Bytes still free for the user on the disk.
  uint64_t free_bytes() const;

 private:
  std::filesystem::path folder_;
  std::string error_;
};

}  // namespace zeva::test

#define ZEVA_IN_PRIVATE_MOUNTS()                                                   \
  do {                                                                             \
    if (!::zeva::test::in_private_mounts()) {                                      \
      if (auto zeva_skip_ = ::zeva::test::rerun_in_private_mounts()) GTEST_SKIP() << *zeva_skip_; \
      return;                                                                      \
    }                                                                              \
  } while (0)
