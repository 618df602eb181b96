#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zeva::db {

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "NULL";
}

std::string result_code_text(int rc) { return sqlite3_errstr(rc); }

bool is_disk_full_error(std::string_view text) { return text == sqlite3_errstr(SQLITE_FULL); }

namespace {

std::string db_error(sqlite3* db, int rc) {
  if (db != nullptr) {
    // errmsg describes the latest failure of this connection; when it says nothing useful fall
    // back to the code's generic text.
    const char* m = sqlite3_errmsg(db);
    if (m != nullptr && *m != '\0' && sqlite3_errcode(db) != SQLITE_OK) return m;
  }
  return result_code_text(rc);
}

// Settings for a file that came from outside. Defensive mode refuses writes to the schema and
// other ways of corrupting the file on purpose; an untrusted schema may not run functions with side
// effects from views, triggers or defaults; memory mapping is off so that a file changed or cut
// under us gives an I/O error rather than a fault.
Result<void> harden(sqlite3* db) {
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  // Neither pragma reads the file, so a file that is not a database still opens here.
  rc = sqlite3_exec(db, "PRAGMA trusted_schema=OFF; PRAGMA mmap_size=0;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  return {};
}

Result<sqlite3*> open_with(const std::filesystem::path& path, int flags, bool untrusted) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(text));
  }
  if (untrusted) {
    if (auto h = harden(db); !h) {
      sqlite3_close_v2(db);
      return fail(std::move(h).error());
    }
  }
  return db;
}

// True when the file begins like an SQLite database in WAL mode (header bytes 18 and 19 are 2).
bool is_wal_mode_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  if (!in.read(header, sizeof header)) return false;
  static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  return std::equal(kMagic, kMagic + 16, header) && header[18] == 2 && header[19] == 2;
}

