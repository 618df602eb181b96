// The merge of write-ahead logs on built backup folders whose logs were copied unmerged.
#include "celular/wal.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>

#include "backup_fixture/backup_fixture.hpp"
#include "celular/manifesto.hpp"
#include "celular/quadros_do_wal.hpp"
#include "core/log.hpp"
#include "db/sqlite.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace zeva::celular;
using zeva::test::BackupFixture;
using zeva::test::names_in;
using zeva::test::read_file;
using zeva::test::TempDir;

namespace {

constexpr const char* kBase = "CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT); INSERT INTO message(text) VALUES ('antiga');";
constexpr const char* kInLog = "INSERT INTO message(text) VALUES ('nova 1'); INSERT INTO message(text) VALUES ('nova 2');";

// One transaction of `n` rows of random text of `bytes` bytes each: a log of many frames.
std::string many_rows(int n, int bytes) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < n; ++i) sql += "INSERT INTO message(text) VALUES (hex(randomblob(" + std::to_string(bytes) + ")));";
  return sql + "COMMIT;";
}

int64_t rows_of(const fs::path& db) {
  auto c = abrir_banco_leitura(db);
  if (!c) return -1;
  return c->query_int("SELECT count(*) FROM message").value_or(-1);
}

uint32_t get32(const std::string& b, size_t at, bool big) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
  return big ? (u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3)) : (u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0));
}
void put32be(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
void wal_checksum(const std::string& b, size_t at, size_t n, bool big, uint32_t& s0, uint32_t& s1) {
  for (size_t i = 0; i < n; i += 8) {
    s0 += get32(b, at + i, big) + s1;
    s1 += get32(b, at + i + 4, big) + s0;
  }
}

// Damages the b-tree page that the log's last frame carries and writes valid checksums again, so
// that SQLite accepts the frame and the merged database is broken (a log damaged on the phone).
void damage_last_frame(const fs::path& wal) {
  std::string b = read_file(wal);
  ASSERT_GE(b.size(), 32u);
  bool big = (get32(b, 0, true) & 1) != 0;
  uint32_t page = get32(b, 8, true);
  size_t frame = 24 + page;
  size_t frames = (b.size() - 32) / frame;
  ASSERT_GE(frames, 1u);
  size_t last = 32 + (frames - 1) * frame;
  ASSERT_NE(get32(b, last, true), 1u) << "the last frame should not be the schema page";
  // Cell count far beyond the page, first cell pointer outside it.
  b[last + 24 + 3] = '\x7F';
  b[last + 24 + 4] = '\xFF';
  uint32_t s0 = 0, s1 = 0;
  wal_checksum(b, 0, 24, big, s0, s1);
  ASSERT_EQ(s0, get32(b, 24, true));
  for (size_t i = 0; i < frames; ++i) {
    size_t at = 32 + i * frame;
    wal_checksum(b, at, 8, big, s0, s1);
    wal_checksum(b, at + 24, page, big, s0, s1);
    put32be(b, at + 16, s0);
    put32be(b, at + 20, s1);
  }
  zeva::test::write_bytes(wal, b);
}

// Each insert its own transaction: a log of about `n` frames, nearly every one a commit frame.
std::string one_row_per_transaction(int n) {
  std::string sql;
  for (int i = 0; i < n; ++i) sql += "INSERT INTO message(text) VALUES (hex(randomblob(60)));";
  return sql;
}

// The merge's count, failing the test when the merge failed.
uint64_t merged(const fs::path& folder) {
  auto r = consolidar_wal(folder);
  EXPECT_TRUE(r) << r.error().motivo;
  return r ? *r : ~uint64_t{0};
}

// The merge's failure, failing the test when the merge succeeded.
FalhaDoWal failure_of(const fs::path& folder) {
  auto r = consolidar_wal(folder);
  EXPECT_FALSE(r) << "merged " << *r;
  return r ? FalhaDoWal{} : r.error();
}

// The log's frames with other salts from frame `first` (counting from 1) to `last`; the salts are
// outside the checksum, so the log's checksum chain stays whole.
std::string other_salts(std::string b, size_t frame_bytes, size_t first, size_t last) {
  for (size_t n = first; n <= last; ++n) b[32 + (n - 1) * frame_bytes + 8] ^= 0x5A;
  return b;
}

// What SQLite itself takes in of `database` with `log` beside it: the committed frames its own
// checkpoint reports, on copies.
int64_t frames_sqlite_takes_in(const fs::path& database, const std::string& log) {
  TempDir t;
  const fs::path copy = t / "x.sqlite";
  fs::copy_file(database, copy);
  zeva::test::write_bytes(fs::path(copy.string() + "-wal"), log);
  auto c = zeva::db::Database::open_read_write(copy);
  if (!c) return -2;
  auto r = c->wal_checkpoint(zeva::db::CheckpointMode::Passive);
  return r ? r->log_frames : -3;
}

}  // namespace

