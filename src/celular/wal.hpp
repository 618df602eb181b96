// Merging the write-ahead logs that the backup copied beside the phone's databases. The phone's
// apps keep their databases in WAL mode and the backup copies a database and its "-wal" as two
// files under two fileIDs, so a reader of the database file alone would miss what is still in the
// log. Each merge works on a copy; a database whose merge fails stays exactly as the phone sent it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zeva::celular {

// For every (database, "-wal") pair of the folder's Manifest.db (same domain, the log's
// relativePath being the database's plus "-wal", both with flags 1): copies both to
// "{fileID}.consolidado" and "{fileID}.consolidado-wal" beside the database, checks the log's frames
// (a damaged header, a frame that fails its checksum or a log cut in the middle of a frame fails the
// pair: SQLite would silently drop everything from the damage on), checkpoints the copy and requires
// the checkpoint to take in every committed frame of the log, truncates the log, requires
// "PRAGMA quick_check" to answer "ok", and renames the copy onto the database file. A pair whose
// file is missing or empty is skipped silently; a failing pair is logged "[celular] o -wal de {}
// ficou fora (o banco segue como veio): {}" and not counted. The working files are removed in every
// case; the log file itself is never touched. Returns how many databases were merged and never
// fails (an unreadable index means no pairs). Blocks: run it on the blocking pool.
uint64_t consolidar_wal(const std::filesystem::path& pasta);

}  // namespace zeva::celular
