/*
 * Builds a phone-style backup folder for tests: an SQLite index plus the stored files it points
 * to, each named by the hash of its domain and path. Index rows go through one insert routine, and
 * SQL runs on short-lived connections that close when their scope ends. App databases are first
 * made in a scratch folder, then copied to their hashed place, and only then indexed. Failures are
 * thrown as exceptions, so the destructors do the cleaning up.
 */
#include "backup_fixture/backup_fixture.hpp"

#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

#include "core/hash.hpp"
#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace zeva::test {

namespace {

[[noreturn]] void fixture_failed(const std::string& what) { throw std::runtime_error("backup fixture: " + what); }

// The index as the phone's backup service writes it. The `file` column holds an archived file
// record that nothing of ours reads; a short property-list blob stands for it.
constexpr const char* kManifestSchema =
    "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
    "CREATE INDEX FilesDomainIdx ON Files(domain);"
    "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
    "CREATE INDEX FilesFlagsIdx ON Files(flags);"
    "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);";

class Connection {
 public:
  explicit Connection(const fs::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and the message lives in it,
      // so it is copied before the close. The close is needed here because a constructor that
      // throws never gets its destructor run.
      std::string e = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      fixture_failed("open " + p.string() + ": " + e);
    }
  }
  ~Connection() { sqlite3_close_v2(db_); }
  void exec(std::string_view sql) {
    // A string_view need not end in a null byte, which sqlite3_exec relies on.
    std::string s(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      fixture_failed("SQL failed: " + e + " in: " + s.substr(0, 200));
    }
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void insert_rows(const fs::path& manifest, const std::vector<ManifestRow>& rows) {
  Connection c(manifest);
  // One transaction makes the batch all or nothing: a throw before COMMIT closes the connection,
  // which rolls the rows back. It also saves a disk sync per row.
  c.exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.get(), "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?1, ?2, ?3, ?4, ?5)",
                         -1, &st, nullptr) != SQLITE_OK)
    fixture_failed(sqlite3_errmsg(c.get()));
  static const unsigned char kBlob[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  for (const auto& r : rows) {
    // Lengths are passed explicitly, and an empty string is stored as empty text, not NULL.
    sqlite3_bind_text(st, 1, r.file_id.data(), static_cast<int>(r.file_id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.domain.data(), static_cast<int>(r.domain.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.relative_path.data(), static_cast<int>(r.relative_path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, r.flags);
    sqlite3_bind_blob(st, 5, kBlob, sizeof kBlob, SQLITE_STATIC);
    // A fileID already in the index breaks the primary key and ends up here, losing the whole
    // batch.
    if (sqlite3_step(st) != SQLITE_DONE) {
      std::string e = sqlite3_errmsg(c.get());
      sqlite3_finalize(st);
      fixture_failed("insert: " + e);
    }
    // A stepped statement must be reset before it can be bound again; the old bindings stay until
    // the next row overwrites them.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  c.exec("COMMIT");
}

void copy_into(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) fixture_failed("copy " + from.string() + ": " + ec.message());
}

// A folder in which one database is made, removed however the making ends (a failed statement throws).
struct Scratch {
  fs::path path;
  Scratch() {
    auto d = make_private_dir(fs::temp_directory_path(), "zeva-fixture-db-");
    if (!d) fixture_failed(d.error());
    path = *d;
  }
  ~Scratch() {
    // The error_code overload keeps this destructor from throwing, which would end the program if
    // another exception were already unwinding.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

void run_sql(const fs::path& database, std::string_view sql) {
  Connection c(database);
  c.exec(sql);
}

void make_database(const fs::path& database, std::string_view sql) {
  fs::create_directories(database.parent_path());
  run_sql(database, sql);
}

void write_bytes(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers both opening
  // and writing.
  if (!out) fixture_failed("write " + file.string());
}

BackupFixture::BackupFixture(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  std::error_code ec;
  // A manifest left from an earlier run would make CREATE TABLE fail.
  fs::remove(manifest(), ec);
  Connection c(manifest());
  c.exec(kManifestSchema);
}

// The hyphen is a plain joiner, so different pairs can share an ID: "A-b" with "c" and "A" with
// "b-c" both hash "A-b-c".
std::string BackupFixture::file_id(std::string_view domain, std::string_view relative_path) {
  std::string s;
  s.reserve(domain.size() + 1 + relative_path.size());
  s.append(domain).append("-").append(relative_path);
  return sha1_hex(s);
}

fs::path BackupFixture::local_path(std::string_view id) const {
  // For example, an ID starting "3fa9" is stored in the subfolder "3f" under its full name.
  return folder_ / std::string(id.substr(0, 2)) / std::string(id);
}

void BackupFixture::add_row(const ManifestRow& row) { insert_rows(manifest(), {row}); }

void BackupFixture::add_row(std::string_view domain, std::string_view relative_path, int64_t flags) {
  add_row(ManifestRow{file_id(domain, relative_path), std::string(domain), std::string(relative_path), flags});
}

void BackupFixture::add_rows(const std::vector<ManifestRow>& rows) { insert_rows(manifest(), rows); }

fs::path BackupFixture::add_file(std::string_view domain, std::string_view relative_path, std::string_view content) {
  std::string id = file_id(domain, relative_path);
  fs::path p = local_path(id);
  write_bytes(p, content);
  add_row(ManifestRow{id, std::string(domain), std::string(relative_path), 1});
  return p;
}

fs::path BackupFixture::add_database(std::string_view domain, std::string_view relative_path, std::string_view sql) {
  const Scratch work;
  const fs::path db = work.path / "app.sqlite";
  {
    Connection c(db);
    // WAL mode is recorded in the database header, so the copy keeps it. It is set before the
    // caller's SQL because the mode cannot change inside a transaction.
    c.exec("PRAGMA journal_mode=WAL;");
    c.exec(sql);
    c.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  std::string id = file_id(domain, relative_path);
  fs::path local = local_path(id);
  copy_into(db, local);
  add_row(ManifestRow{id, std::string(domain), std::string(relative_path), 1});
  return local;
}

BackupFixture::DatabaseWithWal BackupFixture::add_database_with_wal(std::string_view domain, std::string_view relative_path,
                                                                    std::string_view base_sql, std::string_view wal_sql) {
  const Scratch work;
  const fs::path db = work.path / "app.sqlite";
  DatabaseWithWal out;
  out.database_id = file_id(domain, relative_path);
  std::string wal_path = std::string(relative_path) + "-wal";
  out.wal_id = file_id(domain, wal_path);
  out.database = local_path(out.database_id);
  out.wal = local_path(out.wal_id);
  {
    // This connection must outlive both copies: closing the last one would merge the log into the
    // database and delete it. If the base SQL adds one row and the WAL SQL another, the copied
    // database alone shows one row, and two with its log.
    Connection c(db);
    c.exec("PRAGMA journal_mode=WAL;");
    c.exec(base_sql);
    c.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    // Nothing may move the log into the file from here on: the copies must catch it unmerged.
    c.exec("PRAGMA wal_autocheckpoint=0;");
    c.exec(wal_sql);
    copy_into(db, out.database);
    copy_into(fs::path(db.string() + "-wal"), out.wal);
  }
  // The log has its own hashed name, so SQLite will not pair the two stored files until they are
  // restored under matching names.
  add_rows({ManifestRow{out.database_id, std::string(domain), std::string(relative_path), 1},
            ManifestRow{out.wal_id, std::string(domain), wal_path, 1}});
  return out;
}

void BackupFixture::execute_on_manifest(std::string_view sql) { run_sql(manifest(), sql); }

void BackupFixture::write_manifest_bytes(std::string_view bytes) { write_bytes(manifest(), bytes); }

}  // namespace zeva::test
