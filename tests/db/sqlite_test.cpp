// The SQLite wrapper against real database files: read-only opens that create nothing, bound values,
// typed reads that never convert, the row readers, and hostile or broken files.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include "backup_fixture/backup_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using zeva::db::ColumnType;
using zeva::db::Database;
using zeva::test::make_database;
using zeva::test::TempDir;

namespace {

// Gives the bare names of one folder's entries, not of its subfolders, so two listings can be
// compared to see which files an open left behind.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A WAL-mode database fully checkpointed, as the phone's apps leave their files.
void make_wal_database(const fs::path& p, const std::string& sql) {
  make_database(p, "PRAGMA journal_mode=WAL;" + sql + "PRAGMA wal_checkpoint(TRUNCATE);");
}

// A WAL-mode database whose log still holds `log_sql`, with the log where SQLite looks for it.
fs::path database_with_its_log(const TempDir& t, const std::string& base_sql, const std::string& log_sql) {
  zeva::test::BackupFixture f(t / "b");
  auto pair = f.add_database_with_wal("HomeDomain", "x.db", base_sql, log_sql);
  // SQLite finds a log only under the database's whole name plus -wal, so the suffix is appended
  // to the name and does not replace an extension. Without this copy the logged rows would not be
  // seen.
  fs::copy_file(pair.wal, fs::path(pair.database.string() + "-wal"));
  return pair.database;
}

}  // namespace

TEST(SqliteOpen, ReadOnlyOpenOfAMissingFileFailsAndCreatesNothing) {
  TempDir t;
  auto db = Database::open_read_only(t / "absent.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "unable to open database file");
  // An open that is allowed to create would leave a new file here, so a failed result alone is not
  // enough.
  EXPECT_TRUE(names_in(t.path()).empty());
}

TEST(SqliteOpen, ReadOnlyConnectionRefusesWrites) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  auto db = Database::open_read_only(t / "a.db");
  ASSERT_TRUE(db) << db.error();
  auto w = db->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "attempt to write a readonly database");
  // The count shows both that the refused insert changed nothing and that the connection still
  // answers after the error.
  EXPECT_EQ(*db->query_int("SELECT count(*) FROM t"), 1);
}

