// Builds a phone's local backup folder the way the phone's backup service leaves it: Manifest.db
// with the real Files and Properties tables, and every backed-up file stored as
// "<first two hex digits of its fileID>/<fileID>", the fileID being the SHA-1 of
// "domain-relativePath". App databases come in WAL mode, with or without changes still waiting in
// their "-wal" companion (made by copying the database and its log while the writing connection is
// still open, so that a merge has real work to do).
//
// Test code only: a failure throws std::runtime_error, which GoogleTest reports as a failed test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zeva::test {

struct ManifestRow {
  std::string file_id;
  std::string domain;
  std::string relative_path;
  int64_t flags = 1;  // 1 file, 2 folder, 4 symbolic link
};

class BackupFixture {
 public:
  // Creates `folder` (with its parents) and an empty Manifest.db in it.
  explicit BackupFixture(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path manifest() const { return folder_ / "Manifest.db"; }

  // SHA-1 of "domain-relativePath", 40 lower-case hexadecimal digits.
  static std::string file_id(std::string_view domain, std::string_view relative_path);
  // folder / first two characters / fileID (no check of the fileID).
  std::filesystem::path local_path(std::string_view file_id) const;

  // An index row alone (the file is not written).
  void add_row(const ManifestRow& row);
  void add_row(std::string_view domain, std::string_view relative_path, int64_t flags = 1);
  // Many rows in one transaction (for large indexes).
  void add_rows(const std::vector<ManifestRow>& rows);

  // An index row with flags 1 and the file's content at its place; returns the local path.
  std::filesystem::path add_file(std::string_view domain, std::string_view relative_path, std::string_view content);

  // An app database made by running `sql` in a fresh WAL-mode database that is then fully
  // checkpointed and closed: the stored file holds everything and no "-wal" row is added.
  std::filesystem::path add_database(std::string_view domain, std::string_view relative_path, std::string_view sql);

  struct DatabaseWithWal {
    std::filesystem::path database;  // local file of relative_path
    std::filesystem::path wal;       // local file of relative_path + "-wal"
    std::string database_id;
    std::string wal_id;
  };
  // `base_sql` is checkpointed into the database file; `wal_sql` stays in the log only. Both files
  // get an index row (relative_path and relative_path + "-wal", same domain, flags 1).
  DatabaseWithWal add_database_with_wal(std::string_view domain, std::string_view relative_path,
                                        std::string_view base_sql, std::string_view wal_sql);

  // Runs SQL of the test's own on the manifest (for odd rows: NULL fileIDs, other flags, ...).
  void execute_on_manifest(std::string_view sql);
  // Replaces Manifest.db with these bytes (an encrypted-looking or truncated index).
  void write_manifest_bytes(std::string_view bytes);

 private:
  std::filesystem::path folder_;
};

// Runs `sql` (several statements allowed) on a database file, creating it when missing.
void run_sql(const std::filesystem::path& database, std::string_view sql);
// Makes a database file with `sql` in rollback-journal mode (no companions).
void make_database(const std::filesystem::path& database, std::string_view sql);
// Writes `content` to a file, creating its parent folders.
void write_bytes(const std::filesystem::path& file, std::string_view content);

}  // namespace zeva::test
