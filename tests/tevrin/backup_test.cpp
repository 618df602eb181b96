// A whole backup end to end: the simulated device service, lockdown, TLS on the backup service, and
// the phone playing a realistic backup, against the library's loop and default file operations.
#include <gtest/gtest.h>

#include "backup_test_support.hpp"
#include "device_service/backup_script.hpp"
#include "phone_fixture.hpp"
#include "tevrin/services/backup_loop.hpp"
#include "tevrin/services/mobilebackup2.hpp"

namespace zeva::tevrin {
namespace {

namespace fs = std::filesystem;
using testing::TestCallbacks;

// The large file of the realistic backup: a gibibyte, sent in blocks larger than the loop's upload
// buffer (and of an odd size, so that blocks and buffers never line up). It is compared as it
// arrives rather than kept on disk.
constexpr uint64_t kLargeFile = uint64_t{1} << 30;
constexpr uint32_t kLargeBlock = (8u << 20) + 3;

// Where the realistic script uploads its large file (it moves it up out of the snapshot later).
std::string large_upload_name(const test::RealisticBackup& b) {
  return std::string(testing::kUdid) + "/Snapshot/" + b.large_file.substr(b.large_file.find('/') + 1);
}

struct Backup : testing::PhoneFixture {
  void SetUp() override {
    PhoneFixture::SetUp();
    pair_earlier();
    // A gibibyte through TLS on a busy machine: a hang still ends, a slow run is left alone.
    watchdog.emplace(std::chrono::seconds(600), [s = service.get()] { s->cut_connections(); });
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
  test::RealisticBackup realistic =
      test::realistic_backup({.udid = testing::kUdid, .large_file_bytes = kLargeFile, .block = kLargeBlock});
};

TEST_F(Backup, AFullBackupMakesTheFolderTheScriptDescribes) {
  auto large = std::make_shared<testing::CheckedInFlight>();
  large->expected = realistic.expected.at(realistic.large_file);
  cb.checked[root / large_upload_name(realistic)] = large;
  auto r = run(realistic.script);
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(*r);
  EXPECT_EQ(*(*r)->find("ErrorCode"), plist::Value(0));
  const test::BackupPhoneRecord rec = backup_phone.record();
  ASSERT_TRUE(rec.completed) << rec.problem;
  EXPECT_EQ(*rec.backup_request->find("TargetIdentifier")->as_string(), std::string(testing::kUdid));

  // Byte for byte: every file and nothing else (the snapshot is gone). The large file was made and
  // moved like the others; its bytes were checked on the way, through the fixed buffer.
  std::map<std::string, test::FileBytes> on_disk = realistic.expected;
  on_disk[realistic.large_file] = test::FileBytes::of("");
  EXPECT_EQ(test::tree_differences(root, on_disk), "");
  EXPECT_TRUE(large->matches);
  EXPECT_EQ(large->seen, kLargeFile);
  EXPECT_LE(large->largest_write, kUploadBufferBytes);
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
  const std::string large_name = large_upload_name(smaller);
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