// "file:" URI of a path: every byte outside the unreserved set is percent-encoded, so that '?', '#'
// and '%' in folder names stay part of the path.
std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::string text = abs.string();
  // "file://x" would name a host; on Linux "//x" is "/x".
  while (text.size() > 1 && text[0] == '/' && text[1] == '/') text.erase(0, 1);
  std::string out = "file:";
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// ---- Statement ----

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) {
  o.stmt_ = nullptr;
  o.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    db_ = o.db_;
    o.stmt_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  if (stmt_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_int(int index, int64_t value) {
  if (stmt_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_real(int index, double value) {
  if (stmt_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_blob(int index, std::span<const uint8_t> value) {
  if (stmt_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  if (stmt_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  return check_bind(sqlite3_bind_null(stmt_, index));
}

int Statement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

Result<bool> Statement::step() {
  if (stmt_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error(db_, rc));
}

Result<void> Statement::reset() {
  if (stmt_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  return {};
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int i) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
  return n ? n : "";
}

ColumnType Statement::column_type(int i) const {
  if (stmt_ == nullptr || i < 0 || i >= sqlite3_data_count(stmt_)) return ColumnType::Null;
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

namespace {
Unexpected<std::string> wrong_type(int i, ColumnType found, std::string_view wanted) {
  return fail(fmt::format("column {}: {} where {} was expected", i, column_type_name(found), wanted));
}
}  // namespace

std::optional<std::string> Statement::raw_text(int i) const {
  if (column_type(i) != ColumnType::Text) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::string> Statement::text(int i) const {
  ColumnType t = column_type(i);
  if (t != ColumnType::Text) return wrong_type(i, t, "TEXT");
  std::string s = *raw_text(i);
  if (!is_utf8(s)) return fail(fmt::format("column {}: TEXT that is not valid UTF-8", i));
  return s;
}

Result<std::vector<uint8_t>> Statement::blob(int i) const {
  ColumnType t = column_type(i);
  if (t != ColumnType::Blob) return wrong_type(i, t, "BLOB");
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  if (p == nullptr || n <= 0) return std::vector<uint8_t>();
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

Result<int64_t> Statement::integer(int i) const {
  ColumnType t = column_type(i);
  if (t != ColumnType::Integer) return wrong_type(i, t, "INTEGER");
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<double> Statement::real(int i) const {
  ColumnType t = column_type(i);
  if (t != ColumnType::Real) return wrong_type(i, t, "REAL");
  return sqlite3_column_double(stmt_, i);
}

Result<double> Statement::number(int i) const {
  ColumnType t = column_type(i);
  if (t == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  if (t == ColumnType::Real) return sqlite3_column_double(stmt_, i);
  return wrong_type(i, t, "INTEGER or REAL");
}

// ---- Database ----

Database::~Database() {
  // close_v2 defers the close until the last statement is gone instead of failing.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database::Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Result<Database> Database::open_read_only(const std::filesystem::path& path) {
  // A read-only connection to a WAL-mode database still creates its "-wal" and "-shm" companions
  // beside it (and leaves them there). The phone's databases are all in WAL mode and their logs
  // live under other names in a backup, so when no log is beside the file there is nothing to
  // read in one: the file is opened immutable, which reads the file alone and creates nothing.
  // When a log is beside it, it is read as SQLite normally does.
  std::error_code ec;
  if (is_wal_mode_file(path) && !std::filesystem::exists(std::filesystem::path(path.string() + "-wal"), ec)) {
    std::string uri = file_uri(path) + "?mode=ro&immutable=1";
    return Database(TRY(open_with(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, true)));
  }
  // A plain file name (no URI), so that '?' or '#' in a folder name stays part of the path.
  return Database(TRY(open_with(path, SQLITE_OPEN_READONLY, true)));
}

Result<Database> Database::open_read_write(const std::filesystem::path& path, ReadWriteOptions options) {
  int flags = SQLITE_OPEN_READWRITE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  return Database(TRY(open_with(path, flags, options.untrusted)));
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) {
    std::string text = db_error(db_, rc);
    sqlite3_finalize(s);
    return fail(std::move(text));
  }
  if (s == nullptr) return fail("empty SQL statement");
  Statement st(s, db_);
  if (tail != nullptr) {
    std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    if (!trim_ws(rest).empty()) return fail("more than one SQL statement");
  }
  return st;
}

Result<void> Database::execute(std::string_view sql) {
  if (db_ == nullptr) return fail(result_code_text(SQLITE_MISUSE));
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : db_error(db_, rc);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Statement> Database::prepare_without_parameters(std::string_view sql) {
  Statement st = TRY(prepare(sql));
  if (int n = st.parameter_count(); n != 0)
    return fail(fmt::format("the statement has {} parameter(s) and none were bound", n));
  return st;
}

Result<std::string> Database::query_text(std::string_view sql) {
  Statement st = TRY(prepare_without_parameters(sql));
  if (!TRY(st.step())) return fail(result_code_text(SQLITE_DONE));
  return st.text(0);
}

Result<void> Database::query_row(std::string_view sql) {
  Statement st = TRY(prepare_without_parameters(sql));
  if (!TRY(st.step())) return fail(result_code_text(SQLITE_DONE));
  return {};
}

Result<int64_t> Database::query_int(std::string_view sql) {
  Statement st = TRY(prepare_without_parameters(sql));
  if (!TRY(st.step())) return fail(result_code_text(SQLITE_DONE));
  return st.integer(0);
}

Result<WalCheckpoint> Database::wal_checkpoint(CheckpointMode mode) {
  // The pragma, not sqlite3_wal_checkpoint_v2: a fresh connection opens its log only once it reads
  // the schema, which preparing the pragma does; the C call on such a connection finds no log.
  std::string_view sql = "PRAGMA wal_checkpoint(PASSIVE)";
  switch (mode) {
    case CheckpointMode::Passive: break;
    case CheckpointMode::Full: sql = "PRAGMA wal_checkpoint(FULL)"; break;
    case CheckpointMode::Restart: sql = "PRAGMA wal_checkpoint(RESTART)"; break;
    case CheckpointMode::Truncate: sql = "PRAGMA wal_checkpoint(TRUNCATE)"; break;
  }
  Statement st = TRY(prepare_without_parameters(sql));
  if (!TRY(st.step())) return fail(result_code_text(SQLITE_DONE));
  if (TRY(st.integer(0)) != 0) return fail(result_code_text(SQLITE_BUSY));
  const int64_t log_frames = TRY(st.integer(1));
  const int64_t moved_frames = TRY(st.integer(2));
  return WalCheckpoint{log_frames, moved_frames};
}

std::string Database::error_text() const {
  if (db_ == nullptr) return result_code_text(SQLITE_MISUSE);
  return sqlite3_errmsg(db_);
}

Result<void> Database::close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(db_error(db_, rc));
  db_ = nullptr;
  return {};
}

}  // namespace zeva::db
