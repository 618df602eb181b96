// A whole backup end to end: the simulated device service, lockdown, TLS on the backup service, and
// the phone playing a realistic backup, against the library's loop and default file operations.
#include <gtest/gtest.h>

#include "backup_test_support.hpp"
#include "device_service/backup_script.hpp"
#include "phone_fixture.hpp"
#include "tevrin/services/mobilebackup2.hpp"

namespace zeva::tevrin {
namespace {

namespace fs = std::filesystem;
using testing::TestCallbacks;

// The large file of the realistic backup. A full gibibyte takes the benchmark (bench/tevrin_backup);
// the tests stream 64 MiB, enough for many buffers' worth of blocks and progress reports.
constexpr uint64_t kLargeFile = 64u << 20;

struct Backup : testing::PhoneFixture {
  void SetUp() override {
    PhoneFixture::SetUp();
    pair_earlier();
  }
  Result<std::optional<plist::Dictionary>, DeviceError> run(const test::BackupScript& script) {
    backup_phone.set_script(script);
    auto backup = mobilebackup2_connect(*provider);
    EXPECT_TRUE(backup) << backup.error().debug();
    if (!backup) return unexpected(backup.error());
    EXPECT_EQ(backup->protocol_version(), 2.1);
    plist::Dictionary options;
    options.append("ForceFullBackup", true);
    return mobilebackup2_backup(*backup, root, testing::kUdid, options, cb);
  }

  fs::path root = dir / "celular";
  ThreadPool pool{"teste-backup", 1, 8};
  TestCallbacks cb{&pool};
  test::RealisticBackup realistic = test::realistic_backup({.udid = testing::kUdid, .large_file_bytes = kLargeFile});
};

TEST_F(Backup, AFullBackupMakesTheFolderTheScriptDescribes) {
  auto r = run(realistic.script);
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(*r);
  EXPECT_EQ(*(*r)->find("ErrorCode"), plist::Value(0));
  const test::BackupPhoneRecord rec = backup_phone.record();
  ASSERT_TRUE(rec.completed) << rec.problem;
  EXPECT_EQ(*rec.backup_request->find("TargetIdentifier")->as_string(), std::string(testing::kUdid));

  // Byte for byte: every file, the large one included, and nothing else (the snapshot is gone).
  EXPECT_EQ(test::tree_differences(root, realistic.expected), "");
  EXPECT_FALSE(fs::exists(root / testing::kUdid / "Snapshot"));

  // What the phone heard: its first downloads found nothing, its last read back what it sent.
  ASSERT_EQ(rec.downloads.size(), 3u);
  EXPECT_EQ(rec.downloads[0].failure, "not found");
  EXPECT_EQ(rec.downloads[1].failure, "not found");
  std::string status(realistic.expected.at(realistic.status_file).size(), '\0');
  realistic.expected.at(realistic.status_file).fill(0, std::span(reinterpret_cast<uint8_t*>(status.data()), status.size()));
  EXPECT_EQ(rec.downloads[2].bytes, status);
  for (size_t i = 1; i < rec.responses.size(); ++i) EXPECT_EQ(*rec.responses[i][1].as_integer()->as_i64(), 0) << i;

  // The file the phone could not send is reported, once; the progress ends at the phone's last
  // percentage with every byte counted.
  ASSERT_EQ(cb.failed.size(), 1u);
  EXPECT_EQ(cb.failed[0].phone_path, realistic.failed_file);
  EXPECT_EQ(cb.failed[0].message, "Operation not permitted");
  ASSERT_FALSE(cb.reports.empty());
  EXPECT_EQ(cb.reports.back().percent, 99.0);
  EXPECT_EQ(cb.reports.back().total_bytes, realistic.upload_bytes + status.size());
}

TEST_F(Backup, ACutInTheMiddleOfAFileFailsAndLeavesEarlierFilesIntact) {
  const test::RealisticBackup smaller =
      test::realistic_backup({.udid = testing::kUdid, .small_files = 300, .large_file_bytes = 8u << 20});
  const std::string snapshot = testing::kUdid + std::string("/Snapshot/");
  const std::string large_name = snapshot + smaller.large_file.substr(smaller.large_file.find('/') + 1);
  struct Cut {
    const char* name;
    size_t index;  // in upload order
    uint64_t after;
  };
  const Cut cuts[] = {
      {"in the large file, past its first buffers", test::upload_index(smaller.script, large_name), (3u << 20) + 12345},
      {"in a file of small blocks, inside a block", 44, 1500},  // every eleventh file goes in blocks of 1000 bytes
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    ASSERT_NE(c.index, SIZE_MAX);
    const test::BackupScript script = test::cut_in_upload(smaller.script, c.index, c.after);
    const std::string cut_file = script.back().uploads.back().name;
    auto r = run(script);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DeviceError::Kind::Socket);
    // Every file uploaded before the cut is whole; the cut one holds no more than the phone sent.
    std::string problems;
    for (const auto& [name, bytes] : test::uploaded_before(smaller.script, c.index))
      if (!test::file_holds(root / name, bytes)) problems += name + "\n";
    EXPECT_EQ(problems, "");
    EXPECT_LE(fs::file_size(root / cut_file), c.after);
  }
}

}  // namespace
}  // namespace zeva::tevrin