// SQLite normally wants a -shm index beside a WAL-mode file even to read it, so an ordinary
// read-only open can create companions or fail where it may not.
TEST(SqliteOpen, WalModeFileWithoutItsLogIsReadWithoutCreatingCompanions) {
  TempDir t;
  fs::path dir = t / "backup";
  make_wal_database(dir / "ab" / "abcdef", "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
  auto before = names_in(dir / "ab");
  {
    auto db = Database::open_read_only(dir / "ab" / "abcdef");
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(*db->query_int("SELECT x FROM t"), 7);
  }
  // Compared once the connection's scope has ended, so a -wal or -shm file that outlives it shows
  // here; one made and removed in between would not.
  EXPECT_EQ(names_in(dir / "ab"), before);
}

TEST(SqliteOpen, WalModeFileWithItsLogBesideSeesTheLoggedRows) {
  TempDir t;
  const fs::path file = database_with_its_log(t, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", "INSERT INTO t VALUES (2);");
  auto db = Database::open_read_only(file);
  ASSERT_TRUE(db) << db.error();
  // One row is in the database file and the other only in the log: an open that ignored the log
  // would count 1.
  EXPECT_EQ(*db->query_int("SELECT count(*) FROM t"), 2);
}

TEST(SqliteConnection, CheckpointReportsTheLogsFramesAndHowManyMoved) {
  TempDir t;
  const fs::path file = database_with_its_log(t, "CREATE TABLE t(x);", "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
  {
    auto db = Database::open_read_write(file);
    ASSERT_TRUE(db) << db.error();
    auto passive = db->wal_checkpoint(zeva::db::CheckpointMode::Passive);
    ASSERT_TRUE(passive) << passive.error();
    EXPECT_GE(passive->log_frames, 2);  // one commit frame per insert at least
    // No other connection reads or writes, so a passive checkpoint can copy every frame. The log
    // still holds them afterwards, which is why the count is not yet zero.
    EXPECT_EQ(passive->moved_frames, passive->log_frames);
    auto truncated = db->wal_checkpoint(zeva::db::CheckpointMode::Truncate);
    ASSERT_TRUE(truncated) << truncated.error();
    // Truncate also empties the log, so the two rows counted next come from the database file
    // alone.
    EXPECT_EQ(truncated->log_frames, 0);
    EXPECT_EQ(*db->query_int("SELECT count(*) FROM t"), 2);
  }
  make_database(t / "rollback.db", "CREATE TABLE t(x);");
  auto db = Database::open_read_write(t / "rollback.db");
  ASSERT_TRUE(db) << db.error();
  auto r = db->wal_checkpoint(zeva::db::CheckpointMode::Passive);
  ASSERT_TRUE(r) << r.error();
  // SQLite reports -1 for both figures when the database is not in WAL mode. The call itself
  // succeeds, so a caller must tell -1 from an empty log's 0.
  EXPECT_EQ(r->log_frames, -1);
  EXPECT_EQ(r->moved_frames, -1);
}

TEST(SqliteOpen, PathsWithUriCharactersStayPlainPaths) {
  TempDir t;
  // In a URI, ? starts the query, # starts the fragment and %20 becomes a space, so an unescaped
  // e%20f would lead to the folder "e f". Each name is tried with both journal modes.
  for (const char* folder : {"a?b", "c#d", "e%20f", "g h"}) {
    fs::path rollback = t / folder / "r.db";
    fs::path wal = t / folder / "w.db";
    make_database(rollback, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    make_wal_database(wal, "CREATE TABLE t(x); INSERT INTO t VALUES (2);");
    for (const auto& p : {rollback, wal}) {
      auto db = Database::open_read_only(p);
      ASSERT_TRUE(db) << p << ": " << db.error();
      EXPECT_TRUE(db->query_int("SELECT x FROM t")) << p;
    }
  }
  // The added slash makes the path start with two, which a URI would take as the start of a host
  // name.
  auto doubled = Database::open_read_only("/" + (t / "a?b" / "w.db").string());
  ASSERT_TRUE(doubled) << doubled.error();
  EXPECT_TRUE(doubled->query_int("SELECT x FROM t"));
}

TEST(SqliteOpen, ReadWriteOpenCreatesTheFileAndKeepsTheSchemaUntrusted) {
  TempDir t;
  auto db = Database::open_read_write(t / "new.db");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->execute("CREATE TABLE t(x)"));
  EXPECT_TRUE(fs::exists(t / "new.db"));
  // Defensive mode: the schema cannot be edited by hand.
  ASSERT_TRUE(db->execute("PRAGMA writable_schema=ON"));
  EXPECT_FALSE(db->execute("UPDATE sqlite_schema SET sql = 'CREATE TABLE t(y)' WHERE name = 't'"));
}

TEST(SqliteStatement, BoundValuesNeverBecomeSql) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE t(name TEXT, n INTEGER); INSERT INTO t VALUES ('x', 1), ('y', 2);");
  auto db = Database::open_read_only(t / "a.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT count(*) FROM t WHERE name = ?1");
  ASSERT_TRUE(st);
  // Pasted into the SQL, this text would make the condition true for both rows and count 2. Bound,
  // it is compared as one whole string and matches none.
  ASSERT_TRUE(st->bind_text(1, "x' OR '1'='1"));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->integer(0), 0);
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  ASSERT_TRUE(st->reset());
  ASSERT_TRUE(st->bind_text(1, "y"));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->integer(0), 1);
  EXPECT_FALSE(st->bind_text(2, "out of range"));
  // SQLite's own prepare compiles the first statement and hands back the rest; here a second
  // statement is an error instead of being silently left out.
  EXPECT_FALSE(db->prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(db->prepare("SELECT nope FROM t"));
}

TEST(SqliteStatement, TypedReadsCheckTheStoredTypeFirst) {
  TempDir t;
  // The column has no declared type, so SQLite stores each value as given and '12' stays a text.
  // The cast does not check encoding: C3 opens a two-byte sequence that 28 cannot continue, yet
  // the value is stored as TEXT.
  make_database(t / "a.db",
                "CREATE TABLE c(v);"
                "INSERT INTO c VALUES (42), (2.5), ('12'), (X'0102'), (NULL), (CAST(X'C328' AS TEXT));");
  auto db = Database::open_read_only(t / "a.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT v FROM c ORDER BY rowid");
  ASSERT_TRUE(st);
  struct Expect {
    ColumnType type;
    // Which typed reads must succeed. Only number takes both numeric types: 42 passes integer and
    // number but fails real, while 2.5 passes real and number but fails integer.
    bool text, blob, integer, real, number;
  };
  const Expect rows[] = {
      {ColumnType::Integer, false, false, true, false, true},
      {ColumnType::Real, false, false, false, true, true},
      {ColumnType::Text, true, false, false, false, false},  // "12" is a text, not a number
      {ColumnType::Blob, false, true, false, false, false},
      {ColumnType::Null, false, false, false, false, false},
      {ColumnType::Text, false, false, false, false, false},  // not valid UTF-8
  };
  // The rows come in insertion order and must match the table above one for one. All reads run on
  // the same row, so one that converted the value in place could spoil the type seen by the next.
  for (const auto& e : rows) {
    ASSERT_TRUE(*st->step());
    SCOPED_TRACE(std::string(zeva::db::column_type_name(e.type)));
    EXPECT_EQ(st->column_type(0), e.type);
    EXPECT_EQ(bool(st->text(0)), e.text);
    EXPECT_EQ(bool(st->blob(0)), e.blob);
    EXPECT_EQ(bool(st->integer(0)), e.integer);
    EXPECT_EQ(bool(st->real(0)), e.real);
    EXPECT_EQ(bool(st->number(0)), e.number);
  }
  // The end of the rows is a successful step holding false, not an error.
  EXPECT_FALSE(*st->step());
}

TEST(SqliteStatement, ValuesComeBackAsStored) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE c(i, r, s, b); INSERT INTO c VALUES (-9223372036854775808, 1e308, 'ação', X'00FF');");
  auto db = Database::open_read_only(t / "a.db");
  auto st = db->prepare("SELECT i, r, s, b FROM c");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->integer(0), INT64_MIN);
  EXPECT_EQ(*st->real(1), 1e308);
  // The smallest 64-bit integer is a power of two, so it turns into a double exactly and plain
  // equality holds.
  EXPECT_EQ(*st->number(0), -9223372036854775808.0);
  EXPECT_EQ(*st->text(2), "ação");
  // The leading zero byte shows that the blob is read by its length and not as a C string.
  EXPECT_EQ(*st->blob(3), (std::vector<uint8_t>{0x00, 0xFF}));
}