TEST(WalMerge, UnmergedLogIsMergedIntoTheDatabase) {
  TempDir t;
  BackupFixture f(t / "udid");
  auto pair = f.add_database_with_wal("HomeDomain", "Library/SMS/sms.db", kBase, kInLog);
  const std::string wal_bytes = read_file(pair.wal);
  ASSERT_EQ(rows_of(pair.database), 1);  // the log's rows are not in the file yet

  zeva::ScopedLogCapture log;
  EXPECT_EQ(merged(f.folder()), 1u);
  EXPECT_EQ(rows_of(pair.database), 3);
  auto c = abrir_banco_leitura(pair.database);
  EXPECT_EQ(*c->query_text("PRAGMA quick_check"), "ok");
  EXPECT_EQ(read_file(pair.wal), wal_bytes);  // the log itself is never touched
  EXPECT_EQ(names_in(pair.database.parent_path()), (std::vector<std::string>{pair.database_id}));
  EXPECT_TRUE(log->records().empty());
}

TEST(WalMerge, DamagedLogLeavesTheDatabaseAsItCameWithAWarning) {
  TempDir t;
  BackupFixture f(t / "udid");
  auto pair = f.add_database_with_wal("HomeDomain", "Library/SMS/sms.db", kBase, many_rows(60, 200));
  damage_last_frame(pair.wal);
  const std::string before = read_file(pair.database);

  zeva::ScopedLogCapture log;
  const FalhaDoWal falha = failure_of(f.folder());
  EXPECT_EQ(falha.banco, pair.database_id);
  EXPECT_EQ(falha.motivo.rfind("quick_check: ", 0), 0u) << falha.motivo;
  EXPECT_FALSE(falha.disco_cheio);
  EXPECT_EQ(read_file(pair.database), before);
  EXPECT_EQ(names_in(pair.database.parent_path()), (std::vector<std::string>{pair.database_id}));
  auto lines = log->records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, zeva::Level::Warn);
  EXPECT_EQ(lines[0].target, "zeva_crm_lib::celular_whatsapp");
  const std::string prefix =
      "[celular] o -wal de " + pair.database_id + " ficou fora (o banco segue como veio): quick_check: ";
  EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
}

bool commit_frame(const std::string& log, size_t frame_at) { return get32(log, frame_at + 4, true) != 0; }

