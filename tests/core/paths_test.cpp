/*
 * Checks where an application's folders land and how long its temporary one lives. Each test
 * points the environment at its own TempDir before calling for_user, which reads those variables,
 * creates the temporary folder and sweeps leftovers of earlier runs. Copies of an AppPaths share
 * the hold on that folder.
 */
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
  // The mask leaves only the permission bits; 0700 shuts out group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(p->temp.parent_path(), d.path());
}

TEST(AppPaths, RelativeXdgIsIgnored) {
  test::TempDir d;
  // The XDG specification accepts only absolute paths here, so the folder falls back to
  // .local/share under HOME.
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

TEST(AppPaths, TheTemporaryFolderGoesWithTheLastCopyOfThePaths) {
  test::TempDir d;
  test::ScopedEnv xdg("XDG_DATA_HOME", (d / "data").string());
  test::ScopedEnv tmp("TMPDIR", d.path().string());
  std::filesystem::path made;
  {
    auto p = AppPaths::for_user("id");
    ASSERT_TRUE(p) << p.error();
    made = p->temp;
    test::write_file(made / "impressao.pdf", "%PDF");
    AppPaths copy = *p;
    // Assigning an error destroys the AppPaths inside p; copy is now the last holder, and the
    // folder goes when the block ends.
    p = fail("gone");
    EXPECT_TRUE(std::filesystem::exists(made / "impressao.pdf")) << "a copy still holds it";
  }
  EXPECT_FALSE(std::filesystem::exists(made));
}

TEST(AppPaths, FoldersOfDeadRunsAreSweptAndThoseOfLiveRunsKept) {
  test::TempDir d;
  test::ScopedEnv xdg("XDG_DATA_HOME", (d / "data").string());
  test::ScopedEnv tmp("TMPDIR", d.path().string());
  // live must stay in scope: holding its folder is what marks that run as alive during the later
  // sweep.
  auto live = AppPaths::for_user("id");
  ASSERT_TRUE(live);
  // What runs that were killed left: their folders, held by nobody.
  std::filesystem::create_directories(d / "id-Ab12Cd/sub");
  test::write_file(d / "id-Ab12Cd/sub/x", "x");
  std::filesystem::create_directory(d / "id-zz99zz");
  // Not a run's folder: other names, a link (never followed), a file.
  std::filesystem::create_directories(d / "alvo/dentro");
  // The name has the form of a run's folder, id- and six characters, so only its being a link
  // spares it and its target.
  std::filesystem::create_directory_symlink(d / "alvo", d / "id-L1nk00");
  // Starts with id- too, but what follows is not six characters: it could belong to an application
  // named id-beta.
  std::filesystem::create_directory(d / "id-beta-Ab12Cd");
  std::filesystem::create_directory(d / "outro-Ab12Cd");
  test::write_file(d / "id-F1le00", "x");

  // This second call does the sweep, so the leftovers have to be in place before it.
  auto next = AppPaths::for_user("id");
  ASSERT_TRUE(next);
  EXPECT_FALSE(std::filesystem::exists(d / "id-Ab12Cd"));
  EXPECT_FALSE(std::filesystem::exists(d / "id-zz99zz"));
  EXPECT_TRUE(std::filesystem::exists(live->temp)) << "a live run's folder was removed";
  EXPECT_TRUE(std::filesystem::exists(next->temp));
  EXPECT_TRUE(std::filesystem::exists(d / "alvo/dentro"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / "id-L1nk00"));
  EXPECT_TRUE(std::filesystem::exists(d / "id-beta-Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(d / "outro-Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(d / "id-F1le00"));
}
