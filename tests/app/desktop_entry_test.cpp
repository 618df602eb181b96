// The desktop entry, icons and metainfo: as `cmake --install` places them, checked by the desktop's
// own validators and by xdg-mime's look-up of the rizized: handler; and as the program writes them for
// its user at start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/desktop_integration.hpp"
#include "core/fd.hpp"
#include "platform/process.hpp"
#include "shell/modules/stored_file.hpp"
#include "support/bad_stored_files.hpp"
#include "support/test_support.hpp"

namespace zeva::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;

struct Ran {
  int code = -1;
  std::string out;
};

// Runs a tool from an argument vector with extra environment variables; stdout and stderr together.
Ran run(const std::string& program, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env = {}) {
  Ran r;
  auto tool = platform::find_on_path(program);
  if (!tool) {
    r.out = program + " is not installed (scripts/setup installs it)";
    return r;
  }
  test::TempDir d;
  platform::Command c;
  c.program = *tool;
  c.args = std::move(args);
  c.env = std::move(env);
  c.out = platform::Stdio::Pipe;
  c.err = platform::Stdio::Pipe;
  auto child = platform::spawn(c);
  if (!child) {
    r.out = child.error();
    return r;
  }
  UniqueFd out = child->take_stdout(), err = child->take_stderr();
  for (int fd : {out.get(), err.get()}) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  }
  auto st = child->wait();
  r.code = st && st->code() ? *st->code() : -1;
  return r;
}

// The PNG's width and height from its header.
std::pair<uint32_t, uint32_t> png_size(const fs::path& p) {
  std::string b = read_file(p);
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
  };
  return {be(16), be(20)};
}

const std::string kId = "viv.odevaza.dorarev";

TEST(DesktopFiles, TheInstalledEntryIconsAndMetainfoValidateAndTheSchemeResolvesToTheEntry) {
  const char* bin = std::getenv("ZEVA_BINARY_DIR");
  ASSERT_TRUE(bin) << "CTest passes ZEVA_BINARY_DIR";
  test::TempDir d;
  const fs::path prefix = d / "prefix";
  auto inst = run("cmake", {"--install", bin, "--component", "desktop", "--prefix", prefix.string()});
  ASSERT_EQ(inst.code, 0) << inst.out;
  const fs::path share = prefix / "share";
  const fs::path entry = share / "applications" / (kId + ".desktop");
  const fs::path meta = share / "metainfo" / (kId + ".metainfo.xml");

  auto v = run("desktop-file-validate", {entry.string()});
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_TRUE(v.out.empty()) << v.out;  // no warning either
  auto m = run("appstreamcli", {"validate", "--no-net", "--pedantic", meta.string()});
  EXPECT_EQ(m.code, 0) << m.out;

  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=" + (prefix / "bin/zeva-crm-desktop").string() + " %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/rizized;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=" + kId + "\n"), std::string::npos) << text;
  EXPECT_NE(read_file(meta).find("<release version=\"1.0.52124\""), std::string::npos);

  for (uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(share / "icons/hicolor" / dim / "apps" / (kId + ".png")), std::make_pair(size, size)) << dim;
  }

  // The desktop's look-up of the scheme's handler, in an XDG home of the test's own.
  auto u = run("update-desktop-database", {(share / "applications").string()});
  ASSERT_EQ(u.code, 0) << u.out;
  std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_DIRS", share.string()},
                                                          {"XDG_DATA_HOME", (d / "home/data").string()},
                                                          {"XDG_CONFIG_HOME", (d / "home/config").string()},
                                                          {"XDG_CONFIG_DIRS", (d / "home/etc").string()},
                                                          {"HOME", (d / "home").string()},
                                                          {"XDG_CURRENT_DESKTOP", ""}};
  auto q = run("xdg-mime", {"query", "default", "x-scheme-handler/rizized"}, env);
  EXPECT_EQ(q.code, 0) << q.out;
  EXPECT_EQ(q.out, kId + ".desktop\n");
}