// A log damaged or cut on its way: SQLite would read it only up to the damage and drop the rest in
// silence (a frame cut short, a frame with other salts, or a transaction whose commit frame was cut
// away, is simply not there for it), so the messages that exist only in the log would vanish. The
// merge refuses such a log, and the backup with it: the database stays as it came and the warning
// says why.
TEST(WalMerge, ALogDamagedOrCutIsAFailedMergeWithAWarning) {
  struct Caso {
    const char* nome;
    std::string sql;  // what stays in the log
    // The log's bytes as the backup brings them, given its frame size; the reason it is refused.
    std::function<std::string(std::string, size_t)> estragar;
    std::string motivo;
  };
  const std::string checksum = "-wal danificado: o quadro ";
  const std::vector<Caso> casos = {
      {"header salt", kInLog,
       [](std::string b, size_t) {
         b[16] ^= 0x5A;
         return b;
       },
       "-wal danificado: cabeçalho inválido"},
      {"first frame's checksum", kInLog,
       [](std::string b, size_t) {
         b[32 + 24 + 200] ^= 0x5A;
         return b;
       },
       checksum + "1 não confere com a soma de verificação"},
      {"last frame's checksum", kInLog,
       [](std::string b, size_t q) {
         b[32 + ((b.size() - 32) / q - 1) * q + 24 + 200] ^= 0x5A;
         return b;
       },
       checksum + "2 não confere com a soma de verificação"},
      {"garbage in place of the log", kInLog,
       [](std::string b, size_t) { return std::string(b.size(), '\x5A'); }, "-wal danificado: cabeçalho inválido"},
      {"garbage after the frames", kInLog, [](std::string b, size_t) { return b + std::string(1000, '\x5A'); },
       "-wal danificado: o arquivo termina no meio do quadro 3"},
      {"cut in a frame before the first commit", many_rows(60, 200),
       [](std::string b, size_t q) {
         EXPECT_FALSE(commit_frame(b, 32)) << "the first frame should not end the transaction";
         return b.substr(0, 32 + q + q / 2);
       },
       "-wal danificado: o arquivo termina no meio do quadro 2"},
      {"cut in a frame after the first commit", kInLog,
       [](std::string b, size_t q) {
         EXPECT_TRUE(commit_frame(b, 32)) << "the first frame should end the first transaction";
         return b.substr(0, 32 + q + q / 2);
       },
       "-wal danificado: o arquivo termina no meio do quadro 2"},
      // The salts are outside the checksum: the chain stays whole, and SQLite would take in none of
      // the log, or 32 of its frames, in silence.
      {"first frame's salts", kInLog, [](std::string b, size_t q) { return other_salts(b, q, 1, 1); },
       "-wal danificado: o quadro 1 traz outro sal que o cabeçalho"},
      {"33rd frame's salts", one_row_per_transaction(45), [](std::string b, size_t q) { return other_salts(b, q, 33, 33); },
       "-wal danificado: o quadro 33 traz outro sal que o cabeçalho"},
      {"salts of every frame from the 33rd", one_row_per_transaction(45),
       [](std::string b, size_t q) { return other_salts(b, q, 33, (b.size() - 32) / q); },
       "-wal danificado: o quadro 33 traz outro sal que o cabeçalho"},
      // A frame that looks left from an earlier generation (other salts, a checksum of another
      // chain), with frames of the log's own behind it.
      {"an old-looking frame amid the log's", one_row_per_transaction(45),
       [](std::string b, size_t q) {
         b = other_salts(b, q, 20, 20);
         b[32 + 19 * q + 16] ^= 0x5A;
         return b;
       },
       "-wal danificado: o quadro 21 vem depois de um quadro antigo"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    TempDir t;
    BackupFixture f(t / "udid");
    auto pair = f.add_database_with_wal("HomeDomain", "Library/SMS/sms.db", kBase, c.sql);
    const std::string log = read_file(pair.wal);
    const size_t quadro = 24 + get32(log, 8, true);
    ASSERT_GE((log.size() - 32) / quadro, 2u);
    zeva::test::write_bytes(pair.wal, c.estragar(log, quadro));
    const std::string before = read_file(pair.database);

    zeva::ScopedLogCapture capture;
    const FalhaDoWal falha = failure_of(f.folder());
    EXPECT_EQ(falha.banco, pair.database_id);
    EXPECT_EQ(falha.motivo, c.motivo);
    EXPECT_FALSE(falha.disco_cheio);
    EXPECT_EQ(read_file(pair.database), before);
    EXPECT_EQ(names_in(pair.database.parent_path()), (std::vector<std::string>{pair.database_id}));
    const auto linhas = capture->records();
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(linhas[0].level, zeva::Level::Warn);
    EXPECT_EQ(linhas[0].message,
              "[celular] o -wal de " + pair.database_id + " ficou fora (o banco segue como veio): " + c.motivo);
  }
}

// After a full checkpoint the phone's app starts its log again from the top, and the frames of the
// earlier generation stay behind the new ones with other salts: they end the log, they are no damage.
TEST(WalMerge, FramesLeftFromAnEarlierGenerationEndTheLog) {
  TempDir t;
  BackupFixture f(t / "udid");
  const std::string antes =
      many_rows(40, 300) + "PRAGMA wal_checkpoint(PASSIVE); INSERT INTO message(text) VALUES ('depois');";
  auto pair = f.add_database_with_wal("HomeDomain", "Library/SMS/sms.db", kBase, antes);
  const std::string b = read_file(pair.wal);
  const size_t quadro = 24 + get32(b, 8, true);
  ASSERT_GT((b.size() - 32) / quadro, 5u);  // the old frames are still in the file
  ASSERT_NE(b.substr(32 + 8, 8), b.substr(32 + 5 * quadro + 8, 8)) << "the fifth frame should be of the old salts";
  std::istringstream in(b);
  auto quadros = ler_quadros_do_wal(in);
  ASSERT_TRUE(quadros) << quadros.error();
  EXPECT_EQ(quadros->confirmados, 1u);
  EXPECT_EQ(frames_sqlite_takes_in(pair.database, b), 1);

  zeva::ScopedLogCapture log;
  EXPECT_EQ(merged(f.folder()), 1u);
  EXPECT_EQ(rows_of(pair.database), 42);
  EXPECT_TRUE(log->records().empty()) << log->lines()[0];
}

TEST(WalMerge, LogThatFailsTheCheckIsReportedWithTheCheckText) {
  TempDir t;
  BackupFixture f(t / "udid");
  // The log makes a column NOT NULL that already holds a NULL: the merged file fails the check.
  auto pair = f.add_database_with_wal(
      "HomeDomain", "Library/Notes/notes.sqlite", "CREATE TABLE n(x); INSERT INTO n VALUES (NULL);",
      "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE n(x NOT NULL)' WHERE name = 'n';");
  const std::string before = read_file(pair.database);
  zeva::ScopedLogCapture log;
  EXPECT_EQ(failure_of(f.folder()).motivo, "quick_check: NULL value in n.x");
  EXPECT_EQ(read_file(pair.database), before);
  EXPECT_TRUE(log->contains("[celular] o -wal de " + pair.database_id +
                            " ficou fora (o banco segue como veio): quick_check: NULL value in n.x"))
      << (log->lines().empty() ? "" : log->lines()[0]);
}

TEST(WalMerge, EmptyOrMissingLogsAndBackupsWithoutLogsAreLeftAlone) {
  TempDir t;
  BackupFixture f(t / "udid");
  zeva::ScopedLogCapture log;
  EXPECT_EQ(merged(f.folder()), 0u);  // no -wal row at all

  auto empty = f.add_database_with_wal("HomeDomain", "a.db", kBase, kInLog);
  zeva::test::write_bytes(empty.wal, "");
  auto missing = f.add_database_with_wal("HomeDomain", "b.db", kBase, kInLog);
  fs::remove(missing.wal);
  auto bad_id = f.add_database_with_wal("HomeDomain", "c.db", kBase, kInLog);
  f.execute_on_manifest("UPDATE Files SET fileID = 'zz' || fileID WHERE relativePath = 'c.db-wal';");
  const std::string a = read_file(empty.database);
  EXPECT_EQ(merged(f.folder()), 0u);
  EXPECT_EQ(read_file(empty.database), a);
  EXPECT_EQ(rows_of(missing.database), 1);
  EXPECT_EQ(rows_of(bad_id.database), 1);
  EXPECT_TRUE(log->records().empty());

  TempDir none;
  EXPECT_EQ(merged(none.path()), 0u);  // no index at all
  EXPECT_TRUE(fs::is_empty(none.path()));
}

TEST(WalMerge, SamePathInTwoDomainsIsMergedInEachFolder) {
  TempDir t;
  BackupFixture f(t / "udid");
  auto a = f.add_database_with_wal("AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite", kBase, kInLog);
  auto b = f.add_database_with_wal("AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared", "ChatStorage.sqlite", kBase,
                                   "INSERT INTO message(text) VALUES ('só uma');");
  EXPECT_EQ(merged(f.folder()), 2u);
  EXPECT_EQ(rows_of(a.database), 3);
  EXPECT_EQ(rows_of(b.database), 2);
}

TEST(WalMerge, LeftoverWorkingCopyIsOverwrittenAndRemoved) {
  TempDir t;
  BackupFixture f(t / "udid");
  auto pair = f.add_database_with_wal("HomeDomain", "Library/SMS/sms.db", kBase, kInLog);
  fs::path leftover = pair.database.parent_path() / (pair.database_id + ".consolidado");
  zeva::test::write_bytes(leftover, "interrupted run");
  zeva::test::write_bytes(fs::path(leftover.string() + "-shm"), "stale");
  EXPECT_EQ(merged(f.folder()), 1u);
  EXPECT_EQ(rows_of(pair.database), 3);
  EXPECT_EQ(names_in(pair.database.parent_path()), (std::vector<std::string>{pair.database_id}));
}

// The frame walk on its own: what counts as the log's committed frames, and where the log ends.
TEST(QuadrosDoWal, CommittedFramesPartialFramesAndShortHeaders) {
  TempDir t;
  BackupFixture f(t / "udid");
  auto pair = f.add_database_with_wal("HomeDomain", "a.db", kBase, kInLog);
  const std::string log = read_file(pair.wal);
  const size_t quadro = 24 + get32(log, 8, true);
  const uint64_t quadros = (log.size() - 32) / quadro;

  // The last frame made a plain frame (commit field 0), its checksum written again.
  std::string sem_commit = log;
  const size_t ultimo = 32 + (quadros - 1) * quadro;
  put32be(sem_commit, ultimo + 4, 0);
  const bool big = (get32(log, 0, true) & 1) != 0;
  uint32_t s0 = 0, s1 = 0;
  wal_checksum(sem_commit, 0, 24, big, s0, s1);
  for (size_t at = 32; at <= ultimo; at += quadro) {
    wal_checksum(sem_commit, at, 8, big, s0, s1);
    wal_checksum(sem_commit, at + 24, quadro - 24, big, s0, s1);
  }
  put32be(sem_commit, ultimo + 16, s0);
  put32be(sem_commit, ultimo + 20, s1);

  struct Caso {
    const char* nome;
    std::string bytes;
    uint64_t validos, confirmados;  // ignored when `erro` is set
    const char* erro;
  };
  const Caso casos[] = {
      {"empty", "", 0, 0, nullptr},
      {"whole log", log, quadros, quadros, nullptr},
      {"half a frame more", log + log.substr(32, quadro / 2), 0, 0, "-wal danificado: o arquivo termina no meio do quadro 3"},
      {"header alone", log.substr(0, 32), 0, 0, nullptr},
      {"last frame uncommitted", sem_commit, quadros, quadros - 1, nullptr},
      {"header cut short", log.substr(0, 10), 0, 0, "-wal danificado: cabeçalho inválido"},
      {"not a log", std::string(4096, 'x'), 0, 0, "-wal danificado: cabeçalho inválido"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    std::istringstream in(c.bytes);
    auto r = ler_quadros_do_wal(in);
    if (c.erro) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.erro);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->validos, c.validos);
    EXPECT_EQ(r->confirmados, c.confirmados);
  }
}

