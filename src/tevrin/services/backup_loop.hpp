// The backup transfer loop: once the Backup request is sent, the phone asks the host to send it
// files, receive files from it, report free space, list, create, move, copy and remove local files
// and folders, and finally says it is done. The loop carries out each request through the caller's
// BackupCallbacks (it never touches the file system itself), answers it with one status response,
// and turns the phone's percentages and the bytes moved into progress reports.
//
// Every local path is backup_local_path(root, the phone's path), and it must lie in the phone's own
// folder below the root (the phone names its paths with its identifier first): a path that leads to
// another phone's folder or elsewhere in the root, and one with a NUL byte, is refused (status -1, a
// failure block for a download, the data of an upload read and dropped), logged at warn level. What the phone claims is never allocated: file
// names are capped, file data is streamed to disk through one fixed buffer, error texts are cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/backup_callbacks.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/services/mobilebackup2.hpp"

namespace zeva::tevrin {

// A file's phone path or backup name longer than this ends the loop (UnexpectedResponse): no phone
// names a file so, and it is not read.
inline constexpr uint32_t kMaxDeviceNameBytes = 64u << 10;
// Uploaded bytes pass through buffers of up to this size on their way to the file (made as data
// arrives, from 64 KiB up): the loop fills one from the connection while a thread of the loop writes
// those filled before (write_behind.hpp).
inline constexpr size_t kUploadBufferBytes = 1u << 20;
inline constexpr size_t kUploadBuffers = 4;
// A download reads and sends at most this many bytes at a time.
inline constexpr size_t kDownloadBlockBytes = 32768;
// Progress during transfers comes at most once per this many bytes (over the whole backup).
inline constexpr uint64_t kProgressEveryBytes = 262144;
// Of a failure block's text, this much is kept (the rest is read and dropped).
inline constexpr uint32_t kMaxFailureTextBytes = 64u << 10;

// The loop's progress state (all zero at the start).
struct BackupProgressState {
  double phone_percent = 0;     // the highest percentage of a finished request
  uint64_t finished_bytes = 0;  // bytes of finished transfer requests
  uint64_t reported_bytes = 0;  // total of the last report during a transfer
  double max_percent = 0;       // the highest percent reported
};

// A report during a transfer of `transfer_bytes` so far: the percentage moves from the last
// finished request's value toward the phone's `phone_percent` for this request in proportion to
// `fraction` (capped at 1), and never goes back.
BackupProgress backup_progress_update(BackupProgressState& state, uint64_t transfer_bytes, double fraction,
                                      std::optional<double> phone_percent, uint64_t transfer_size);

// Serves the phone until DLMessageProcessMessage (its status dictionary, or none without one),
// DLMessageDisconnect (none) or an error (reading, writing, create_for_writing, writing a file).
// After an error the connection's framing is not to be trusted; files written so far stay.
// `folder` is the phone's own folder below `root`.
Result<std::optional<plist::Dictionary>, DeviceError> backup_dl_loop(MobileBackup2Connection& backup,
                                                                    const std::filesystem::path& root,
                                                                    const std::filesystem::path& folder,
                                                                    BackupCallbacks& callbacks,
                                                                    UploadWrites writes = UploadWrites::Behind);

}  // namespace zeva::tevrin
