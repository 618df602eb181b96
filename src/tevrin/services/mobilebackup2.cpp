/*
 * Opens the phone's backup service and starts a backup on it. mobilebackup2_connect gets the
 * service connection, runs the DeviceLink handshake and then the Hello exchange; this order is
 * required, because Hello is itself a DeviceLink process message. mobilebackup2_backup settles
 * which folder belongs to the phone, sends the Backup request and hands the connection to
 * backup_dl_loop, whose result it returns unchanged.
 */
#include "tevrin/services/mobilebackup2.hpp"

#include "core/log.hpp"
#include "tevrin/services/backup_loop.hpp"
#include "tevrin/services/device_link.hpp"
#include "tevrin/services/lockdown.hpp"

namespace zeva::tevrin {
namespace {

constexpr std::string_view kMobilebackup2Target = "tevrin::services::mobilebackup2";

}  // namespace

Result<MobileBackup2Connection, DeviceError> mobilebackup2_connect(const DeviceProvider& provider) {
  MobileBackup2Connection backup(TRY(connect_service(provider, kMobileBackup2Service)));
  TRY_VOID(dl_version_exchange(backup.connection()));
  TRY_VOID(mobilebackup2_hello(backup));
  return backup;
}

Result<void, DeviceError> mobilebackup2_hello(MobileBackup2Connection& backup) {
  log(Level::Debug, kMobilebackup2Target, "Starting mobilebackup2 version exchange");
  plist::Dictionary hello;
  hello.append("SupportedProtocolVersions", plist::Array{plist::Value(2.0), plist::Value(2.1)});
  TRY_VOID(dl_send_process_message(backup.connection(), "Hello", hello));
  const plist::Dictionary reply = TRY(dl_receive_process_message(backup.connection(), "Response"));
  // Only a nonzero ErrorCode is a refusal. A reply with no integer ErrorCode goes on to the
  // version test, so ProtocolVersion is what finally decides.
  if (const plist::Value* code = reply.find("ErrorCode"); code && code->as_integer()) {
    const auto c = code->as_integer()->as_u64();
    if (c && *c != 0) {
      logf(Level::Warn, kMobilebackup2Target, "Version exchange failed with error code: {}", *c);
      return unexpected(DeviceError::unexpected_response("version exchange failed with non-zero ErrorCode"));
    }
  }
  const plist::Value* version = reply.find("ProtocolVersion");
  if (!version || !version->as_real()) {
    log(Level::Warn, kMobilebackup2Target, "No protocol version in response");
    return unexpected(DeviceError::unexpected_response("missing ProtocolVersion in version exchange response"));
  }
  // Stored as the phone states it, without comparing it to the two versions offered.
  backup.set_protocol_version(version->as_real()->value);
  logf(Level::Debug, kMobilebackup2Target, "Negotiated protocol version: {}", version->as_real()->value);
  return {};
}

Result<std::optional<plist::Dictionary>, DeviceError> mobilebackup2_backup(MobileBackup2Connection& backup,
                                                                          const std::filesystem::path& root,
                                                                          std::optional<std::string> source,
                                                                          std::optional<plist::Dictionary> options,
                                                                          BackupCallbacks& callbacks,
                                                                          UploadWrites writes) {
  const std::optional<std::string> target = backup.connection().udid();
  // The caller's source wins over the connection's udid. With neither there is no folder to name,
  // and the call ends before anything is created or sent.
  if (!source) source = target;
  if (!source) return unexpected(DeviceError(DeviceError::Kind::InvalidHostID));
  // The phone's own folder, made the way every phone path is (a source such as "../x" stays inside).
  // Every path the phone names must lie in it: the root holds other phones' folders.
  const std::optional<std::filesystem::path> folder = backup_local_path(root, *source);
  // A folder equal to the root is refused as well, since every other phone's folder would then
  // count as lying inside it. Both sides are normalized first, so a different spelling such as a
  // trailing "/." does not hide the match.
  if (!folder || folder->lexically_normal() == root.lexically_normal())
    return unexpected(DeviceError::with_text(DeviceError::Kind::InvalidArgument,
                                             "the source identifier names no folder of its own under the backup root"));
  // The callbacks learn their folder before the first file operation, which is the creation just
  // below.
  callbacks.confine_to(*folder);
  try {
    (void)callbacks.create_dir_all(*folder).get();
  } catch (...) {  // a blocking pool that is shutting down: the next steps will fail on their own
  }
  plist::Dictionary request;
  // The target is the connected phone and the source is the backup's identifier; they differ when
  // the caller names another source. Without a udid the target is left out.
  if (target) request.append("TargetIdentifier", *target);
  request.append("SourceIdentifier", *source);
  if (options) request.append("Options", std::move(*options));
  TRY_VOID(dl_send_process_message(backup.connection(), "Backup", request));
  // The phone begins its file requests once it has the Backup message, so the loop must follow
  // directly on the same connection.
  return backup_dl_loop(backup, root, *folder, callbacks, writes);
}

}  // namespace zeva::tevrin