TEST(DesktopFiles, TheProgramWritesItsEntryAndIconsForItsUserOnce) {
  test::TempDir d;
  DesktopFolders f{d / "data", {d / "system"}, {}};
  const fs::path program = d / "Meus Programas/zeva \"crm\"/zeva-crm-desktop";
  const config::Icon icon = config::default_window_icon();
  ASSERT_EQ(install_for_user(f, program, icon).value_or(false), true);
  const fs::path entry = d / "data/applications" / (kId + ".desktop");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(png_size(d / "data/icons/hicolor/48x48/apps" / (kId + ".png")), std::make_pair(48u, 48u));
  // The path with a space and quotes stays one argument of Exec, quoted as the format asks.
  EXPECT_NE(read_file(entry).find(R"(Exec="/)"), std::string::npos);
  EXPECT_NE(read_file(entry).find(R"(zeva \\"crm\\"/zeva-crm-desktop" %u)"), std::string::npos) << read_file(entry);
  auto v = run("desktop-file-validate", {entry.string()});
  EXPECT_EQ(v.code, 0) << v.out;
  // Nothing changes at the next start; a system-wide entry makes the user's unnecessary.
  EXPECT_EQ(install_for_user(f, program, icon).value_or(true), false);
  test::write_file(d / "system/applications" / (kId + ".desktop"), "[Desktop Entry]\n");
  fs::remove_all(d / "data");
  EXPECT_EQ(install_for_user(f, program, icon).value_or(true), false);
  EXPECT_FALSE(fs::exists(entry));
}

// A start at which nothing changed goes by the record of the last write: it neither encodes the icons
// nor reads the files. Any change of a file's size or time, of the program's path, or a file gone, makes
// the next start write again.
TEST(DesktopFiles, AStartAtWhichNothingChangedGoesByTheRecordOfTheLastWrite) {
  test::TempDir d;
  DesktopFolders f{d / "data", {d / "system"}, d / "local/.desktop-integration"};
  const config::Icon icon = config::default_window_icon();
  const fs::path icon48 = d / "data/icons/hicolor/48x48/apps" / (kId + ".png");
  const fs::path entry = d / "data/applications" / (kId + ".desktop");
  ASSERT_EQ(install_for_user(f, "/opt/zeva/zeva-crm-desktop", icon).value_or(false), true);
  const std::string png = read_file(icon48);

  // Same size and time, other bytes: the record holds, so nothing was read.
  struct stat before {};
  ASSERT_EQ(::stat(icon48.c_str(), &before), 0);
  test::write_file(icon48, std::string(png.size(), 'x'));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, icon48.c_str(), times, 0), 0);
  EXPECT_EQ(install_for_user(f, "/opt/zeva/zeva-crm-desktop", icon).value_or(true), false);
  EXPECT_EQ(read_file(icon48), std::string(png.size(), 'x'));

  // A newer time: the file is compared, and written again.
  const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 10, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, icon48.c_str(), later, 0), 0);
  EXPECT_EQ(install_for_user(f, "/opt/zeva/zeva-crm-desktop", icon).value_or(false), true);
  EXPECT_EQ(read_file(icon48), png);
  EXPECT_EQ(install_for_user(f, "/opt/zeva/zeva-crm-desktop", icon).value_or(true), false);

  // The program moved: its entry follows.
  EXPECT_EQ(install_for_user(f, "/opt/outro/zeva-crm-desktop", icon).value_or(false), true);
  EXPECT_NE(read_file(entry).find("Exec=/opt/outro/zeva-crm-desktop"), std::string::npos) << read_file(entry);

  // A file gone comes back.
  fs::remove(icon48);
  EXPECT_EQ(install_for_user(f, "/opt/outro/zeva-crm-desktop", icon).value_or(false), true);
  EXPECT_EQ(read_file(icon48), png);
}

// The record is a stored file of the program, which the page can reach: one that is no file, or larger
// than a record may be, is set aside without being read or waited on, the files are compared, and a
// sound record is written again.
TEST(DesktopFiles, ARecordThatIsNoFileIsSetAsideAndWrittenAgain) {
  for (const auto& bad : test::bad_stored_files(shell::kStoredRecordCap, /*json=*/false)) {
    SCOPED_TRACE(bad.what);
    test::TempDir d;
    const fs::path record = d / "local/.desktop-integration";
    DesktopFolders f{d / "data", {d / "system"}, record};
    const config::Icon icon = config::default_window_icon();
    ASSERT_EQ(install_for_user(f, "/opt/zeva/zeva-crm-desktop", icon).value_or(false), true);
    const std::string sound = read_file(record);
    fs::remove(record);
    auto watchdog = bad.make(record);
    auto again = install_for_user(f, "/opt/zeva/zeva-crm-desktop", icon);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again) << "the files were the same";
    if (watchdog) {
      EXPECT_FALSE(watchdog->fired()) << "the reader waited on the FIFO";
    }
    EXPECT_EQ(read_file(record), sound);
    const auto aside = test::names_starting(d / "local", ".desktop-integration.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(bad.is_it(aside[0]));
  }
}

// Whatever stands in the entry's place is replaced by the entry: a regular file by the write itself,
// anything else (a folder, which no rename replaces; a FIFO) set aside first as a stored file's damage
// is. Otherwise the link handler would never be registered.
TEST(DesktopFiles, WhateverStandsInTheEntrysPlaceGivesWayToTheEntry) {
  for (const auto& bad : test::bad_stored_files(shell::kStoredRecordCap, /*json=*/false)) {
    SCOPED_TRACE(bad.what);
    test::TempDir d;
    DesktopFolders f{d / "data", {d / "system"}, {}};
    const fs::path entry = d / "data/applications" / (kId + ".desktop");
    fs::create_directories(entry.parent_path());
    auto watchdog = bad.make(entry);
    const bool regular = fs::is_regular_file(fs::symlink_status(entry));
    auto wrote = install_for_user(f, "/opt/zeva/zeva-crm-desktop", config::default_window_icon());
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_TRUE(*wrote);
    if (watchdog) {
      EXPECT_FALSE(watchdog->fired()) << "the writer waited on the FIFO";
    }
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
    EXPECT_EQ(read_file(entry), desktop_entry_for("/opt/zeva/zeva-crm-desktop"));
    const auto aside = test::names_starting(entry.parent_path(), kId + ".desktop.damaged-");
    ASSERT_EQ(aside.size(), regular ? 0u : 1u);
    if (!regular) {
      EXPECT_TRUE(bad.is_it(aside[0]));
    }
  }
}

}  // namespace
}  // namespace zeva::app
