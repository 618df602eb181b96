// The backup transfer loop against the scripted phone over a socket pair: every request it serves,
// the file streams in both directions, progress, the ways it ends, and what it refuses.
#include <gtest/gtest.h>

#include "backup_test_support.hpp"
#include "core/log.hpp"
#include "device_service/backup_script.hpp"
#include "support/test_support.hpp"
#include "tevrin/services/backup_loop.hpp"
#include "tevrin/services/write_behind.hpp"

namespace zeva::tevrin {
namespace {

namespace fs = std::filesystem;
using K = DeviceError::Kind;
using test::BackupStep;
using test::FileBytes;
using test::PhoneUpload;
using testing::PhoneOnSocketPair;
using testing::TestCallbacks;

// Brings the entries of a brace list into a dictionary in the order written, which keeps the
// expected messages and the scripted requests on a line or two.
plist::Dictionary loop_dict(std::initializer_list<std::pair<std::string, plist::Value>> entries) {
  plist::Dictionary d;
  for (const auto& [k, v] : entries) d.append(k, v);
  return d;
}

// A response is an array of message name, code, text and payload; this takes the code at index 1.
// Nothing is checked on the way, so the response must have an integer there.
int64_t code_of(const plist::Array& response) { return *response.at(1).as_integer()->as_i64(); }

// Describes one file the phone sends. `name` decides where it lands in the backup, while
// `phone_path` is its place on the phone, which the callbacks see; `block` is the size of the
// pieces it is sent in.
PhoneUpload file(std::string name, FileBytes content, uint32_t block = 65536, std::string phone_path = "/var/mobile/x") {
  PhoneUpload f;
  f.phone_path = std::move(phone_path);
  f.name = std::move(name);
  f.content = std::move(content);
  f.block = block;
  return f;
}

// Each test scripts the phone, runs a backup through play() and then looks at the phone's record,
// the callbacks and the folder. The callbacks and the folder live as long as the fixture, so
// several plays in one test add to both unless the test clears them.
struct BackupLoop : ::testing::Test {
  using Outcome = Result<std::optional<plist::Dictionary>, DeviceError>;

  // Plays the script through a backup of `source` on a connection that knows the udid "UDID".
  Outcome play(test::BackupScript script, std::optional<std::string> source = std::nullopt,
               std::optional<std::string> udid = "UDID", std::optional<plist::Dictionary> options = std::nullopt) {
    // The script has to be in place before the connection is made. The socket pair lives only for
    // this call, so each play runs over a new connection; an empty udid gives one that does not
    // know its phone.
    phone.set_script(std::move(script));
    PhoneOnSocketPair pair(phone, std::move(udid));
    auto connected = pair.connect();
    EXPECT_TRUE(connected) << connected.error().debug();
    return mobilebackup2_backup(*pair.connection, root, std::move(source), std::move(options), cb, writes);
  }
  test::BackupPhoneRecord record() const { return phone.record(); }

