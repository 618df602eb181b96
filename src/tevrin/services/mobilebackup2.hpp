// The phone's backup service ("com.apple.mobilebackup2"), which speaks DeviceLink: the connection,
// the protocol-version Hello and the Backup request, after which the phone drives the transfer and
// backup_dl_loop serves it (backup_loop.hpp).
//
// Order: mobilebackup2_connect (handshake and Hello), then mobilebackup2_backup once; the connection
// is not reused after the backup. One caller owns the connection; every call blocks (no time limit)
// and runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "plist/value.hpp"
#include "tevrin/backup_callbacks.hpp"
#include "tevrin/device_connection.hpp"
#include "tevrin/device_error.hpp"
#include "tevrin/provider.hpp"

namespace zeva::tevrin {

inline constexpr std::string_view kMobileBackup2Service = "com.apple.mobilebackup2";

// How the transfer loop puts uploaded files on disk. Behind: a thread of the loop writes the filled
// buffers while the loop fills the next (write_behind.hpp). Serial: the loop writes each buffer
// itself before it reads on, which is what the benchmark sets beside the other. Both write the same
// bytes in the same order and end the loop at the same failed write.
enum class UploadWrites { Behind, Serial };

class MobileBackup2Connection {
 public:
  explicit MobileBackup2Connection(DeviceConnection connection) : connection_(std::move(connection)) {}
  MobileBackup2Connection(MobileBackup2Connection&&) = default;
  MobileBackup2Connection& operator=(MobileBackup2Connection&&) = default;

  DeviceConnection& connection() { return connection_; }
  // The version the phone chose in its answer to Hello (0 before).
  double protocol_version() const { return protocol_version_; }
  void set_protocol_version(double v) { protocol_version_ = v; }

 private:
  DeviceConnection connection_;
  double protocol_version_ = 0;
};

// connect_service with the backup service's name (the phone's UniqueDeviceID kept as the
// connection's udid), then dl_version_exchange and mobilebackup2_hello.
Result<MobileBackup2Connection, DeviceError> mobilebackup2_connect(const DeviceProvider& provider);

// Hello with SupportedProtocolVersions [2.0, 2.1]; the phone's Response must carry no non-zero
// ErrorCode and a real ProtocolVersion, which is kept.
Result<void, DeviceError> mobilebackup2_hello(MobileBackup2Connection& backup);

// The phone's folder is root/{source} (`source` or else the udid, made a path as the phone's paths
// are, backup_local_path). Confines the callbacks' defaults to that folder, makes it (its failure
// ignored), sends the Backup request (TargetIdentifier when the connection knows the udid,
// SourceIdentifier, Options when given) and serves the phone until it ends: every path the phone
// names must lie in that folder, the root's other folders are never read or changed. The result is
// the phone's final status dictionary, none when it disconnects or ends without one, or the error
// that ended the loop (`writes`: how uploaded files reach the disk, backup_loop.hpp). Before anything is sent: InvalidHostID without a source and a udid,
// InvalidArgument for a source that names no folder below the root (empty, "..", a NUL byte).
Result<std::optional<plist::Dictionary>, DeviceError> mobilebackup2_backup(MobileBackup2Connection& backup,
                                                                          const std::filesystem::path& root,
                                                                          std::optional<std::string> source,
                                                                          std::optional<plist::Dictionary> options,
                                                                          BackupCallbacks& callbacks,
                                                                          UploadWrites writes = UploadWrites::Behind);

}  // namespace zeva::tevrin
