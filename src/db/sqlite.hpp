// The program's one way into SQLite (Debian's libsqlite3).
//
// Every database that comes out of a phone's backup is foreign input: it is opened read-only, never
// created, with defensive mode on, the schema untrusted (views and triggers may not call functions
// with side effects) and no memory mapping, so a hostile file can at worst give an error value.
// Values reach SQL only as bound parameters. Column reads check the stored type before converting:
// SQLite's own accessors convert silently (a TEXT "12" read as an integer gives 12), which the row
// rules of the phone readers must not do.
//
// Errors are SQLite's own texts (sqlite3_errmsg), which reach the page unchanged where the callers
// say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zeva::db {

// The stored type of one cell, as SQLite reports it before any conversion.
enum class ColumnType { Integer, Real, Text, Blob, Null };

std::string_view column_type_name(ColumnType t);  // "INTEGER", "REAL", "TEXT", "BLOB", "NULL"

class Database;

// One prepared statement. Move-only; finalized when dropped. Belongs to the connection that made it
// and must be dropped before that connection.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding: index counts from 1 (?1 is 1). Texts and blobs are copied by SQLite.
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_int(int index, int64_t value);
  Result<void> bind_real(int index, double value);
  Result<void> bind_blob(int index, std::span<const uint8_t> value);
  Result<void> bind_null(int index);
  int parameter_count() const;

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Back to before the first row; bindings are kept. The statement is reset even when this
  // answers an error: the error is the failure of the last step, repeated.
  Result<void> reset();

  int column_count() const;
  std::string column_name(int i) const;
  // The stored type of the current row's cell i (Null for an index out of range).
  ColumnType column_type(int i) const;

  // Strict reads: the stored type must be the one asked for, else an error naming the cell. Texts
  // must also be valid UTF-8. These never convert between types.
  Result<std::string> text(int i) const;                 // TEXT, valid UTF-8
  Result<std::vector<uint8_t>> blob(int i) const;        // BLOB
  Result<int64_t> integer(int i) const;                  // INTEGER
  Result<double> real(int i) const;                      // REAL
  Result<double> number(int i) const;                    // INTEGER (as a double) or REAL
  bool is_null(int i) const { return column_type(i) == ColumnType::Null; }

  // Raw bytes of a TEXT cell without the UTF-8 check (nothing for any other type).
  std::optional<std::string> raw_text(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* s, sqlite3* db) : stmt_(s), db_(db) {}
  Result<void> check_bind(int rc);
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// How a read-write connection is opened (the WAL merge's working copy).
struct ReadWriteOptions {
  bool create = true;     // create the file when missing
  bool uri = true;        // accept "file:" URI names (a plain path stays a plain path)
  bool no_mutex = true;   // one thread uses the connection
  bool untrusted = true;  // the content came from a phone: defensive, schema untrusted, no mmap
};

// How far a checkpoint goes (SQLite's modes of the same names).
enum class CheckpointMode { Passive, Full, Restart, Truncate };

// What a checkpoint of the write-ahead log found and did.
struct WalCheckpoint {
  int64_t log_frames = 0;     // committed frames that SQLite read in the log (0 after a Truncate)
  int64_t moved_frames = 0;   // of those, how many are now in the database file
};

// One connection. Move-only; closed when dropped.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens an existing file read-only as untrusted input. Never creates a file: a missing file is
  // SQLite's "unable to open database file". The file's content is not read yet, so a file that is
  // not a database opens and fails at its first statement ("file is not a database").
  static Result<Database> open_read_only(const std::filesystem::path& path);
  // Opens for reading and writing, as `options` say.
  static Result<Database> open_read_write(const std::filesystem::path& path, ReadWriteOptions options = {});

  // Prepares one statement (the first of `sql`; the rest, if any, is an error).
  Result<Statement> prepare(std::string_view sql);
  // Runs SQL text of our own, possibly several statements, without parameters or result rows.
  // Never for SQL built from outside values.
  Result<void> execute(std::string_view sql);

  // Row readers for statements without parameters. Each fails with SQLite's "no more rows
  // available" when there is no row and with a parameter-count error when the statement has
  // parameters.
  Result<std::string> query_text(std::string_view sql);   // first row, first column, as text
  Result<void> query_row(std::string_view sql);           // a first row must exist; values ignored
  Result<int64_t> query_int(std::string_view sql);        // first row, first column, INTEGER

  // Checkpoints the main database's write-ahead log ("PRAGMA wal_checkpoint"). A connection that is
  // not in WAL mode reports -1 frames for both; a checkpoint that could not finish is SQLite's busy
  // text.
  Result<WalCheckpoint> wal_checkpoint(CheckpointMode mode);

  // SQLite's text for the last failure of this connection.
  std::string error_text() const;
  // Closes now; the error is SQLite's text when a statement of this connection is still alive.
  Result<void> close();

  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Result<Statement> prepare_without_parameters(std::string_view sql);
  sqlite3* db_ = nullptr;
};

// SQLite's generic text for a result code ("no more rows available" for SQLITE_DONE).
std::string result_code_text(int rc);
// An error text of this wrapper is SQLite's full disk ("database or disk is full").
bool is_disk_full_error(std::string_view text);

}  // namespace zeva::db
