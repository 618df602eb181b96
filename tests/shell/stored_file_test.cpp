// The one reader of the program's stored files, through the readers that use it: a settings store and
// the start-at-login entry over every kind of file that can stand in their place, each set aside with a
// warning while the defaults are used and the next save writes a sound file; and the few set-aside
// copies kept per file.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.hpp"
#include "shell/modules/autostart.hpp"
#include "shell/modules/store.hpp"
#include "shell/modules/stored_file.hpp"
#include "support/bad_stored_files.hpp"
#include "support/test_support.hpp"

namespace zeva::shell {
namespace {

namespace fs = std::filesystem;

// The one warning that says `name` is damaged, and what it was kept as.
void expect_set_aside(CaptureSink& logs, const fs::path& aside, const std::string& name) {
  const auto& records = logs.records();
  auto warned = std::find_if(records.begin(), records.end(), [&](const auto& r) {
    return r.level == Level::Warn && r.message.find(name + " is damaged") != std::string::npos;
  });
  ASSERT_NE(warned, records.end()) << "no warning was logged";
  EXPECT_NE(warned->message.find(aside.filename().string()), std::string::npos) << warned->message;
}

TEST(StoredFileTest, EveryKindOfBadStoreIsSetAsideAndTheStoreOpensEmpty) {
  for (const auto& bad : test::bad_stored_files(kStoredJsonCap, /*json=*/true)) {
    SCOPED_TRACE(bad.what);
    test::TempDir d;
    const fs::path file = d / "settings.json";
    auto watchdog = bad.make(file);
    ScopedLogCapture logs;
    auto store = SettingsStore::open(file);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ((*store)->entries(), Json::object());
    if (watchdog) {
      EXPECT_FALSE(watchdog->fired()) << "the reader waited on the FIFO";
    }
    const auto aside = test::names_starting(d.path(), "settings.json.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(bad.is_it(aside[0])) << "kept as it was";
    expect_set_aside(*logs, aside[0], "settings.json");
    // The next save writes a sound file in its place, which the next open reads.
    (*store)->set("reabrir_na_bandeja", true);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(SettingsStore::open(file).value()->get("reabrir_na_bandeja"), Json(true));
  }
}

// A store whose text would pass the cap is never written: the next start would set it aside.
TEST(StoredFileTest, AStoreLargerThanTheCapIsNotSaved) {
  test::TempDir d;
  auto store = SettingsStore::open(d / "pagina.json", 1024).value();
  store->set("k", std::string(2000, 'x'));
  auto saved = store->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("more than 1 KiB, the most a stored file may hold"), std::string::npos) << saved.error();
  EXPECT_FALSE(fs::exists(d / "pagina.json"));
  store->set("k", "x");
  EXPECT_TRUE(store->save());
}

TEST(StoredFileTest, AStartAtLoginEntryThatIsNoFileIsSetAsideAndCountsAsOff) {
  for (const auto& bad : test::bad_stored_files(kStoredRecordCap, /*json=*/false)) {
    SCOPED_TRACE(bad.what);
    test::TempDir d;
    AutostartModule autostart({"--minimized"}, "/opt/zeva/zeva-crm-desktop", d.path());
    const fs::path entry = autostart.entry_path().value();
    auto watchdog = bad.make(entry);
    ScopedLogCapture logs;
    EXPECT_EQ(autostart.is_enabled().value_or(true), false);
    if (watchdog) {
      EXPECT_FALSE(watchdog->fired()) << "the reader waited on the FIFO";
    }
    const auto aside = test::names_starting(d.path(), entry.filename().string() + ".damaged-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(bad.is_it(aside[0]));
    expect_set_aside(*logs, aside[0], entry.filename().string());
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled().value_or(false), true);
  }
}

// A hundred starts over a damaged file leave the newest few copies, and nothing of another name.
TEST(StoredFileTest, OnlyTheNewestDamagedCopiesAreKept) {
  test::TempDir d;
  const fs::path file = d / "monitor.json";
  test::write_file(d / "monitor.json.damaged-anotacoes.txt", "not a copy of ours");
  fs::create_directories(file);  // the oldest damage: a folder, which goes with what it holds
  test::write_file(file / "dentro", "x");
  ASSERT_TRUE(SettingsStore::open(file));
  for (int start = 1; start <= 100; ++start) {
    test::write_file(file, "[" + std::to_string(start));
    ASSERT_TRUE(SettingsStore::open(file));
  }
  std::vector<std::string> kept;
  for (const auto& p : test::names_starting(d.path(), "monitor.json.damaged-2")) kept.push_back(test::read_file(p));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"[100", "[98", "[99"}));
  EXPECT_EQ(test::names_starting(d.path(), "monitor.json.damaged-").size(), kDamagedCopiesKept + 1);
  EXPECT_TRUE(fs::exists(d / "monitor.json.damaged-anotacoes.txt"));
}

}  // namespace
}  // namespace zeva::shell