  test::TempDir dir;
  // Only the parent folder exists at first; the backup makes this one and the phone's folder when
  // they are missing. The space beside it lets a test see whether something was written outside
  // the root.
  fs::path root = dir / "backup";
  test::BackupPhone phone;
  ThreadPool pool{"teste-backup", 1, 8};
  // Keeps a pointer to the pool, so it has to be declared after it: it is then destroyed first.
  TestCallbacks cb{&pool};
  UploadWrites writes = UploadWrites::Behind;
};

TEST_F(BackupLoop, TheBackupRequestNamesTargetSourceAndOptions) {
  {
    // With no source given, the udid serves as both target and source. A disconnect ends the loop
    // successfully but without a final dictionary, hence a result that holds nothing.
    auto r = play({BackupStep::disconnect()}, std::nullopt, "UDID", loop_dict({{"ForceFullBackup", true}}));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(*r);
    EXPECT_EQ(*record().backup_request, loop_dict({{"MessageName", "Backup"}, {"TargetIdentifier", "UDID"},
                                              {"SourceIdentifier", "UDID"}, {"Options", loop_dict({{"ForceFullBackup", true}})}}));
    EXPECT_TRUE(fs::is_directory(root / "UDID"));
    EXPECT_TRUE(record().responses.empty());  // a disconnect gets no answer
  }
  {
    // Without a udid the request has no target, and the given source is enough to name the folder.
    auto r = play({BackupStep::finish(loop_dict({{"ErrorCode", 0}}))}, "X", std::nullopt);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, loop_dict({{"ErrorCode", 0}}));
    EXPECT_EQ(*record().backup_request, loop_dict({{"MessageName", "Backup"}, {"SourceIdentifier", "X"}}));
  }
  {
    // A source that would climb out names a folder inside.
    ASSERT_TRUE(play({BackupStep::finish(std::nullopt)}, "../../fora", std::nullopt));
    EXPECT_TRUE(fs::is_directory(root / "fora"));
    EXPECT_FALSE(fs::exists(dir / "fora"));
  }
  // With neither a udid nor a source there is no folder to back up into, so the call fails before
  // a request is sent.
  auto r = play({BackupStep::disconnect()}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::InvalidHostID);
  EXPECT_FALSE(record().backup_request);
}

TEST_F(BackupLoop, DownloadsGoInBlocksAndMissingFilesAreReported) {
  const FileBytes f70k = FileBytes::pattern(3, 70000);
  std::vector<uint8_t> bytes(f70k.size());
  f70k.fill(0, bytes);
  fs::create_directories(root / "UDID");
  test::write_file(root / "UDID" / "f", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  test::write_file(root / "UDID" / "vazio", "");
  // The length of 8 is needed to keep the zero byte and the "b" behind it; without it the string
  // would end at "UDID/a".
  const std::string nul("UDID/a\0b", 8);
  auto r = play({BackupStep::download({"UDID/f"}, 10.0), BackupStep::download({"UDID/falta", "../../UDID/vazio", nul}),
                 BackupStep::download_message(plist::Array{"DLMessageDownloadFiles"}),
                 BackupStep::finish(std::nullopt)});
  ASSERT_TRUE(r) << r.error().debug();
  const auto rec = record();
  ASSERT_TRUE(rec.completed) << rec.problem;
  // One file in the first request and three in the second; the request without a list adds none.
  ASSERT_EQ(rec.downloads.size(), 4u);
  // The file goes out in blocks of 32768 bytes: 2 * 32768 = 65536, and 70000 - 65536 = 4464 for
  // the last one.
  EXPECT_EQ(rec.downloads[0].block_sizes, (std::vector<uint32_t>{32768, 32768, 4464}));
  EXPECT_TRUE(rec.downloads[0].bytes == std::string(bytes.begin(), bytes.end()));
  EXPECT_FALSE(rec.downloads[0].failure);
  EXPECT_EQ(rec.downloads[1].failure, "not found");
  EXPECT_EQ(rec.downloads[2].name, "../../UDID/vazio");  // the name as the phone sent it, the file inside
  EXPECT_TRUE(rec.downloads[2].block_sizes.empty());
  EXPECT_FALSE(rec.downloads[2].failure);
  EXPECT_TRUE(rec.downloads[3].failure);
  ASSERT_EQ(rec.responses.size(), 3u);
  EXPECT_EQ(rec.responses[0], (plist::Array{"DLMessageStatusResponse", 0, "___EmptyParameterString___", plist::Dictionary{}}));
  // One failed file turns the whole request into -13, yet the files after it are still sent. The
  // payload then lists the failures under the names the phone used, each with its own code: -6 for
  // a missing file, -1 for the name with a zero byte.
  EXPECT_EQ(code_of(rec.responses[1]), -13);
  EXPECT_EQ(*rec.responses[1][2].as_string(), "Multi status");
  const plist::Dictionary& errors = *rec.responses[1][3].as_dictionary();
  EXPECT_EQ(*errors.find("UDID/falta"), plist::Value(loop_dict({{"DLFileErrorString", "not found"}, {"DLFileErrorCode", -6}})));
  EXPECT_EQ(*errors.find(nul)->as_dictionary()->find("DLFileErrorCode"), plist::Value(-1));
  EXPECT_EQ(code_of(rec.responses[2]), 0);  // no list: only the end of the request
  // Progress: one report per file and one per request; the percentage is the phone's.
  ASSERT_FALSE(cb.reports.empty());
  // Report 0 belongs to the file of the first request and report 1 to the request itself, so by
  // now all 70000 bytes are counted.
  EXPECT_EQ(cb.reports[1].total_bytes, 70000u);
  EXPECT_EQ(cb.reports[1].percent, 10.0);
}

TEST_F(BackupLoop, UploadsOfEveryKind) {
  // Its phone path is the one cb.refuse turns down. The 3000 bytes still arrive and have to be
  // read, or the next file's header would be looked for in the middle of them.
  PhoneUpload refused = file("UDID/aa/recusado", FileBytes::pattern(2, 3000), 1000, "/recusar");
  PhoneUpload failed = file("UDID/aa/falhou", FileBytes::pattern(4, 2000), 500, "/var/mobile/sms.db");
  // The phone sends all 2000 bytes and then reports code 6 with a text that is not valid UTF-8.
  // What arrived is kept on disk.
  failed.failure = std::pair<uint8_t, std::string>(6, "sem acesso \xFF");
  PhoneUpload no_blocks = file("UDID/bb/sem_blocos", FileBytes::of(""));
  no_blocks.no_blocks = true;
  PhoneUpload zero_end = file("UDID/aa/fim_zero", FileBytes::pattern(5, 100));
  zero_end.end_by_zero = true;
  cb.refuse = [](std::string_view phone_path) { return phone_path == "/recusar"; };
  test::TempDir fora;
  // Files that go well and files that do not share one request, and "depois" comes last: it is
  // written correctly only if everything before it was consumed to the exact byte. The announced
  // total is 5000 + 3000 + 2000 + 100 + 6 + 18 + 6 = 10130, including the refused files.
  auto r = play({BackupStep::upload({file("UDID/aa/normal", FileBytes::pattern(1, 5000), 1000),
                                     file("UDID/aa/vazio", FileBytes::of("")), refused, failed, no_blocks, zero_end,
                                     file("../../../UDID/subiu", FileBytes::of("dentro")),
                                     file(std::string("UDID/a\0b", 8), FileBytes::of("recusado pelo nome")),
                                     file("UDID/aa/depois", FileBytes::of("depois"))},
                                    50.0, 5000 + 3000 + 2000 + 100 + 6 + 18 + 6),
                 BackupStep::finish(std::nullopt)});
  ASSERT_TRUE(r) << r.error().debug();
  const auto rec = record();
  ASSERT_TRUE(rec.completed) << rec.problem;
  ASSERT_EQ(rec.responses.size(), 1u);
  EXPECT_EQ(code_of(rec.responses[0]), 0);  // files the phone failed to send do not change it

  const fs::path u = root / "UDID";
  EXPECT_TRUE(test::file_holds(u / "aa" / "normal", FileBytes::pattern(1, 5000)));
  EXPECT_TRUE(test::file_holds(u / "aa" / "vazio", FileBytes::of("")));
  EXPECT_TRUE(test::file_holds(u / "aa" / "recusado", FileBytes::of("")));  // made, left empty
  EXPECT_TRUE(test::file_holds(u / "aa" / "falhou", FileBytes::pattern(4, 2000)));
  EXPECT_TRUE(fs::is_directory(u / "bb"));
  // The folder for a file is made before its first block arrives, the file itself only with that
  // block. So bb exists and is empty.
  EXPECT_FALSE(fs::exists(u / "bb" / "sem_blocos"));
  EXPECT_TRUE(test::file_holds(u / "aa" / "fim_zero", FileBytes::pattern(5, 100)));
  EXPECT_TRUE(test::file_holds(u / "subiu", FileBytes::of("dentro")));
  EXPECT_TRUE(test::file_holds(u / "aa" / "depois", FileBytes::of("depois")));
  // Compares the whole folder, not just the expected files, so a file left by the refused name
  // would show up here. The empty folder bb is no difference.
  EXPECT_EQ(test::tree_differences(dir.path() / "backup", {{"UDID/aa/normal", FileBytes::pattern(1, 5000)},
                                                           {"UDID/aa/vazio", FileBytes::of("")},
                                                           {"UDID/aa/recusado", FileBytes::of("")},
                                                           {"UDID/aa/falhou", FileBytes::pattern(4, 2000)},
                                                           {"UDID/aa/fim_zero", FileBytes::pattern(5, 100)},
                                                           {"UDID/subiu", FileBytes::of("dentro")},
                                                           {"UDID/aa/depois", FileBytes::of("depois")}}),
            "");

  ASSERT_EQ(cb.failed.size(), 1u);
  EXPECT_EQ(cb.failed[0].phone_path, "/var/mobile/sms.db");
  EXPECT_EQ(cb.failed[0].code, 6);
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, which is EF BF BD.
  EXPECT_EQ(cb.failed[0].message, "sem acesso \xEF\xBF\xBD");
  // Every file with a block was made and counted, in order; the one without blocks only asked.
  std::vector<uint32_t> counts;
  for (const auto& [name, n] : cb.received) counts.push_back(n);
  // The count runs on through the request without gaps: the file without blocks and the one with
  // the refused name do not use up a number.
  EXPECT_EQ(counts, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  // Of the nine files, the one with the zero byte in its name is refused before the callbacks are
  // asked, which leaves eight.
  EXPECT_EQ(cb.accepted.size(), 8u);
  for (const fs::path& p : cb.created) EXPECT_NE(p.filename(), "sem_blocos");
  EXPECT_EQ(cb.created.size(), 7u);
  // Every data byte the phone sent counts, also those read into nothing.
  EXPECT_EQ(cb.reports.back().total_bytes, 5000u + 3000 + 2000 + 100 + 6 + 18 + 6);
}

TEST_F(BackupLoop, RequestsOnLocalFiles) {
  fs::create_directories(root / "UDID" / "pasta");
  test::write_file(root / "UDID" / "f", "conteudo");
  for (const char* m : {"m1", "m2", "m3"}) test::write_file(root / "UDID" / m, m);
  // Makes the second of the three moves fail, to see what happens to the ones before and after it.
  cb.fail_move_of = "m2";
  // One connection serves good and bad requests in turn. A request that fails gets an error
  // response and the loop goes on to the next, so the order of these steps is also the order of
  // the responses below.
  auto r = play({BackupStep::send({"DLMessageCreateDirectory", "UDID/Snapshot/x"}),
                 BackupStep::send({"DLMessageCreateDirectory", 7}),
                 BackupStep::send({"DLContentsOfDirectory", "UDID"}),
                 BackupStep::send({"DLMessageCopyItem", "UDID/f", "UDID/g/h"}),
                 BackupStep::send({"DLMessageMoveItems", loop_dict({{"UDID/m1", "UDID/n/m1"}, {"UDID/m2", "UDID/n/m2"},
                                                               {"UDID/m3", "UDID/n/m3"}}),
                                   plist::Dictionary{}, 30.0}),
                 BackupStep::send({"DLMessageRemoveItems", plist::Array{"UDID/nao-existe", "UDID/g"}, plist::Dictionary{}, 35.0}),
                 BackupStep::send({"DLMessageGetFreeDiskSpace", "qualquer/coisa"}),
                 BackupStep::send({"DLMessageSomethingNew", 1}),
                 BackupStep::send({"DLContentsOfDirectory", "UDID/nao-existe"}),
                 BackupStep::finish(std::nullopt)});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(*r);  // a final message without a dictionary
  const auto rec = record();
  ASSERT_TRUE(rec.completed) << rec.problem;
  ASSERT_EQ(rec.responses.size(), 9u);
  std::vector<int64_t> codes;
  for (const auto& resp : rec.responses) codes.push_back(code_of(resp));
  // The failures are the folder name that is a number, the move stopped at m2 and the unknown
  // message. Removing a path that does not exist and listing a missing folder both count as
  // success.
  EXPECT_EQ(codes, (std::vector<int64_t>{0, -1, 0, 0, -1, 0, 0, -1, 0}));
  EXPECT_TRUE(fs::is_directory(root / "UDID" / "Snapshot" / "x"));

  const plist::Dictionary& listing = *rec.responses[2][3].as_dictionary();
  EXPECT_EQ(*listing.find("pasta")->as_dictionary()->find("DLFileType")->as_string(), "DLFileTypeDirectory");
  const plist::Dictionary& f = *listing.find("f")->as_dictionary();
  EXPECT_EQ(*f.find("DLFileType")->as_string(), "DLFileTypeRegular");
  // The size is that of "conteudo", 8 bytes.
  EXPECT_EQ(*f.find("DLFileSize"), plist::Value(8));
  // The protocol's dates count seconds from the start of 2001, which is 978307200 seconds after
  // 1970. The file was written moments ago, so 600 seconds leave ample room for a slow machine.
  const double since_2001 = f.find("DLFileModificationDate")->as_date()->since_2001;
  const double now_since_2001 =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 978307200.0;
  EXPECT_NEAR(since_2001, now_since_2001, 600);

  // Moves stop at the first failure: the first moved, the third untouched.
  EXPECT_TRUE(fs::exists(root / "UDID" / "n" / "m1"));
  EXPECT_TRUE(fs::exists(root / "UDID" / "m2"));
  EXPECT_TRUE(fs::exists(root / "UDID" / "m3"));
  EXPECT_FALSE(fs::exists(root / "UDID" / "g"));  // copied, then removed
  // Free space travels as a plain integer in the payload's place, not as a dictionary.
  EXPECT_GT(*rec.responses[6][3].as_integer()->as_u64(), 0u);
  EXPECT_EQ(*rec.responses[7][2].as_string(), "Operation not supported");
  EXPECT_TRUE(rec.responses[8][3].as_dictionary()->empty());
  // The move and the removal carried percentages: reports of 30 and 35.
  std::vector<double> percents;
  for (const BackupProgress& p : cb.reports) percents.push_back(p.percent);
  // The failed move reports its percentage all the same, and requests that carry none add no
  // report.
  EXPECT_EQ(percents, (std::vector<double>{30.0, 35.0}));
}

// The "Files" messages take the same arguments as the "Items" ones: a dictionary from old to new
// path for a move, an array of paths for a removal. The move also makes the missing folder d. An
// argument of the wrong type is answered with -1, changes nothing and reports no progress.
TEST_F(BackupLoop, FileRequestsAreServedLikeItemRequests) {
  fs::create_directories(root / "UDID");
  test::write_file(root / "UDID" / "a", "a");
  test::write_file(root / "UDID" / "b", "b");
  auto r = play({BackupStep::send({"DLMessageMoveFiles", loop_dict({{"UDID/a", "UDID/d/a"}}), plist::Dictionary{}, 20.0}),
                 BackupStep::send({"DLMessageRemoveFiles", plist::Array{"UDID/b"}, plist::Dictionary{}, 25.0}),
                 BackupStep::send({"DLMessageMoveFiles", "not a dictionary"}),
                 BackupStep::send({"DLMessageRemoveFiles", "not an array"}),
                 BackupStep::finish(std::nullopt)});
  ASSERT_TRUE(r) << r.error().debug();
  const auto rec = record();
  ASSERT_TRUE(rec.completed) << rec.problem;
  std::vector<int64_t> codes;
  for (const auto& resp : rec.responses) codes.push_back(code_of(resp));
  EXPECT_EQ(codes, (std::vector<int64_t>{0, 0, -1, -1}));
  EXPECT_EQ(test::read_file(root / "UDID" / "d" / "a"), "a");
  EXPECT_FALSE(fs::exists(root / "UDID" / "a"));
  EXPECT_FALSE(fs::exists(root / "UDID" / "b"));
  std::vector<double> percents;
  for (const BackupProgress& p : cb.reports) percents.push_back(p.percent);
  EXPECT_EQ(percents, (std::vector<double>{20.0, 25.0}));
}

TEST_F(BackupLoop, ProgressClimbsWithTheBytesAndNeverFallsBack) {
  const uint64_t ten_mb = 10'000'000;
  // Two uploads of the same size announce 40 and then 80 percent. While the second one runs, the
  // loop has to fill in values between the two from the bytes received.
  auto r = play({BackupStep::upload({file("UDID/a", FileBytes::pattern(1, ten_mb))}, 40.0, ten_mb),
                 BackupStep::upload({file("UDID/b", FileBytes::pattern(2, ten_mb))}, 80.0, ten_mb),
                 BackupStep::finish(std::nullopt)});
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_FALSE(cb.reports.empty());
  // Starts below zero so that a first report of 0 percent passes the comparison.
  double last = -1;
  bool between = false;
  for (const BackupProgress& p : cb.reports) {
    EXPECT_GE(p.percent, last);
    last = p.percent;
    between = between || (p.percent > 40.0 && p.percent < 80.0);
    if (p.percent > 0) {
      // The bytes so far are scaled up to 100 percent and cut to an integer: at the end 20000000 /
      // 0.8 = 25000000. A report of 0 percent is passed over because it would divide by zero.
      EXPECT_EQ(p.estimated_total, static_cast<uint64_t>(static_cast<double>(p.total_bytes) / (p.percent / 100.0)));
    }
  }
  EXPECT_TRUE(between);
  EXPECT_EQ(cb.reports.back().percent, 80.0);
  EXPECT_EQ(cb.reports.back().total_bytes, 2 * ten_mb);
  // The transfer size belongs to the request being served, while the total runs over the whole
  // backup.
  EXPECT_EQ(cb.reports.back().transfer_size, ten_mb);
  // One report per 256 KiB moved, plus one per request.
  EXPECT_NEAR(static_cast<double>(cb.reports.size()), 2.0 * ten_mb / kProgressEveryBytes + 2, 3);
}

TEST_F(BackupLoop, HostileNamesAndLengthsAreRefusedInsideTheFolder) {
  test::TempDir fora;
  fs::create_directories(root / "UDID");
  // The link has a harmless name inside the phone's own folder, so looking at the text of a path
  // is not enough: the refusal has to come from following it on the disk.
  fs::create_directory_symlink(fora.path(), root / "UDID" / "saida");
  test::write_file(fora / "segredo", "fora");
  struct Case {
    const char* name;
    PhoneUpload upload;
    K kind;
    std::string text;
  };
  PhoneUpload huge_block = file("UDID/grande", FileBytes::pattern(1, 1000));
  // Only 1000 bytes follow the claimed length. The loop reads what comes, meets the end of the
  // stream and fails with "early eof", not with an attempt to hold 4 GiB.
  huge_block.claimed_block = 0xFFFFFFFF;
  PhoneUpload huge_name = file("UDID/nome", FileBytes::of("x"));
  // 0xFFFFFFF0 is 4294967280. This is refused for the length alone, before any of the name is
  // read.
  huge_name.claimed_path_length = 0xFFFFFFF0;
  const Case cases[] = {
      {"a block of 4 GiB claimed", huge_block, K::Socket, "early eof"},
      {"a name of 4 GiB claimed", huge_name, K::UnexpectedResponse,
       "device sent a file phone path of 4294967280 bytes, over the limit of 65536"},
      {"a file through a link that leads out", file("UDID/saida/novo", FileBytes::of("x")), K::InternalError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each of these failures ends the loop, so every case gets a connection of its own. The finish
    // step is there for the script to be complete, but it is not reached.
    auto r = play({BackupStep::upload({c.upload}), BackupStep::finish(std::nullopt)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // Reading through the link is refused too, as a file that cannot be opened.
  auto r = play({BackupStep::download({"UDID/saida/segredo"}), BackupStep::send({"DLMessageCreateDirectory", "UDID/saida/d"}),
                 BackupStep::send({"DLMessageRemoveItems", plist::Array{"UDID/saida/segredo"}}),
                 BackupStep::send({"DLMessageCopyItem", "UDID/saida/segredo", "UDID/copia"}),
                 BackupStep::finish(std::nullopt)});
  ASSERT_TRUE(r) << r.error().debug();
  const auto rec = record();
  ASSERT_EQ(rec.downloads.size(), 1u);
  EXPECT_TRUE(rec.downloads[0].failure);
  EXPECT_TRUE(rec.downloads[0].bytes.empty());
  std::vector<int64_t> codes;
  for (const auto& resp : rec.responses) codes.push_back(code_of(resp));
  // The download reports its one failed file with -13; making a folder and copying through the
  // link fail with -1. A removal that finds nothing is a success, as for any missing path.
  EXPECT_EQ(codes, (std::vector<int64_t>{-13, -1, 0, -1}));  // the removal finds nothing there
  EXPECT_EQ(test::read_file(fora / "segredo"), "fora");
  // The only entry outside is still "segredo", so neither the upload nor the new folder got
  // through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(fora.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root / "UDID" / "copia"));
}

// The root holds every phone's folder; a phone works only in its own. Each request that names
// another phone's folder, or the top of the root, is refused and leaves them as they were.
TEST_F(BackupLoop, APhoneNeverReachesAnotherPhonesFolderNorTheTopOfTheRoot) {
  fs::create_directories(root / "UDID");
  test::write_file(root / "UDID" / "meu", "meu");
  const std::map<std::string, std::string> others = {
      {"OUTRO/Manifest.db", "indice do outro"}, {"OUTRO/ab/abcd", "dado do outro"}, {"solto", "na raiz"}};
  // What the root must hold after each case, the same for all of them: since nothing may change,
  // the cases can share one folder without setting it up again.
  std::map<std::string, FileBytes> tree = {{"UDID/meu", FileBytes::of("meu")}};
  for (const auto& [name, bytes] : others) {
    test::write_file(root / name, bytes);
    tree[name] = FileBytes::of(bytes);
  }
  struct Case {
    const char* name;
    BackupStep step;
    int64_t code;
  };
  // The codes follow the kind of request: -13 for a download with a failed file, -1 for a refused
  // operation. The uploads answer 0, because a file that is not stored does not fail its request;
  // its bytes are read and dropped.
  const Case cases[] = {
      {"list another phone's folder", BackupStep::send({"DLContentsOfDirectory", "OUTRO"}), -1},
      {"list the root", BackupStep::send({"DLContentsOfDirectory", "/"}), -1},
      {"download from it", BackupStep::download({"OUTRO/ab/abcd"}), -13},
      {"upload into it", BackupStep::upload({file("OUTRO/ab/abcd", FileBytes::of("sobrescrito"))}), 0},
      {"upload to the top of the root", BackupStep::upload({file("/tmp/x", FileBytes::of("x"))}), 0},
      {"copy out of it", BackupStep::send({"DLMessageCopyItem", "OUTRO/Manifest.db", "UDID/copia"}), -1},
      {"copy into it", BackupStep::send({"DLMessageCopyItem", "UDID/meu", "OUTRO/ab/abcd"}), -1},
      {"move out of it", BackupStep::send({"DLMessageMoveItems", loop_dict({{"OUTRO/ab", "UDID/ab"}})}), -1},
      {"move into it", BackupStep::send({"DLMessageMoveFiles", loop_dict({{"UDID/meu", "OUTRO/meu"}})}), -1},
      {"remove it", BackupStep::send({"DLMessageRemoveItems", plist::Array{"OUTRO"}}), -1},
      {"remove from it", BackupStep::send({"DLMessageRemoveFiles", plist::Array{"OUTRO/Manifest.db"}}), -1},
      {"make a folder in it", BackupStep::send({"DLMessageCreateDirectory", "OUTRO/novo"}), -1},
      {"make a folder at the top", BackupStep::send({"DLMessageCreateDirectory", "tmp"}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zeva::ScopedLogCapture log;
    auto r = play({c.step, BackupStep::finish(std::nullopt)});
    ASSERT_TRUE(r) << r.error().debug();
    const auto rec = record();
    ASSERT_TRUE(rec.completed) << rec.problem;
    ASSERT_EQ(rec.responses.size(), 1u);
    EXPECT_EQ(code_of(rec.responses[0]), c.code);
    // Runs only for the case that downloads; the other steps leave this list empty.
    for (const test::PhoneDownload& d : rec.downloads) EXPECT_EQ(d.failure, "path refused: it leaves the phone's backup folder");
    EXPECT_TRUE(log->contains("Refused a path from the device (it leaves the phone's backup folder): ")) << c.name;
    EXPECT_EQ(test::tree_differences(root, tree), "");
    // Folders without files do not count as differences in the tree comparison, so a new one at
    // the top has to be looked for by name.
    EXPECT_FALSE(fs::exists(root / "tmp"));
  }
  // The callbacks were not reset between the cases, so these two checks cover all the plays above.
  EXPECT_TRUE(cb.accepted.empty());  // a refused upload is not offered to the callbacks
  EXPECT_TRUE(cb.moves.empty());

  // A source that names no folder of its own would make the whole root its folder.
  for (const char* source : {"", "..", "/"}) {
    auto r = play({BackupStep::finish(std::nullopt)}, source);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().kind(), K::InvalidArgument);
    EXPECT_FALSE(record().backup_request);
  }
}

// The file writes run behind the loop on a thread of their own, each file's last buffer on the
// loop's thread; with serial writes the loop writes every buffer itself. Either way what the
// callbacks see keeps its order: a file is written whole before it is reported received and before
// the next one is made, and a failed write (in a file's middle, its last buffer, or a file of one
// buffer) ends the loop with its error before anything further happens.
TEST_F(BackupLoop, WritesKeepTheirOrderAndTheirErrorsBehindTheLoopOrNot) {
  const FileBytes a = FileBytes::pattern(7, (5u << 20) + 3);
  const FileBytes b = FileBytes::pattern(8, 3u << 20);
  const FileBytes small = FileBytes::pattern(10, 1000);
  const FileBytes one = FileBytes::of("1");
  struct Failure {
    uint64_t size;
    size_t fail_at;  // the write that fails, from 1
  };
  const Failure failures[] = {
      {12u << 20, 2},             // a full buffer in the file's middle (behind the loop)
      {(2u << 20) + 4096, 3},     // the file's last, partial buffer
      {1000, 1},                  // a file of one buffer
  };
  for (UploadWrites mode : {UploadWrites::Behind, UploadWrites::Serial}) {
    SCOPED_TRACE(mode == UploadWrites::Behind ? "behind" : "serial");
    writes = mode;
    // Both modes use the same file names, so what the first one left in the callbacks would be
    // mixed into the second one's results.
    cb.checked.clear();
    cb.received.clear();
    cb.seen_when_received.clear();
    // Small files stand between the large ones, so the loop keeps changing from files with writes
    // still under way to files of a single short buffer. That is where a write of one file could
    // slip past the report of another.
    const std::pair<const char*, const FileBytes*> files[] = {{"s1", &small}, {"a", &a}, {"s2", &small},
                                                              {"b", &b},      {"t", &one}, {"s3", &small}};
    std::vector<PhoneUpload> uploads;
    for (const auto& [name, bytes] : files) {
      // Registered under the path the loop will create, with the bytes expected there; the checks
      // further down read from it how much was written, whether it matched and how large the
      // largest write was.
      auto check = std::make_shared<testing::CheckedInFlight>();
      check->expected = *bytes;
      cb.checked[root / "UDID" / name] = check;
      // The test on the first letter holds for "b" alone. Its blocks of 1000 bytes do not divide a
      // buffer evenly, so a block has to be split across two buffers.
      uploads.push_back(file(std::string("UDID/") + name, *bytes, *name == 'b' ? 1000 : 65536));
    }
    auto r = play({BackupStep::upload(uploads), BackupStep::finish(std::nullopt)});
    ASSERT_TRUE(r) << r.error().debug();
    std::vector<std::string> received;
    for (const auto& [name, count] : cb.received) received.push_back(name);
    EXPECT_EQ(received, (std::vector<std::string>{"UDID/s1", "UDID/a", "UDID/s2", "UDID/b", "UDID/t", "UDID/s3"}));
    for (const auto& [name, bytes] : files) {
      const auto& check = *cb.checked.at(root / "UDID" / name);
      EXPECT_TRUE(check.matches) << name;
      EXPECT_EQ(check.seen, check.expected.size()) << name;
      // Taken at the moment of the report, not at the end: a file reported while some of its
      // writes were still waiting would show fewer bytes here.
      EXPECT_EQ(cb.seen_when_received.at(std::string("UDID/") + name), check.expected.size()) << name;
      EXPECT_LE(check.largest_write, kUploadBufferBytes);
    }

    // The failing write of "c": the loop ends with its error, "c" is never reported received and
    // "d" is never made; nothing more reached the failing file.
    for (const Failure& f : failures) {
      SCOPED_TRACE(f.size);
      cb.checked.clear();
      cb.received.clear();
      cb.created.clear();
      // Counts the writes that reach the file and fails the one numbered fail_at. It is keyed by
      // the path of "c", so "s" before it is written normally.
      auto failing = std::make_shared<testing::FailingWrites>();
      failing->fail_at = f.fail_at;
      cb.failing[root / "UDID" / "c"] = failing;
      r = play({BackupStep::upload({file("UDID/s", small), file("UDID/c", FileBytes::pattern(9, f.size)),
                                    file("UDID/d", FileBytes::of("d"))}),
                BackupStep::finish(std::nullopt)});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), K::InternalError);
      EXPECT_EQ(r.error().text(), "write UDID/c: No space left on device (os error 28)");
      ASSERT_NE(r.error().local_io_error(), nullptr);
      // The error code survives the way from the writing thread to the caller, not just its text.
      EXPECT_EQ(r.error().local_io_error()->os_error, ENOSPC);
      EXPECT_EQ(cb.received, (std::vector<std::pair<std::string, uint32_t>>{{"UDID/s", 1}}));
      EXPECT_EQ(cb.created, (std::vector<fs::path>{root / "UDID" / "s", root / "UDID" / "c"}));
      // Equal to fail_at and not larger: buffers that were already waiting behind the failed one
      // were not written.
      EXPECT_EQ(failing->writes, f.fail_at);
    }
    cb.failing.clear();
  }
}

// The write buffers cost what arrived: the first is small, each taken after one was filled whole is
// twice as large, up to the full size; the end of a file (a buffer handed over part full) does not
// make them grow. Every byte handed over is written, in order.
TEST(WriteBehindBuffers, GrowWithWhatArrivesUpToTheirSize) {
  // Gathers all writes in one string, so a missing, repeated or misplaced buffer changes the
  // result. It stands before the WriteBehind object and is therefore destroyed after it, when no
  // write can still use it.
  struct Sink final : BackupWriter {
    std::string bytes;
    Result<void, IoError> write_all(std::span<const uint8_t> b) override {
      bytes.append(b.begin(), b.end());
      return {};
    }
  } sink;
  std::string expected;
  WriteBehind writes(2, 1u << 20);
  // Fills the start of the current buffer with a running byte pattern and notes the same bytes as
  // expected. The notes are made in a second loop because the pattern is computed from
  // expected.size(), which must not change while the buffer is filled. Returns the size of the
  // whole buffer, not n.
  auto fill = [&](size_t n) {
    const std::span<uint8_t> b = writes.buffer();
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(expected.size() + i);
    for (size_t i = 0; i < n; ++i) expected.push_back(static_cast<char>(b[i]));
    return b.size();
  };
  // 100 bytes do not fill the first buffer, so the next one is the same size: the list below
  // starts at 64 KiB, not 128.
  EXPECT_EQ(fill(100), kFirstWriteBufferBytes);
  ASSERT_TRUE(writes.hand_over(sink, 100));
  std::vector<size_t> sizes;
  for (int i = 0; i < 6; ++i) {
    // The buffer is asked for here and again inside fill() before it is handed over. Asking does
    // not make it grow; only handing over a full one does.
    const size_t size = writes.buffer().size();
    sizes.push_back(fill(size));
    ASSERT_TRUE(writes.hand_over(sink, size));
  }
  // Doubles from 64 KiB to 1 MiB, then stays there, the limit given to the constructor.
  EXPECT_EQ(sizes, (std::vector<size_t>{64u << 10, 128u << 10, 256u << 10, 512u << 10, 1u << 20, 1u << 20}));
  // Waits until everything handed over is written. Without it the comparison could read the string
  // while the other thread is still adding to it.
  ASSERT_TRUE(writes.drain());
  EXPECT_EQ(sink.bytes, expected);
}

// With the pool shut down, no step can get its disk work done. Requests that can be answered with
// a status get one and the loop goes on; the upload cannot, so it ends the loop with an error. The
// script needs no finish step for that reason.
TEST_F(BackupLoop, AShuttingDownPoolFailsStepsWithoutBreakingTheLoop) {
  pool.shutdown();
  auto r = play({BackupStep::send({"DLMessageCreateDirectory", "UDID/x"}), BackupStep::send({"DLContentsOfDirectory", "UDID"}),
                 BackupStep::send({"DLMessageGetFreeDiskSpace"}), BackupStep::download({"UDID/f"}),
                 BackupStep::upload({file("UDID/y", FileBytes::of("y"))})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::InternalError);
  EXPECT_EQ(r.error().text(), "background task failed");
  const auto rec = record();
  std::vector<int64_t> codes;
  for (const auto& resp : rec.responses) codes.push_back(code_of(resp));
  // The listing and the free space still answer 0, while making a folder gives -1 and the download
  // -13 with "internal error" for its file. The upload adds no response.
  EXPECT_EQ(codes, (std::vector<int64_t>{-1, 0, 0, -13}));
  EXPECT_EQ(rec.downloads.at(0).failure, "internal error");
}

}  // namespace
}  // namespace zeva::tevrin