TEST(SqliteRowReaders, FailWithoutARowOrWithParameters) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE t(x); INSERT INTO t VALUES ('ok');");
  auto db = Database::open_read_only(t / "a.db");
  EXPECT_EQ(*db->query_text("SELECT x FROM t"), "ok");
  EXPECT_EQ(*db->query_text("PRAGMA quick_check"), "ok");
  EXPECT_TRUE(db->query_row("SELECT 1"));
  EXPECT_EQ(*db->query_int("SELECT count(*) FROM t"), 1);
  for (auto r : {db->query_text("SELECT x FROM t WHERE 0"), db->query_text("SELECT x FROM t WHERE x = ?1")}) {
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(db->query_row("SELECT x FROM t WHERE 0").error(), "no more rows available");
  EXPECT_EQ(db->query_int("SELECT x FROM t WHERE 0").error(), "no more rows available");
  // With the parameter left unbound it would be NULL, the condition would match nothing and the
  // count would be a believable 0. Refusing parameters keeps a forgotten binding from passing as a
  // result.
  EXPECT_NE(db->query_int("SELECT count(*) FROM t WHERE x = ?1").error().find("parameter"), std::string::npos);
  EXPECT_FALSE(db->query_int("SELECT x FROM t"));  // a TEXT is not an integer
}

TEST(SqliteHostile, FileThatIsNotADatabaseOpensAndFailsAtItsFirstStatement) {
  TempDir t;
  zeva::test::write_bytes(t / "junk.db", std::string(4096, 'x'));
  auto db = Database::open_read_only(t / "junk.db");
  // SQLite does not read the header when it opens a file, so success here says nothing about the
  // content; the first statement that needs the schema finds out.
  ASSERT_TRUE(db) << db.error();
  auto st = db->prepare("SELECT name FROM sqlite_schema");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "file is not a database");
}