// The frames the walk counts are the ones SQLite's own checkpoint takes in; where the walk refuses a
// log for its salts, SQLite would have taken in fewer frames than the log committed.
TEST(QuadrosDoWal, CountsTheFramesSQLiteItselfTakesIn) {
  TempDir t;
  BackupFixture f(t / "udid");
  auto pair = f.add_database_with_wal("HomeDomain", "a.db", kBase, one_row_per_transaction(45));
  const std::string log = read_file(pair.wal);
  const size_t quadro = 24 + get32(log, 8, true);
  const size_t quadros = (log.size() - 32) / quadro;
  ASSERT_GE(quadros, 45u);
  // The last commit frame among the first n.
  auto last_commit_up_to = [&](size_t n) {
    size_t last = 0;
    for (size_t i = 1; i <= n; ++i)
      if (commit_frame(log, 32 + (i - 1) * quadro)) last = i;
    return last;
  };
  ASSERT_EQ(last_commit_up_to(quadros), quadros);

  const std::pair<const char*, std::string> accepted[] = {
      {"whole log", log},
      {"header alone", log.substr(0, 32)},
      {"the first 30 frames", log.substr(0, 32 + 30 * quadro)},
  };
  for (const auto& [name, bytes] : accepted) {
    SCOPED_TRACE(name);
    std::istringstream in(bytes);
    auto r = ler_quadros_do_wal(in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(static_cast<int64_t>(r->confirmados), frames_sqlite_takes_in(pair.database, bytes));
  }

  for (const auto& [first, last] : {std::pair<size_t, size_t>{1, 1}, {33, 33}, {33, quadros}}) {
    SCOPED_TRACE(first);
    const std::string bytes = other_salts(log, quadro, first, last);
    EXPECT_EQ(frames_sqlite_takes_in(pair.database, bytes), static_cast<int64_t>(last_commit_up_to(first - 1)));
    std::istringstream in(bytes);
    EXPECT_FALSE(ler_quadros_do_wal(in));
  }
}
