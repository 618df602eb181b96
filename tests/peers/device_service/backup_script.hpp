// A realistic backup for the simulated phone to play: what a phone's backup service asks of a host
// for a fresh full backup, and the folder that must come of it.
//
// The phone checks for an earlier backup (downloads that are not found), reports on free space,
// uploads thousands of files into a Snapshot folder under their 40-digit names (two-level folders,
// empty files, files of many blocks, nested folders), one large file, one file it cannot send
// (data, then a failure block), the index files; lists the snapshot, copies the index, moves every
// entry of the snapshot up into the phone's folder, removes the snapshot, reads back one file and
// ends with its status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "device_service/backup_phone.hpp"
#include "device_service/phone_file_bytes.hpp"

namespace zeva::test {

struct RealisticBackupOptions {
  std::string udid;
  size_t small_files = 2000;
  uint64_t large_file_bytes = 64u << 20;  // a repeating pattern (FileBytes::cycle): cheap at any size
  uint64_t seed = 1;
  uint32_t block = 65536;  // data bytes per block of the large file
};

struct RealisticBackup {
  BackupScript script;
  // Every file under the backup root when the backup is over, by path relative to the root.
  std::map<std::string, FileBytes> expected;
  std::string large_file;   // its path relative to the root
  std::string failed_file;  // the phone path of the file the phone cannot send
  std::string status_file;  // the file the phone reads back at the end (relative to the root)
  uint64_t upload_bytes = 0;  // data bytes of every upload
};

RealisticBackup realistic_backup(const RealisticBackupOptions& options);

// The same script cut in its `index`-th uploaded file (in upload order, from 0): the phone closes
// the connection after `after` bytes of it; nothing after it is played.
BackupScript cut_in_upload(const BackupScript& script, size_t index, uint64_t after);
// The files of the script uploaded whole before its `index`-th uploaded file (relative path ->
// bytes), later files of the same name replacing earlier ones.
std::map<std::string, FileBytes> uploaded_before(const BackupScript& script, size_t index);
// The index (in upload order) of the upload whose name is `name`.
size_t upload_index(const BackupScript& script, const std::string& name);

// Compares the tree under `root` with `expected`: every regular file there is expected and holds
// exactly its bytes (files of at least `sparse_from` bytes are checked at spots), and none is
// missing; also no link or special file. Empty when they match, else the first differences.
std::string tree_differences(const std::filesystem::path& root, const std::map<std::string, FileBytes>& expected,
                             uint64_t sparse_from = UINT64_MAX);

}  // namespace zeva::test
