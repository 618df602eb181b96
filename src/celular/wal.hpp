// Merging the write-ahead logs that the backup copied beside the phone's databases. The phone's
// apps keep their databases in WAL mode and the backup copies a database and its "-wal" as two
// files under two fileIDs, so a reader of the database file alone would miss what is still in the
// log. Each merge works on a copy; a database whose merge fails stays exactly as the phone sent it,
// and the backup with it fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace zeva::celular {

// The pair whose merge failed: the database's fileID, the failure's text, and whether it failed for
// want of room on the disk (the system's ENOSPC or EDQUOT, or SQLite's full disk).
struct FalhaDoWal {
  std::string banco;
  std::string motivo;
  bool disco_cheio = false;
};

// For every (database, "-wal") pair of the folder's Manifest.db (same domain, the log's
// relativePath being the database's plus "-wal", both with flags 1): copies both to
// "{fileID}.consolidado" and "{fileID}.consolidado-wal" beside the database, checks the log's frames
// (quadros_do_wal.hpp: SQLite would silently drop everything from the damage on), checkpoints the
// copy and requires the checkpoint to take in every committed frame of the log, truncates the log,
// requires "PRAGMA quick_check" to answer "ok", and renames the copy onto the database file. A pair
// whose file is missing or empty is skipped silently. A pair that fails is logged "[celular] o -wal
// de {} ficou fora (o banco segue como veio): {}" and ends the merge with its failure: a backup
// whose merge failed lacks what the log held, and is no backup. The working files are removed in
// every case; the log file itself is never touched. Answers how many databases were merged (an
// unreadable index means no pairs). Blocks: run it on the blocking pool.
Result<uint64_t, FalhaDoWal> consolidar_wal(const std::filesystem::path& pasta);

}  // namespace zeva::celular