TEST(SqliteHostile, BrokenPageGivesAnErrorValue) {
  TempDir t;
  std::string sql = "PRAGMA page_size=1024; CREATE TABLE t(x TEXT); BEGIN;";
  // Each row holds 200 hex digits, so 200 rows make over 40,000 bytes and spread the table over
  // many 1024-byte pages.
  for (int i = 0; i < 200; ++i) sql += "INSERT INTO t VALUES (hex(randomblob(100)));";
  sql += "COMMIT;";
  make_database(t / "a.db", sql);
  {
    std::fstream f(t / "a.db", std::ios::in | std::ios::out | std::ios::binary);
    // Bytes 2048 to 3071 are overwritten. The schema on the first page stays intact, so the
    // prepare below still succeeds and the damage only shows while stepping.
    f.seekp(1024 * 2);  // the third page: inside the table's b-tree
    std::string garbage(1024, '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto db = Database::open_read_only(t / "a.db");
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT x FROM t");
  ASSERT_TRUE(st) << st.error();
  bool failed = false;
  // The bound is well above the 200 rows, so the loop ends even if stepping never fails; a normal
  // end of rows leaves failed false.
  for (int i = 0; i < 1000; ++i) {
    auto s = st->step();
    if (!s) {
      failed = true;
      EXPECT_NE(s.error().find("malformed"), std::string::npos) << s.error();
      break;
    }
    if (!*s) break;
  }
  EXPECT_TRUE(failed);
  // The check reports damage as text in its result rows, so the query succeeds and only its answer
  // differs from ok.
  auto check = db->query_text("PRAGMA quick_check");
  ASSERT_TRUE(check) << check.error();
  EXPECT_NE(*check, "ok");
}

TEST(SqliteHostile, ViewsAndTriggersMayNotCallUnsafeFunctions) {
  TempDir t;
  make_database(t / "a.db",
                "CREATE TABLE t(x);"
                "CREATE VIEW v1 AS SELECT load_extension('/tmp/evil.so') AS a;"
                "CREATE VIEW v2 AS SELECT fts3_tokenizer('simple') AS a;"
                "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT load_extension('/tmp/evil.so'); END;");
  auto db = Database::open_read_only(t / "a.db");
  ASSERT_TRUE(db);
  for (const char* view : {"v1", "v2"}) {
    auto st = db->prepare(std::string("SELECT * FROM ") + view);
    // The refusal may come when the view is compiled or when it runs; either is accepted as long
    // as the message names the unsafe use.
    if (st) {
      auto s = st->step();
      ASSERT_FALSE(s) << view;
      EXPECT_NE(s.error().find("unsafe use"), std::string::npos) << s.error();
    } else {
      EXPECT_NE(st.error().find("unsafe use"), std::string::npos) << st.error();
    }
  }
  // The same file opened for writing (as the merge's working copy is): the trigger may not run its
  // function either.
  auto rw = Database::open_read_write(t / "a.db");
  ASSERT_TRUE(rw);
  // The insert is valid by itself, so its failure comes from the trigger it fires.
  auto ins = rw->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(ins);
  EXPECT_NE(ins.error().find("unsafe use"), std::string::npos) << ins.error();
}

TEST(SqliteConnection, MovesAndClosesCleanly) {
  TempDir t;
  make_database(t / "a.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  auto a = Database::open_read_only(t / "a.db");
  ASSERT_TRUE(a);
  Database b = std::move(*a);
  // The result still holds a Database, but one emptied by the move: it tests false and its prepare
  // returns an error.
  EXPECT_FALSE(*a);
  EXPECT_FALSE(a->prepare("SELECT 1"));
  {
    auto st = b.prepare("SELECT x FROM t");
    ASSERT_TRUE(st);
    // The refused close must leave the connection usable, because the same close has to succeed
    // once the statement's scope has ended.
    EXPECT_FALSE(b.close());  // a statement is still alive
  }
  EXPECT_TRUE(b.close());
  EXPECT_FALSE(b);
}
