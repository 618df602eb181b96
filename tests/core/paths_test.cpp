#include "core/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

using namespace zeva;

TEST(AppPaths, FollowXdgDataHomeAndMakeAPrivateTempFolder) {
  test::TempDir d;
  test::ScopedEnv xdg("XDG_DATA_HOME", (d / "data").string());
  test::ScopedEnv tmp("TMPDIR", d.path().string());
  auto p = AppPaths::for_user("viv.odevaza.dorarev");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->roaming, d / "data/viv.odevaza.dorarev");
  EXPECT_EQ(p->local, p->roaming);
  EXPECT_EQ(p->logs, p->local / "logs");
  struct stat st{};
  ASSERT_EQ(::stat(p->temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(p->temp.parent_path(), d.path());
}

TEST(AppPaths, RelativeXdgIsIgnored) {
  test::TempDir d;
  test::ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
  test::ScopedEnv home("HOME", d.path().string());
  test::ScopedEnv tmp("TMPDIR", d.path().string());
  auto p = AppPaths::for_user("id");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->roaming, d / ".local/share/id");
}

TEST(OsError, TextCarriesMessageAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text("open", 13), "open: Permission denied (os error 13)");
}
